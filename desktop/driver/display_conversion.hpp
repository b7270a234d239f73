// The display of a stored conversation: the engine's messages of a session turned into the user
// and assistant bubbles the chat view renders, and the way back from a position in that display to
// the messages behind it (edit and resend, turn deletion and forks point at display positions).
//
// User messages the program injected are never shown. Each run of assistant messages that no
// prompt of the user (or goal continuation) interrupts is one assistant entry: its texts, tool
// calls with their results, token usage and per-request figures, and the turn's start and end
// times from the lists stored beside the messages. Every function is pure and total: data that
// does not fit (a result for an unknown call, an empty prompt) is skipped.
#pragma once

#include "desktop/forms/display_records.hpp"
#include "engine/kernel/message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::messages {

// The display of `messages`; element k of the two time lists belongs to the k-th assistant turn
// (either list may be shorter or empty).
[[nodiscard]] std::vector<forms::DisplayMessage>
to_display_messages(std::vector<nimbrell::Message> const& messages, std::vector<std::uint64_t> const& turn_completed_at,
                    std::vector<std::uint64_t> const& turn_started_at);

// The index of the message that produces display entry `position`, or none past the last entry.
[[nodiscard]] std::optional<std::size_t> message_index_at_position(std::vector<nimbrell::Message> const& messages,
                                                                   std::size_t position);

// The text of the user message shown at `position`; none when an assistant entry (or nothing) is
// there.
[[nodiscard]] std::optional<std::string> user_text_at_position(std::vector<nimbrell::Message> const& messages,
                                                               std::size_t position);

// The messages of the exchange that begins with the user prompt at `position`: from that prompt's
// index up to (not including) the next shown user prompt, or the end of the list.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>>
turn_range_at_position(std::vector<nimbrell::Message> const& messages, std::size_t position);

} // namespace korvane::messages
