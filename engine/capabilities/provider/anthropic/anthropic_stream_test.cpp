/*
 * Tests the Anthropic stream parser by building event-stream bodies from JSON texts with sse and
 * text_block, feeding them through parse_sse_chunk and finish_events, and comparing the events
 * with ones made by small constructors such as text, call and usage. parse_every_way feeds a body
 * whole, split at every byte and byte by byte, so line buffering across chunk edges is checked
 * along with the content. Each test uses a fresh AnthropicStreamState, and RecordingSink captures
 * the warnings about refused block indexes.
 */
#include "engine/capabilities/provider/anthropic/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/retry.hpp"

#include <string>
#include <vector>

namespace nimbrell::anthropic {
namespace {

namespace json = korvane::json;
using Events = std::vector<ProviderEvent>;

// One "event:" and "data:" pair per JSON text, as the API frames them.
std::string sse(std::vector<std::string> const& data) {
    std::string body;
    for (auto const& d : data) {
        // The event name is taken from the JSON's "type", or "none"; the blank line after each
        // data line ends the event.
        auto const value = json::Value::parse(d);
        body += "event: " + value.value("type", std::string("none")) + "\n";
        body += "data: " + d + "\n\n";
    }
    return body;
}

// With finish false, the end-of-body events are left out and only the chunk events are returned.
Events parse_all(std::vector<std::string_view> const& chunks, bool finish = true) {
    AnthropicStreamState state;
    Events events;
    for (auto chunk : chunks)
        for (auto& e : parse_sse_chunk(state, chunk)) events.push_back(std::move(e));
    if (finish)
        for (auto& e : finish_events(state)) events.push_back(std::move(e));
    return events;
}

// The body parsed whole, cut in two at every byte, and fed byte by byte must give the same events.
Events parse_every_way(std::string const& body) {
    Events const whole = parse_all({body});
    // Cuts run from 1 to size minus 1, so both parts are non-empty, and each split must match the
    // whole-body result.
    for (std::size_t cut = 1; cut < body.size(); ++cut) {
        std::string_view const all(body);
        EXPECT_EQ(parse_all({all.substr(0, cut), all.substr(cut)}), whole) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    // Single-byte chunks also split multi-byte UTF-8 such as 世界 and CRLF pairs across calls.
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(std::string_view(body).substr(i, 1));
    EXPECT_EQ(parse_all(bytes), whole);
    return whole;
}

ProviderEvent text(std::string t) {
    return ProviderEvent::TextDelta{std::move(t)};
}
ProviderEvent reasoning(std::string t) {
    return ProviderEvent::ReasoningDelta{std::move(t)};
}
ProviderEvent block_end(std::string opaque) {
    return ProviderEvent::ReasoningBlockEnd{std::move(opaque), "anthropic"};
}
ProviderEvent piece(std::uint32_t index, std::string arguments) {
    return ProviderEvent::ToolCallDelta{index, std::nullopt, std::nullopt, std::move(arguments)};
}
ProviderEvent call(std::string id, std::string name, std::string arguments) {
    return ProviderEvent::ToolCall{nimbrell::ToolCall{std::move(id), std::move(name), std::move(arguments)}};
}
ProviderEvent usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached) {
    return ProviderEvent::Usage{TokenUsage{prompt, completion, cached}};
}
ProviderEvent finish(bool length = false) {
    return ProviderEvent::Finish{length};
}
ProviderEvent response_id(std::string id) {
    return ProviderEvent::ResponseId{std::move(id)};
}

// Counts 10, 5 and 2 give usage prompt 17 and cached 5 throughout. Its output_tokens of 1 is never
// read, because a message start does not set the output count.
std::string const kStart =
    R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":1}}})";
std::string const kStop = R"({"type":"message_stop"})";

// Emits a start, one delta per piece and a stop. Each piece is dumped as a JSON string, so quotes
// and non-ASCII text are escaped.
void text_block(int index, std::vector<std::string> const& pieces, std::vector<std::string>& out) {
    out.push_back(R"({"type":"content_block_start","index":)" + std::to_string(index) +
                  R"(,"content_block":{"type":"text","text":""}})");
    for (auto const& p : pieces)
        out.push_back(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                      R"(,"delta":{"type":"text_delta","text":)" + json::Value(p).dump() + "}}");
    out.push_back(R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}

std::string message_delta(std::string const& reason, int output) {
    return R"({"type":"message_delta","delta":{"stop_reason":")" + reason +
           R"(","stop_sequence":null},"usage":{"output_tokens":)" + std::to_string(output) + "}}";
}

TEST(AnthropicStream, PlainTextGivesTheIdTextUsageAndFinish) {
    // The ping is ignored; the delta's 7 output tokens and kStart's counts give usage(17, 7, 5).
    std::vector<std::string> data{kStart, R"({"type":"ping"})"};
    text_block(0, {"Hel", "lo 世界"}, data);
    data.push_back(message_delta("end_turn", 7));
    data.push_back(kStop);
    EXPECT_EQ(parse_every_way(sse(data)),
              (Events{response_id("msg_01"), text("Hel"), text("lo 世界"), usage(17, 7, 5), finish()}));
}

TEST(AnthropicStream, ThinkingWithSignatureThenText) {
    std::vector<std::string> data{kStart};
    data.push_back(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})");
    data.push_back(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me "}})");
    // The empty thinking piece yields no event.
    data.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})");
    data.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think."}})");
    data.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})");
    data.push_back(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"Zx=="}})");
    data.push_back(R"({"type":"content_block_stop","index":0})");
    data.push_back(
        R"({"type":"content_block_start","index":1,"content_block":{"type":"redacted_thinking","data":"opaque-1"}})");
    data.push_back(R"({"type":"content_block_stop","index":1})");
    text_block(2, {"Answer"}, data);
    data.push_back(message_delta("end_turn", 30));
    data.push_back(kStop);
    // The two signature pieces join into "EqQBZx=="; the redacted block's data comes out as it was
    // started.
    EXPECT_EQ(parse_every_way(sse(data)),
              (Events{response_id("msg_01"), reasoning("Let me "), reasoning("think."), block_end("EqQBZx=="),
                      block_end("opaque-1"), text("Answer"), usage(17, 30, 5), finish()}));
}

TEST(AnthropicStream, ToolCallsAssembleTheirJsonPieces) {
    std::vector<std::string> data{kStart};
    text_block(0, {"Reading."}, data);
    data.push_back(
        R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}})");
    // The empty partial_json piece is still forwarded as piece(1, "").
    data.push_back(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})");
    data.push_back(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\": \"a"}})");
    data.push_back(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":".txt\"}"}})");
    data.push_back(R"({"type":"content_block_stop","index":1})");
    data.push_back(
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_2","name":"list","input":{}}})");
    // A tool block with no deltas ends as a call with "{}".
    data.push_back(R"({"type":"content_block_stop","index":2})");
    data.push_back(
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_3","name":"glob","input":{}}})");
    // The blank piece is forwarded, but the call gets "{}" because the trimmed input is empty.
    data.push_back(
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"  "}})");
    data.push_back(R"({"type":"content_block_stop","index":3})");
    data.push_back(message_delta("tool_use", 40));
    data.push_back(kStop);
    EXPECT_EQ(
        parse_every_way(sse(data)),
        (Events{response_id("msg_01"), text("Reading."), piece(1, ""), piece(1, "{\"path\": \"a"), piece(1, ".txt\"}"),
                call("toolu_1", "read_file", "{\"path\": \"a.txt\"}"), call("toolu_2", "list", "{}"), piece(3, "  "),
                call("toolu_3", "glob", "{}"), usage(17, 40, 5), finish()}));
}

TEST(AnthropicStream, StopReasonsAndUsageUpdates) {
    struct Case {
        std::string reason;
        bool length;
    };
    for (auto const& c :
         {Case{"end_turn", false}, Case{"max_tokens", true}, Case{"stop_sequence", false}, Case{"tool_use", false}}) {
        auto const body = sse({kStart, message_delta(c.reason, 3), kStop});
        EXPECT_EQ(parse_all({body}), (Events{response_id("msg_01"), usage(17, 3, 5), finish(c.length)})) << c.reason;
    }
    // A delta replaces the counts it gives as non-negative integers and leaves the others.
    auto const body = sse(
        {kStart,
         R"({"type":"message_delta","delta":{},"usage":{"input_tokens":20,"output_tokens":-1,"cache_read_input_tokens":"9","cache_creation_input_tokens":0}})",
         R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":8}})", kStop});
    EXPECT_EQ(parse_all({body}), (Events{response_id("msg_01"), usage(25, 8, 5), finish()}));
}

TEST(AnthropicStream, AnIdIsSentOnceAndCountsSaturate) {
    auto const body = sse(
        {kStart,
         R"({"type":"message_start","message":{"id":"msg_02","usage":{"input_tokens":4294967295,"cache_read_input_tokens":99999999999}}})",
         kStop});
    EXPECT_EQ(parse_all({body}), (Events{response_id("msg_01"), usage(4294967295u, 0, 4294967295u), finish()}));
    // Without an id no id is sent; a later start may still give one.
    auto const later = sse({R"({"type":"message_start","message":{"id":""}})",
                            R"({"type":"message_start","message":{"id":"msg_3"}})", kStop});
    // The empty id is skipped, and the message stop emits usage even with every count 0.
    EXPECT_EQ(parse_all({later}), (Events{response_id("msg_3"), usage(0, 0, 0), finish()}));
}

TEST(AnthropicStream, ErrorEventEndsTheParse) {
    struct Case {
        std::string error;
        std::string message;
        std::optional<std::string> code;
    };
    // Cases: a type prefix with its message trimmed, an empty type giving no prefix or code, no
    // type, and an error that is a plain string.
    Case const cases[] = {
        {R"({"type":"overloaded_error","message":"  Overloaded \n"})", "provider error: [overloaded_error] Overloaded",
         "overloaded_error"},
        {R"({"type":"","message":"bad"})", "provider error: bad", std::nullopt},
        {R"({"message":"bad"})", "provider error: bad", std::nullopt},
        {R"("just text")", "provider error: unknown error", std::nullopt},
    };
    for (auto const& c : cases) {
        // Lines after the error, in the same chunk and in later ones, are not read.
        std::string const chunk =
            "data: {\"type\":\"error\",\"error\":" + c.error + "}\n" +
            sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})"});
        ProviderFailure failure;
        failure.message = c.message;
        failure.code = c.code;
        // The second chunk's stop is ignored, and finish_events adds nothing, because the error
        // set done.
        EXPECT_EQ(parse_all({chunk, sse({kStop})}), (Events{ProviderEvent::Error{failure}})) << c.error;
    }
    ProviderFailure unknown;
    unknown.message = "provider error: unknown error";
    // An error event without an error member gives the generic message.
    EXPECT_EQ(parse_all({"data: {\"type\":\"error\"}\n"}), (Events{ProviderEvent::Error{unknown}}));
}

TEST(AnthropicStream, ABodyThatEndsWithoutStopStillFinishes) {
    std::vector<std::string> data{kStart};
    text_block(0, {"partial"}, data);
    // With no message stop, finish_events still reports kStart's counts, with output 0.
    EXPECT_EQ(parse_all({sse(data)}), (Events{response_id("msg_01"), text("partial"), usage(17, 0, 5), finish()}));
    // Nothing counted: the finish alone; a cache-creation count alone counts as nothing.
    EXPECT_EQ(parse_all({sse({R"({"type":"message_start","message":{"usage":{"cache_creation_input_tokens":3}}})"})}),
              (Events{finish()}));
    // After the stop nothing more comes.
    AnthropicStreamState state;
    auto const events = parse_sse_chunk(state, sse({kStart, kStop}));
    // The three events are the id, the usage and the finish.
    EXPECT_EQ(events.size(), 3u);
    EXPECT_TRUE(finish_events(state).empty());
    EXPECT_TRUE(parse_sse_chunk(state, sse({kStart, kStop})).empty());
}

// Keeps the messages of every diagnostic record.
class RecordingSink final : public diag::DiagnosticSink {
public:
    // Accepting every level lets the test see each warning.
    bool wants(diag::Level) const override { return true; }
    void write(diag::Record record) override { messages.push_back(std::move(record.message)); }
    std::vector<std::string> messages;
};

TEST(AnthropicStream, PathologicalIndexesAreRefused) {
    // The start and the input and signature deltas at 300 each look up a slot and warn, giving
    // three warnings. Text and thinking deltas need no slot and pass through. The stop at 300
    // finds no slot and stays silent. The thinking block at 255 ends with an empty signature.
    std::vector<std::string> data{
        R"({"type":"content_block_start","index":300,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
        R"({"type":"content_block_delta","index":300,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_delta","index":300,"delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_delta","index":300,"delta":{"type":"text_delta","text":"t"}})",
        R"({"type":"content_block_delta","index":300,"delta":{"type":"thinking_delta","thinking":"r"}})",
        R"({"type":"content_block_stop","index":300})",
        R"({"type":"content_block_start","index":255,"content_block":{"type":"thinking"}})",
        R"({"type":"content_block_stop","index":255})",
        kStop,
    };
    RecordingSink sink;
    AnthropicStreamState state;
    state.sink = &sink;
    EXPECT_EQ(parse_sse_chunk(state, sse(data)),
              (Events{text("t"), reasoning("r"), block_end(""), usage(0, 0, 0), finish()}));
    // Index 255 grew the list to exactly the limit.
    EXPECT_EQ(state.slots.size(), kMaxContentBlocks);
    std::string const warning = "anthropic: refusing content block at pathological index 300 (>= 256)";
    EXPECT_EQ(sink.messages, (std::vector<std::string>{warning, warning, warning}));
    EXPECT_EQ(block_slot(state, kMaxContentBlocks), nullptr);
    EXPECT_EQ(block_slot(state, std::uint64_t{1} << 40), nullptr);
}

TEST(AnthropicStream, LinesThatAreNotEventsAreSkipped) {
    std::string const body =
        ": comment\r\n"
        "event: message_start\r\n"
        "id: 7\r\n"
        "data:\r\n"
        "data: not json\r\n"
        "data: [1,2]\r\n"
        "data: {\"type\":\"unknown\"}\r\n"
        "data: {\"no\":\"type\"}\r\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"citations_delta\"}}\r\n"
        "data:{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\\u00e9\"}}"
        "\r\n"
        "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xFF\"}}\r\n"
        "data: {\"type\":\"content_block_stop\",\"index\":9}\r\n"
        "\r\n";
    // Invalid bytes arrive as U+FFFD rather than losing the line.
    EXPECT_EQ(parse_every_way(body), (Events{text("a\xC3\xA9"), text("\xEF\xBF\xBD"), finish()}));
}

TEST(AnthropicStream, ALineWithoutEndStopsAtTheLimit) {
    AnthropicStreamState state;
    // Starts at half the limit and then adds 64 KiB pieces until the error. The bound of twice the
    // limit keeps the loop finite if no error ever comes.
    std::string const first = "data: " + std::string(retry::kMaxStreamLineBytes / 2, 'x');
    std::string const piece(64 * 1024, 'x');
    EXPECT_TRUE(parse_sse_chunk(state, first).empty());
    Events events;
    while (events.empty() && state.lines.pending_bytes() <= 2 * retry::kMaxStreamLineBytes)
        events = parse_sse_chunk(state, piece);
    EXPECT_EQ(events, (Events{ProviderEvent::Error{retry::stream_line_too_long_error()}}));
    // The buffer is cleared after the error, and the newline that would finish the line is not
    // read.
    EXPECT_EQ(state.lines.pending_bytes(), 0u);
    EXPECT_TRUE(parse_sse_chunk(state, "\n").empty());
    EXPECT_TRUE(finish_events(state).empty());
}

TEST(AnthropicStream, Helpers) {
    EXPECT_EQ(error_text(json::Value::parse(R"({"type":"invalid_request_error","message":" max_tokens: too big "})")),
              "[invalid_request_error] max_tokens: too big");
    EXPECT_EQ(error_type(json::Value::parse(R"({"type":""})")), std::nullopt);
    std::string const exact(2048, 'a');
    EXPECT_EQ(cut_error_text(exact), exact);
    // A character that straddles byte 2048 is dropped whole.
    std::string const straddling = std::string(2047, 'a') + "\xE4\xBD\xA0" + "tail";
    EXPECT_EQ(cut_error_text(straddling), std::string(2047, 'a') + "\xE2\x80\xA6");
    // 3000 bytes are cut to 2048 plus the 3-byte ellipsis; with no type there is no prefix.
    EXPECT_EQ(error_text(json::Value::parse(R"({"message":")" + std::string(3000, 'b') + "\"}")).size(), 2048u + 3u);

    // "c" is a float, "d" a string and "e" null, so each gives 0; "f" saturates to the 32-bit
    // maximum.
    auto const numbers = json::Value::parse(R"({"a":5,"b":-1,"c":2.0,"d":"7","e":null,"f":5000000000,"index":3})");
    EXPECT_EQ(json_u32_field(numbers, "a"), 5u);
    for (auto key : {"b", "c", "d", "e", "missing"}) EXPECT_EQ(json_u32_field(numbers, key), 0u) << key;
    EXPECT_EQ(json_u32_field(numbers, "f"), 4294967295u);
    EXPECT_EQ(json_event_index(numbers), 3u);
    // A negative index falls back to 0, the same as a missing one.
    EXPECT_EQ(json_event_index(json::Value::parse(R"({"index":-2})")), 0u);
}

} // namespace
} // namespace nimbrell::anthropic
