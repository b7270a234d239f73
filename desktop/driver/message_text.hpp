// Small text measures over stored messages: the size estimate of a message list taken before a
// request goes out, the texts of JSON message contents made of parts (the session display and the
// handoff read other tools' transcripts this way), and the one-line entries that the session-edit
// and display-sync trace logs list per message.
#pragma once

#include "base/json/value.hpp"
#include "desktop/forms/display_records.hpp"
#include "engine/kernel/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::messages {

// Bytes of every text, tool name and argument text, plus 20 per tool call: the overflow guard's
// measure of a request before the tool definitions are added.
[[nodiscard]] std::uint64_t estimated_size(std::span<nimbrell::Message const> messages);

} // namespace korvane::messages

namespace korvane::session_display {

// The text of a JSON message content: a string as it is; an array's non-blank element texts joined
// with one space; an object's "text" member, else its "content" member; anything else empty.
[[nodiscard]] std::string content_text(json::Value const& content);

// The content texts of the elements that are not blank (untrimmed), in order.
[[nodiscard]] std::vector<std::string> nonblank_element_texts(json::Value::array_t const& elements);

// The same over the parts of a content array, skipping parts whose "type" names another kind than
// "text" (images, tool uses).
[[nodiscard]] std::vector<std::string> nonblank_text_parts(json::Value::array_t const& parts);

// "<i>:user(len=<n>)", "<i>:assistant(status=<s>,len=<n>)" or "<i>:error(len=<n>)", lengths in
// characters.
[[nodiscard]] std::string display_log_entry(forms::DisplayMessage const& message, std::size_t position);

} // namespace korvane::session_display

namespace korvane::session_handoff {

// The text of a tool result in another tool's transcript: a string as it is; an object's
// "output", "content", "text" or "result" member (the first present); an array's non-blank
// element texts joined with a line feed; anything else empty.
[[nodiscard]] std::string result_text(json::Value const& result);

// The result texts of the elements that are not blank (untrimmed), in order.
[[nodiscard]] std::vector<std::string> nonblank_result_texts(json::Value::array_t const& elements);

} // namespace korvane::session_handoff

namespace korvane::sessions {

// "<i>:system(len=<n>)", "<i>:user(len=<n>)", "<i>:assistant(len=<n>,tools=<t>)" or
// "<i>:tool(len=<n>)", lengths in bytes.
[[nodiscard]] std::string message_log_entry(nimbrell::Message const& message, std::size_t position);

} // namespace korvane::sessions
