// The context messages that the host's session hooks keep in a conversation: System messages that
// each hook recognises again by the start of their text, so that it refreshes its one message
// instead of piling up copies. New ones go after the leading System messages, so that the
// conversation keeps its system context ahead of the dialogue.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"

namespace korvane::context_messages {

// The index of the first message whose role is not System (the size when all are).
[[nodiscard]] std::size_t leading_system_end(std::span<nimbrell::Message const> conversation);

// Inserts a System message holding `text` (every other field empty) after the leading System
// messages.
void insert_after_leading_system(std::vector<nimbrell::Message>& conversation, std::string text);

// Whether `message` is a System message whose text starts with `marker`, byte for byte.
[[nodiscard]] bool is_marked(nimbrell::Message const& message, std::string_view marker);

// The index of the first marked System message among the first `limit` messages; `limit` when
// there is none.
[[nodiscard]] std::size_t find_marked(std::span<nimbrell::Message const> conversation, std::string_view marker,
                                      std::size_t limit);

// Keeps one marked message holding `text`: the first marked one is left alone when its text is the
// same and replaced in its place otherwise; without one, `text` goes after the leading System
// messages.
void upsert_marked(std::vector<nimbrell::Message>& conversation, std::string_view marker, std::string text);

} // namespace korvane::context_messages
