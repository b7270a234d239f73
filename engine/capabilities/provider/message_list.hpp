// The JSON message list of a request body as the clients shape it before sending: one leading
// system message (system texts merged into it), and every run of consecutive plain user messages
// folded into one, since several servers refuse two user messages in a row.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace nimbrell::provider {

// Appends a system text to a message list: merged into a trailing system message (joined by a
// blank line when both are non-empty), else as a new system message.
void push_system_text(std::vector<korvane::json::Value>& messages, std::string_view text);

// Folds every run of consecutive plain user messages into its first one: string contents joined
// by a blank line, other contents as lists of parts, images appended.
[[nodiscard]] std::vector<korvane::json::Value>
merge_consecutive_user_messages(std::vector<korvane::json::Value> messages);

// A "content" value as content parts: a non-empty string gives one text part, an array is kept,
// anything else gives none.
[[nodiscard]] std::vector<korvane::json::Value> content_to_parts(korvane::json::Value content);

// An object with no keys but "role" ("user"), "content" (absent, null, string or array) and
// "images" (absent or array).
[[nodiscard]] bool is_plain_user_message(korvane::json::Value const& message);

} // namespace nimbrell::provider
