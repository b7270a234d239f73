/*
 * Feeds NDJSON bodies to the Ollama stream parser and compares the events it emits. Most bodies go
 * through parse_every_way, which checks that the events do not depend on how the body is cut into
 * chunks. It builds on parse_all, which appends finish_events unless told not to. The cases cover
 * plain text, inline and separate reasoning, tool call numbering, done lines, error lines, skipped
 * lines, too-long lines and bodies with no done line.
 */
#include "engine/capabilities/provider/ollama/ollama_stream.hpp"

#include <gtest/gtest.h>

#include "engine/capabilities/provider/retry.hpp"
#include "engine/kernel/message.hpp"

#include <string>
#include <vector>

namespace nimbrell::ollama {
namespace {

using Events = std::vector<ProviderEvent>;

// Uses a fresh parser each time. Passing finish as false leaves out finish_events, so the test
// sees only what the chunks themselves produce.
Events parse_all(std::vector<std::string_view> const& chunks, bool finish = true) {
    OllamaLineParser parser;
    Events events;
    for (auto chunk : chunks)
        for (auto& e : parse_stream_line(parser, chunk)) events.push_back(std::move(e));
    if (finish)
        for (auto& e : finish_events(parser)) events.push_back(std::move(e));
    return events;
}

// Parsed whole, cut in two at every byte and fed byte by byte, the body gives the same events.
Events parse_every_way(std::string const& body) {
    Events const whole = parse_all({body});
    std::string_view const all(body);
    // Each cut from 1 to size-1 gives two non-empty chunks. A body of n bytes therefore runs n-1
    // two-chunk parses plus one byte-by-byte parse, which is why these bodies are kept short.
    for (std::size_t cut = 1; cut < body.size(); ++cut)
        EXPECT_EQ(parse_all({all.substr(0, cut), all.substr(cut)}), whole) << "cut at " << cut;
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < body.size(); ++i) bytes.push_back(all.substr(i, 1));
    EXPECT_EQ(parse_all(bytes), whole);
    return whole;
}

// message gives the inner members of the message object, and extra adds members after it. The
// closing newline is what lets the line buffer hand the line on.
std::string line(std::string const& message, std::string const& extra = "") {
    return R"({"model":"m","created_at":"2025-01-01T00:00:00Z","message":{"role":"assistant",)" + message + "}" +
           extra + ",\"done\":false}\n";
}

// A final line whose counts 26 and 9 give usage(26, 9), followed by finish().
std::string const kDone =
    R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":9})"
    "\n";

// Shorthands for the events the parser emits, so each expectation reads as a list.
ProviderEvent text(std::string t) {
    return ProviderEvent::TextDelta{std::move(t)};
}
ProviderEvent reasoning(std::string t) {
    return ProviderEvent::ReasoningDelta{std::move(t)};
}
ProviderEvent call(std::string id, std::string name, std::string arguments) {
    return ProviderEvent::ToolCall{nimbrell::ToolCall{std::move(id), std::move(name), std::move(arguments)}};
}
ProviderEvent usage(std::uint32_t prompt, std::uint32_t completion) {
    return ProviderEvent::Usage{TokenUsage{prompt, completion, 0}};
}
ProviderEvent finish(bool length = false) {
    return ProviderEvent::Finish{length};
}

TEST(OllamaStream, PlainText) {
    std::string const body =
        line(R"("content":"Hello")") + line(R"("content":", 世界")") + line(R"("content":"")") + kDone;
    EXPECT_EQ(parse_every_way(body), (Events{text("Hello"), text(", 世界"), usage(26, 9), finish()}));
}

TEST(OllamaStream, ReasoningInlineAndSeparateThenText) {
    // The closing tag is split across two lines, yet the splitter still ends the reasoning at it;
    // "Answer" comes out as text.
    std::string const inline_tags = line(R"("content":"<think>")") + line(R"("content":"plan")") +
                                    line(R"("content":"</thi")") + line(R"("content":"nk>Answer")") + kDone;
    EXPECT_EQ(parse_every_way(inline_tags), (Events{reasoning("plan"), text("Answer"), usage(26, 9), finish()}));

    // The empty content of the first line and the empty thinking of the second emit no events.
    std::string const separate =
        line(R"("content":"","thinking":"Let me see.")") + line(R"("content":"Yes.","thinking":"")") + kDone;
    EXPECT_EQ(parse_every_way(separate), (Events{reasoning("Let me see."), text("Yes."), usage(26, 9), finish()}));
}

TEST(OllamaStream, ToolCallsAreNumberedInOrder) {
    // The second line tests fallbacks. {"id":"ignored"} has no function, so it gives name "" and
    // "{}". Name 7 is not a string, so the name is empty, and null arguments are written as
    // "null". Missing arguments default to "{}". Object arguments come out with their keys sorted.
    std::string const body =
        line(R"("content":"","tool_calls":[{"function":{"name":"read","arguments":{"path":"a.txt","n":1}}},)"
             R"({"function":{"name":"echo","arguments":"already text"}}])") +
        line(
            R"("content":"","tool_calls":[{"id":"ignored"},{"function":{"name":7,"arguments":null}},{"function":{"name":"ls"}}])") +
        kDone;
    EXPECT_EQ(parse_every_way(body),
              (Events{call("ollama_call_0", "read", R"({"n":1,"path":"a.txt"})"),
                      call("ollama_call_1", "echo", R"("already text")"), call("ollama_call_2", "", "{}"),
                      call("ollama_call_3", "", "null"), call("ollama_call_4", "ls", "{}"), usage(26, 9), finish()}));
}

TEST(OllamaStream, ToolCallIdsGoOnFromTheHighestTheConversationUsed) {
    struct Case {
        char const* what;
        std::vector<Message> history;
        std::uint64_t first;
    };
    // Only ids with the exact prefix and plain digits count. "ollama_call_18446744073709551615" is
    // the uint64 maximum and is skipped, so the last case also stays at 0.
    std::vector<Case> const cases = {
        {"no calls yet", {message::user_message("hi")}, 0},
        {"calls of earlier rounds",
         {message::assistant_with_tool_calls("", {{"ollama_call_0", "read", "{}"}, {"ollama_call_1", "ls", "{}"}}),
          message::tool_result_message("ollama_call_1", "x", false)},
         2},
        {"a result whose call was dropped", {message::tool_result_message("ollama_call_6", "x", false)}, 7},
        {"ids of other clients and near misses",
         {message::assistant_with_tool_calls("", {{"toolu_9", "a", "{}"},
                                                  {"ollama_call_", "b", "{}"},
                                                  {"ollama_call_1x", "c", "{}"},
                                                  {"ollama_call_-3", "d", "{}"},
                                                  {"ollama_call_18446744073709551615", "e", "{}"}})},
         0},
    };
    for (auto const& c : cases) EXPECT_EQ(first_tool_call_number(c.history), c.first) << c.what;

    OllamaLineParser parser;
    parser.first_tool_call = 2;
    std::string const calls =
        line(R"("content":"","tool_calls":[{"function":{"name":"a"}},{"function":{"name":"b"}}])");
    EXPECT_EQ(parse_stream_line(parser, calls),
              (Events{call("ollama_call_2", "a", "{}"), call("ollama_call_3", "b", "{}")}));
}

TEST(OllamaStream, ALineWithoutEndStopsAtTheLimit) {
    OllamaLineParser parser;
    std::string const piece(1024 * 1024, 'x');
    Events events;
    // Sends 1 MiB pieces without a newline until an event appears, stopping at twice the limit.
    // The error must come, the buffer must be emptied, and later input and finish_events must give
    // nothing.
    for (std::size_t sent = 0; events.empty() && sent <= 2 * retry::kMaxStreamLineBytes; sent += piece.size())
        events = parse_stream_line(parser, piece);
    EXPECT_EQ(events, (Events{ProviderEvent::Error{retry::stream_line_too_long_error()}}));
    EXPECT_EQ(parser.lines.pending_bytes(), 0u);
    EXPECT_TRUE(parse_stream_line(parser, "\n").empty());
    EXPECT_TRUE(finish_events(parser).empty());
}

TEST(OllamaStream, DoneLines) {
    struct Case {
        std::string done;
        Events events;
    };
    // Negative and fractional counts give no usage, and an oversized count saturates. A done flag
    // given as a string ends nothing by itself; finish_events then emits the plain finish.
    std::vector<Case> const cases = {
        {R"({"done":true,"done_reason":"length","prompt_eval_count":3,"eval_count":4})", {usage(3, 4), finish(true)}},
        {R"({"done":true,"done_reason":"stop"})", {finish()}},
        {R"({"done":true,"eval_count":5})", {usage(0, 5), finish()}},
        {R"({"done":true,"prompt_eval_count":-1,"eval_count":2.5})", {finish()}},
        {R"({"done":true,"prompt_eval_count":99999999999})", {usage(4294967295u, 0), finish()}},
        {R"({"done":"true"})", {finish()}}, // not a done line: the end of the body finishes instead
    };
    for (auto const& c : cases) EXPECT_EQ(parse_all({c.done + "\n"}), c.events) << c.done;
    // The done line flushes what the splitter holds, after the usage and before the finish.
    EXPECT_EQ(parse_all({line(R"("content":"<think>x</thi")") + R"({"done":true,"eval_count":1})" + "\n"}),
              (Events{reasoning("x"), usage(0, 1), reasoning("</thi"), finish()}));
}

TEST(OllamaStream, AnErrorLineEndsTheParse) {
    ProviderFailure expected;
    expected.message = "provider error: model requires more system memory";
    // The "late" line and kDone sit in the same chunk after the error, yet they are never read,
    // and no finish follows.
    EXPECT_EQ(parse_all({line(R"("content":"a")") + R"({"error":"model requires more system memory"})" + "\n" +
                         line(R"("content":"late")") + kDone}),
              (Events{text("a"), ProviderEvent::Error{expected}}));

    std::string const long_error(3000, 'e');
    // A 3000-byte error is cut to 2048 bytes plus an ellipsis, and it is the only event.
    auto const events = parse_all({R"({"error":")" + long_error + "\"}\n"});
    ASSERT_EQ(events.size(), 1u);
    auto const* error = events[0].get_if<ProviderEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.message, "provider error: " + std::string(2048, 'e') + "…");
}

TEST(OllamaStream, OtherLinesAreSkipped) {
    std::string const body = "\r\n"
                             "   \n"
                             "not json\n"
                             "[1,2]\n"
                             "{\"message\":\"not an object\"}\n"
                             "{\"error\":{\"not\":\"a string\"},\"message\":{\"content\":\"kept\"}}\r\n"
                             "{\"message\":{\"content\":\"\xFF\"}}\n";
    // "{"message":"not an object"}" is a JSON object, so it marks an object as seen but emits
    // nothing. The non-string error is ignored while "kept" is still read. The invalid byte comes
    // out as U+FFFD, and the non-JSON lines cause no error because an object followed them.
    EXPECT_EQ(parse_every_way(body), (Events{text("kept"), text("\xEF\xBF\xBD"), finish()}));
}

TEST(OllamaStream, ABodyWithoutADoneLineStillFinishes) {
    // A partial opening tag held back by the splitter comes out as text at the end.
    EXPECT_EQ(parse_all({line(R"("content":"ok <thi")")}), (Events{text("ok "), text("<thi"), finish()}));
    EXPECT_EQ(parse_all({line(R"("content":"<thi")")}), (Events{text("<thi"), finish()}));
    OllamaLineParser parser;
    // The done line alone gives usage and finish. After it, finish_events and any later chunk give
    // nothing.
    EXPECT_EQ(parse_stream_line(parser, kDone).size(), 2u);
    EXPECT_TRUE(finish_events(parser).empty());
    EXPECT_TRUE(parse_stream_line(parser, line(R"("content":"more")")).empty());
}

} // namespace
} // namespace nimbrell::ollama
