// Reading the newline-delimited JSON reply of an Ollama chat request into provider events.
//
// Every line is one JSON object: a piece of the message (text, which may open with inline
// "<think>" reasoning, a separate "thinking" text, complete tool calls), the final line with
// "done" (the stop reason and the token counts), or an error. Tool calls arrive whole and without
// ids, so they are numbered here, on from the highest number the conversation already used;
// reasoning arrives without signatures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/http/line_buffer.hpp"
#include "engine/capabilities/provider/non_event_body.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::ollama {

// The prefix of the ids given to tool calls, followed by their number in the conversation.
inline constexpr std::string_view kToolCallIdPrefix = "ollama_call_";

// The number of a reply's first tool call: one past the highest number of the kToolCallIdPrefix
// ids among the tool calls and tool results of `history`, 0 when there are none. An id that
// repeated across rounds would let a later unanswered call pass for an earlier answered one.
[[nodiscard]] std::uint64_t first_tool_call_number(std::span<Message const> history);

// The parsing state of one connection.
struct OllamaLineParser {
    korvane::http::LineBuffer lines;
    ThinkSplitter splitter;
    std::uint64_t first_tool_call = 0; // the number of the reply's first call
    std::uint32_t tool_calls = 0;      // calls numbered so far
    bool length = false;               // the reply stopped at the output limit
    bool done = false;                 // the reply ended (or failed); no line is read after it
    bool object_seen = false;          // a line was a JSON object
    provider::NonEventBody non_events; // the lines before the first JSON object
};

// The events of one body chunk, in order.
[[nodiscard]] std::vector<ProviderEvent> parse_stream_line(OllamaLineParser& parser, std::string_view chunk);

// What the splitter still holds, as a text and then a reasoning event (each only when not empty).
[[nodiscard]] std::vector<ProviderEvent> flush_think_buffer(OllamaLineParser& parser);

// The end of a body that had no final line: the flushed splitter and the finish; nothing when the
// reply already ended; the error of a body that was no stream when it held no JSON object but
// other text.
[[nodiscard]] std::vector<ProviderEvent> finish_events(OllamaLineParser& parser);

} // namespace nimbrell::ollama
