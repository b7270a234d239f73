// Conversation repair: restores the pairing of assistant tool calls and tool results that providers
// insist on. Broken pairs come from turns cancelled between a call and its result, from restored
// sessions and from compactions that cut history; these routines mend them before a list is sent
// or kept. Answers they create are error tool results with a caller-chosen or fixed text.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"

namespace nimbrell::engine {

// The text of a result synthesized for a call that was never answered.
inline constexpr std::string_view kCancelledToolResult = "(cancelled)";

// Rebuilds `messages` so that every assistant tool call is directly followed by exactly one tool
// message answering it: orphaned, id-less, unmatched and duplicate results are dropped, missing ones
// are added as "(cancelled)" errors after the kept ones. Everything else stays as it was.
void repair_tool_pairs(std::vector<Message>& messages);

// Whether every tool result directly follows the call it answers (each call answered once, in a run
// of results right after its assistant message): what `repair_tool_pairs` leaves as it is.
[[nodiscard]] bool tool_pairs_intact(std::span<Message const> messages);

// Appends, at the end of `messages`, an error tool result with `text` for every call that no message
// answers anywhere in the list. Never removes or reorders anything.
void fill_missing_tool_results(std::vector<Message>& messages, std::string_view text);

} // namespace nimbrell::engine
