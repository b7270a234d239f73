/*
 * Turns the chunks of an Ollama chat reply into provider events. parse_stream_line feeds each
 * chunk to the parser's line buffer and passes every complete, trimmed, non-blank line to
 * ollama_stream_on_line. That function emits an error, the message events through on_message, or
 * the usage and finish of the done line. OllamaLineParser carries the buffer, the think splitter,
 * the tool-call numbering and the done and length flags across chunks. Callers set first_tool_call
 * from first_tool_call_number, call parse_stream_line for each chunk, and call finish_events once
 * at the end.
 */
#include "engine/capabilities/provider/ollama/ollama_stream.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/capabilities/provider/stream_finish.hpp"
#include "engine/capabilities/provider/text_excerpt.hpp"

namespace nimbrell::ollama {

namespace json = korvane::json;

namespace {

// Returns null for a non-object or a missing key, so callers can look up members on a value of any
// kind.
json::Value const* ollama_stream_member(json::Value const& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto const it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Returns empty for a missing or non-string member, so callers treat absent and empty alike. The
// view points into value and lives only as long as the parsed line.
std::string_view nonempty_text(json::Value const& value, std::string_view key) {
    json::Value const* found = ollama_stream_member(value, key);
    if (found == nullptr || !found->is_string()) return {};
    return found->get_ref<std::string const&>();
}

// A count that is a non-negative integer, as 32 bits (saturating); 0 otherwise.
std::uint32_t count_member(json::Value const& value, std::string_view key) {
    // Only integer JSON numbers count. A negative number or a fraction such as 2.5 leaves number
    // at 0.
    json::Value const* found = ollama_stream_member(value, key);
    std::uint64_t number = 0;
    if (found != nullptr && found->is_number_unsigned())
        number = found->get<std::uint64_t>();
    else if (found != nullptr && found->is_number_integer() && found->get<std::int64_t>() >= 0)
        number = static_cast<std::uint64_t>(found->get<std::int64_t>());
    // Example: 99999999999 saturates to 4294967295.
    return number > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(number);
}

void append(std::vector<ProviderEvent>& out, std::vector<ProviderEvent> more) {
    for (auto& event : more) out.push_back(std::move(event));
}

ProviderEvent tool_call_event(OllamaLineParser& parser, json::Value const& element) {
    std::string name;
    // A call with no function object, or with no arguments, gets "{}". Arguments given as null are
    // written as the text "null".
    std::string arguments = "{}";
    if (json::Value const* function = ollama_stream_member(element, "function");
        function != nullptr && function->is_object()) {
        if (json::Value const* found = ollama_stream_member(*function, "name"); found != nullptr && found->is_string())
            name = found->get<std::string>();
        // The arguments are handed on as JSON text, whatever their kind: a string stays quoted.
        if (json::Value const* found = ollama_stream_member(*function, "arguments"))
            arguments = json::write_compact(*found);
    }
    // Any id the server sent is ignored. Numbers run on from first_tool_call: with first_tool_call
    // 2, the first two calls become ollama_call_2 and ollama_call_3.
    std::string id = std::string(kToolCallIdPrefix) + std::to_string(parser.first_tool_call + parser.tool_calls);
    ++parser.tool_calls;
    return ProviderEvent::ToolCall{nimbrell::ToolCall{std::move(id), std::move(name), std::move(arguments)}};
}

void on_message(OllamaLineParser& parser, json::Value const& message, std::vector<ProviderEvent>& out) {
    if (std::string_view content = nonempty_text(message, "content"); !content.empty()) {
        // The splitter keeps state across lines, so a <think> block or a closing tag split over
        // several lines is still recognized. Part of a tag may be held back until later content or
        // a flush.
        ThinkSplit split = reasoning::split_think_delta(parser.splitter, content);
        // Within one piece, visible text is emitted before reasoning.
        if (!split.visible.empty()) out.emplace_back(ProviderEvent::TextDelta{std::move(split.visible)});
        if (!split.reasoning.empty()) out.emplace_back(ProviderEvent::ReasoningDelta{std::move(split.reasoning)});
    }
    // The separate "thinking" field comes after the content events of the same line; an empty
    // string emits nothing.
    if (std::string_view thinking = nonempty_text(message, "thinking"); !thinking.empty())
        out.emplace_back(ProviderEvent::ReasoningDelta{std::string(thinking)});
    if (json::Value const* calls = ollama_stream_member(message, "tool_calls"); calls != nullptr && calls->is_array())
        for (auto const& element : *calls) out.push_back(tool_call_event(parser, element));
}

void ollama_stream_on_line(OllamaLineParser& parser, std::string_view line, std::vector<ProviderEvent>& out) {
    auto parsed = json::parse(line);
    // A line that is not a JSON object is skipped. Only lines before the first object are kept, so
    // that finish_events can report a body that was no stream at all.
    if (!parsed || !parsed->is_object()) {
        if (!parser.object_seen) parser.non_events.collect(line);
        return;
    }
    parser.object_seen = true;
    json::Value const& object = *parsed;
    // Only a string error ends the reply; an error of any other kind is ignored, and the rest of
    // the line is still read.
    if (json::Value const* error = ollama_stream_member(object, "error"); error != nullptr && error->is_string()) {
        ProviderFailure failure;
        // Long messages are cut at 2048 and end in an ellipsis, as the tests show.
        failure.message = "provider error: " + provider::cut_text_2048(error->get_ref<std::string const&>());
        out.emplace_back(ProviderEvent::Error{std::move(failure)});
        // Setting done stops the loop in parse_stream_line, so later lines of the same chunk are
        // never read.
        parser.done = true;
        return;
    }
    if (json::Value const* message = ollama_stream_member(object, "message");
        message != nullptr && message->is_object())
        on_message(parser, *message, out);
    if (json::Value const* done = ollama_stream_member(object, "done");
        done != nullptr && done->is_boolean() && done->get<bool>()) {
        if (nonempty_text(object, "done_reason") == "length") parser.length = true;
        std::uint32_t const prompt = count_member(object, "prompt_eval_count");
        std::uint32_t const completion = count_member(object, "eval_count");
        // Usage is emitted only when a count is non-zero, so a done line without counts gives just
        // the finish.
        if (prompt != 0 || completion != 0) out.emplace_back(ProviderEvent::Usage{TokenUsage{prompt, completion, 0}});
        // The splitter is flushed after the usage and before the finish. This way held-back text,
        // such as an unmatched "</thi", comes out before the reply ends.
        append(out, flush_think_buffer(parser));
        out.emplace_back(ProviderEvent::Finish{parser.length});
        parser.done = true;
    }
}

// The number of an id this client gave, when it is one.
std::optional<std::uint64_t> call_number(std::string_view id) {
    if (!id.starts_with(kToolCallIdPrefix)) return std::nullopt;
    std::string_view const digits = id.substr(kToolCallIdPrefix.size());
    std::uint64_t number = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Rejects an empty number, a sign, trailing characters and overflow: "ollama_call_",
    // "ollama_call_-3" and "ollama_call_1x" all give nothing.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

} // namespace

std::uint64_t first_tool_call_number(std::span<Message const> history) {
    std::uint64_t first = 0;
    auto const consider = [&first](std::string_view id) {
        // The largest uint64 value is skipped, since one past it would wrap to 0.
        if (auto number = call_number(id); number && *number < std::numeric_limits<std::uint64_t>::max())
            first = std::max(first, *number + 1);
    };
    for (auto const& message : history) {
        for (auto const& call : message.tool_calls) consider(call.id);
        // Results count too, so a result whose call is gone still raises the start:
        // "ollama_call_6" alone gives 7.
        if (message.tool_call_id) consider(*message.tool_call_id);
    }
    return first;
}

std::vector<ProviderEvent> parse_stream_line(OllamaLineParser& parser, std::string_view chunk) {
    std::vector<ProviderEvent> out;
    // Once the reply has ended or failed, further chunks are ignored.
    if (parser.done) return out;
    parser.lines.append(chunk);
    while (!parser.done) {
        auto line = parser.lines.next_line();
        if (!line) break;
        std::string_view const trimmed = korvane::text::trim(*line);
        if (!trimmed.empty()) ollama_stream_on_line(parser, trimmed, out);
    }
    // A line with no newline that grows past the limit fails the stream instead of buffering
    // without bound.
    if (!parser.done && parser.lines.pending_bytes() > retry::kMaxStreamLineBytes) {
        out.emplace_back(ProviderEvent::Error{retry::stream_line_too_long_error()});
        parser.done = true;
    }
    // Clearing leaves nothing pending, so finish_events after an end finds no stray text to
    // report.
    if (parser.done) parser.lines.clear();
    return out;
}

std::vector<ProviderEvent> flush_think_buffer(OllamaLineParser& parser) {
    return provider::flush_think_buffer(parser.splitter);
}

std::vector<ProviderEvent> finish_events(OllamaLineParser& parser) {
    // Only a body that never held a JSON object can be reported as no stream; its unterminated
    // tail is collected first.
    if (!parser.done && !parser.object_seen) {
        parser.non_events.collect(parser.lines.take_rest());
        if (!parser.non_events.empty()) {
            parser.done = true;
            return {parser.non_events.error()};
        }
    }
    // Per the header, finish_stream gives the flushed splitter and the finish, or nothing when
    // done is already set.
    return provider::finish_stream(parser.splitter, parser.length, parser.done);
}

} // namespace nimbrell::ollama
