// The assembly of an OpenAI-compatible answer, fed without a network: every split of the bytes
// must give the same events as the whole body.
#include "engine/capabilities/provider/openai/openai_stream.hpp"

#include <gtest/gtest.h>

#include "engine/capabilities/provider/retry.hpp"

namespace nimbrell {

// Readable events in failure messages.
void PrintTo(ProviderEvent const& event, std::ostream* os) {
    // Dispatches on the event's alternative at compile time; any kind not listed here, such as
    // Malformed, prints as "Other", so a failing comparison still shows where the two event lists
    // part.
    std::visit(
        [os](auto const& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, ProviderEvent::TextDelta>)
                *os << "Text(" << e.text << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::ReasoningDelta>)
                *os << "Reasoning(" << e.text << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::ToolCall>)
                *os << "ToolCall(" << e.call.id << "," << e.call.name << "," << e.call.arguments << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::ToolCallDelta>)
                *os << "ToolCallDelta(" << e.index << "," << e.id.value_or("-") << "," << e.name.value_or("-") << ","
                    << e.arguments << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::Usage>)
                *os << "Usage(" << e.usage.prompt << "," << e.usage.completion << "," << e.usage.cached << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::ResponseId>)
                *os << "ResponseId(" << e.id << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::Model>)
                *os << "Model(" << e.name << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::Error>)
                *os << "Error(" << e.error.message << ")";
            else if constexpr (std::is_same_v<T, ProviderEvent::Finish>)
                *os << "Finish(" << e.length << ")";
            else
                *os << "Other";
        },
        event.value);
}

namespace openai_compat {
namespace {

using E = ProviderEvent;

// Frames one JSON payload as one server-sent event; the trailing blank line ends the event, and
// the state reads that blank line as changing nothing.
std::string stream_sse(std::string_view json) {
    return "data: " + std::string(json) + "\n\n";
}

// The text goes through the JSON value's dump, so quotes, backslashes and non-ASCII come out as a
// valid JSON string literal.
std::string stream_text_chunk(std::string_view content) {
    return stream_sse(R"({"choices":[{"delta":{"content":)" + korvane::json::Value(std::string(content)).dump() +
                      "}}]}");
}

// Builds a chunk carrying a single tool-call piece. The index is left out when absent, and the id
// and name when empty, which lets a test choose merge_piece's route: by index, by id, or to the
// slot used last. The arguments key is always present, even when empty.
std::string tool_piece(std::optional<int> index, std::string_view id, std::string_view name, std::string_view args) {
    korvane::json::Value piece = korvane::json::Value::object();
    if (index) piece["index"] = *index;
    if (!id.empty()) piece["id"] = std::string(id);
    korvane::json::Value function = korvane::json::Value::object();
    if (!name.empty()) function["name"] = std::string(name);
    function["arguments"] = std::string(args);
    piece["function"] = function;
    korvane::json::Value chunk = {{"choices", {{{"delta", {{"tool_calls", {piece}}}}}}}};
    return stream_sse(chunk.dump());
}

// The reason is spliced in without escaping, so it must be a plain word such as "stop" or
// "length".
std::string finish_chunk(std::string_view reason) {
    return stream_sse(R"({"choices":[{"delta":{},"finish_reason":")" + std::string(reason) + R"("}]})");
}

struct Consumed {
    std::vector<ProviderEvent> events; // as the consumer sees them, in order
    bool finished = false;             // a Finish was among them
};

// Feeds the body in the given pieces through a response's state and the yield rules, then ends
// the body (unless a Finish ended the stream first).
Consumed consume(std::vector<std::string> const& pieces, std::atomic<bool>* key_flag = nullptr,
                 std::string content_type = "text/event-stream") {
    // The request URL is used in the errors for a body that is no event stream.
    OpenAiStreamState state("https://api.example.com/v1/chat/completions", std::move(content_type), key_flag);
    EventGate gate;
    ReadyEvents ready;
    Consumed out;
    std::vector<ProviderEvent> produced;
    // Mirrors the stream's delivery step without its secret scrubbing. Every event passes the
    // EventGate, which decides when held events reach the ready list, and a Finish is noted.
    auto pass = [&] {
        for (auto& event : produced) {
            if (event.is<E::Finish>()) out.finished = true;
            gate.push(std::move(event), ready);
        }
        produced.clear();
    };
    for (auto const& piece : pieces) {
        state.feed(piece, produced);
        pass();
        // The real stream stops reading once a Finish has passed, so bytes after it are never fed.
        if (out.finished) break;
    }
    // Only a body that ended without a Finish gets end_of_body, where a cut-short reply turns into
    // an error.
    if (!out.finished) {
        state.end_of_body(produced);
        pass();
    }
    out.events.assign(ready.begin(), ready.end());
    return out;
}

Consumed consume_whole(std::string const& body) {
    return consume({body});
}

// The event must hold an Error; get_if returns null for any other kind.
ProviderFailure const& stream_error_of(ProviderEvent const& event) {
    return event.get_if<E::Error>()->error;
}

// The chunk after the [DONE] marker is never read. The marker runs finish_events, which sets
// done_, and from then on feed returns at once.
TEST(OpenAiStream, PlainTextWithUsageHeldUntilTheText) {
    std::string const body = stream_sse(R"({"id":"r1","model":"m1","choices":[{"delta":{"content":"Hel"}}]})") +
                             stream_text_chunk("lo") + finish_chunk("stop") +
                             stream_sse(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})") +
                             "data: [DONE]\n\n" + stream_text_chunk("never read");
    // Usage appears just before Finish because the state keeps the last usage counts and emits
    // them in finish_events. Cached is 0 because the usage object has no prompt_tokens_details.
    std::vector<ProviderEvent> const expected{E::ResponseId{"r1"}, E::Model{"m1"},       E::TextDelta{"Hel"},
                                              E::TextDelta{"lo"},  E::Usage{{10, 5, 0}}, E::Finish{false}};
    EXPECT_EQ(consume_whole(body).events, expected);
}

// Text, reasoning, two tool calls whose arguments arrive in pieces, usage and the finish: the same
// events whatever the split of the bytes.
TEST(OpenAiStream, EverySplitOfTheBytesGivesTheSameEvents) {
    std::string const body =
        stream_sse(R"({"id":"r","choices":[{"delta":{"reasoning_content":"think "}}]})") +
        stream_sse(R"({"choices":[{"delta":{"reasoning_content":"hard"}}]})") + stream_text_chunk("Héllo ") +
        stream_text_chunk("wörld") + tool_piece(0, "call_a", "read", R"({"pa)") +
        tool_piece(0, "", "", R"(th":"a.txt"})") + tool_piece(1, "call_b", "", "") +
        tool_piece(1, "", "grep", R"({"q":)") + tool_piece(1, "", "", R"("x"})") + finish_chunk("tool_calls") +
        stream_sse(
            R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":2}}})") +
        "data: [DONE]\r\n\r\n";
    // Both ToolCall events come together, in slot order, when the finish reason arrives, after
    // every delta. Usage and Finish follow at the [DONE] marker.
    std::vector<ProviderEvent> const expected{
        E::ResponseId{"r"},
        E::ReasoningDelta{"think "},
        E::ReasoningDelta{"hard"},
        E::TextDelta{"Héllo "},
        E::TextDelta{"wörld"},
        E::ToolCallDelta{0, "call_a", "read", R"({"pa)"},
        E::ToolCallDelta{0, std::nullopt, std::nullopt, R"(th":"a.txt"})"},
        E::ToolCallDelta{1, "call_b", std::nullopt, ""},
        E::ToolCallDelta{1, std::nullopt, "grep", R"({"q":)"},
        E::ToolCallDelta{1, std::nullopt, std::nullopt, R"("x"})"},
        E::ToolCall{{"call_a", "read", R"({"path":"a.txt"})"}},
        E::ToolCall{{"call_b", "grep", R"({"q":"x"})"}},
        E::Usage{{7, 3, 2}},
        E::Finish{false},
    };
    EXPECT_EQ(consume_whole(body).events, expected);
    // ASSERT stops at the first cut that differs and names it. Most cuts leave the first piece
    // ending mid-line, and some fall inside a two-byte character or between CR and LF.
    for (std::size_t cut = 1; cut < body.size(); ++cut)
        ASSERT_EQ(consume({body.substr(0, cut), body.substr(cut)}).events, expected) << "split at " << cut;
    std::vector<std::string> bytes;
    // One byte per piece means no piece ever holds a whole line, so each line is assembled in
    // line_buffer_ and read on its own.
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(consume(bytes).events, expected);
}

// Chunks that repeat the one before but for their text are read where they lie; a line cut by a
// piece's end, and so every line fed one byte at a time, goes through the line buffer and is read
// on its own. Both must give the same events, whatever the split: repeats of every varying field,
// with escapes, non-ASCII and broken bytes, CR LF, trailing blanks, "data:" without its space,
// comments and event names, an event of two data lines, think tags, repeats that carry more than
// their text, chunks of several choices or tool-call pieces, and lines that continue after a
// repeated chunk.
TEST(OpenAiStream, RepeatedChunksReadInPlaceGiveWhatLinesReadAloneGive) {
    // Every content chunk shares the same id, model and choice index and differs only in its text.
    // That is the shape process_lines reads in place through ChunkReader's repeated path. `end`
    // lets a line finish with CR LF, a lone LF, trailing blanks or extra bytes.
    auto const content = [](std::string_view text, std::string_view end = "\n\n") {
        return R"(data: {"id":"r1","model":"m","choices":[{"index":0,"delta":{"content":")" + std::string(text) +
               R"("}}]})" + std::string(end);
    };
    // The same idea for the arguments of the first tool-call piece, which apply_chunk takes from
    // varied_text when the piece's position is 0.
    auto const arguments = [](std::string_view text) {
        return stream_sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
                          std::string(text) + R"("}}]}}]})");
    };
    // The expected events trace this body. The empty and "<think>" contents emit nothing. The
    // {"x":1} glued after one chunk makes its line unreadable JSON, giving one Malformed. The
    // empty reasoning_content falls back to the "reasoning" key. Only the first of two choices
    // counts. The empty arguments piece emits no delta. The "late" piece after the finish reason
    // ends the reply at once, so [DONE] is never read.
    std::string const body =
        ": keep-alive\r\n\r\nevent: message\r\nid: 1\r\n" + content("", "\r\n\r\n") + content("<think>", "\r\n\r\n") +
        content("plan ", "\r\n\r\n") + content("</think>H\xC3\xA9", "\r\n") + content(R"(llo \"quoted\" w\u00f6rld)") +
        content("\xE4\xB8\xAD\xE6\x96\x87 ") +
        content("bad \xFF byte, cut \xE4\xB8"
                "x") +
        content("blanks after", "  \n") + "data:" + content("no space").substr(5) + ": a comment\nevent: x\n" +
        content("more", "{\"x\":1}\n") + content("a longer piece of text, longer than sixteen bytes") +
        content(R"(ends like a chunk \"}}]} \n data: {\")") +
        stream_sse(R"({"choices":[{"delta":{"reasoning_content":"rc1 "}}]})") +
        stream_sse(R"({"choices":[{"delta":{"reasoning_content":"rc2"}}]})") +
        stream_sse(R"({"choices":[{"delta":{"reasoning_content":""}}]})") +
        stream_sse(R"({"choices":[{"delta":{"reasoning":"k1"}}]})") +
        stream_sse(R"({"choices":[{"delta":{"reasoning":"k2"}}]})") +
        "data: "
        R"({"choices":[{"delta":{"content":"m1"}}]})"
        "\ndata: "
        R"({"choices":[{"delta":{"content":"m2"}}]})"
        "\n\n" +
        stream_sse(R"({"choices":[{"delta":{"content":"c1","reasoning_content":"same"}}]})") +
        stream_sse(R"({"choices":[{"delta":{"content":"c2","reasoning_content":"same"}}]})") +
        stream_sse(R"({"choices":[{"delta":{"content":"t1"}},{"delta":{"content":"second choice"}}]})") +
        stream_sse(R"({"choices":[{"delta":{"content":"t2"}},{"delta":{"content":"second choice"}}]})") +
        tool_piece(0, "call_a", "read", "") + arguments(R"({\"pa)") + arguments(R"(th\":)") + arguments("") +
        arguments(R"(\"\u00fc\"})") + tool_piece(1, "call_b", "grep", "{") + tool_piece(1, "call_b", "grep", "}") +
        finish_chunk("tool_calls") + stream_sse(R"({"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})") +
        arguments("late") + "data: [DONE]\r\n\r\n";

    std::vector<ProviderEvent> const expected{
        E::ResponseId{"r1"},
        E::Model{"m"},
        E::ReasoningDelta{"plan "},
        E::TextDelta{"H\xC3\xA9"},
        E::TextDelta{"llo \"quoted\" w\xC3\xB6rld"},
        E::TextDelta{"\xE4\xB8\xAD\xE6\x96\x87 "},
        E::TextDelta{"bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD"
                     "x"},
        E::TextDelta{"blanks after"},
        E::TextDelta{"no space"},
        E::Malformed{},
        E::TextDelta{"a longer piece of text, longer than sixteen bytes"},
        E::TextDelta{"ends like a chunk \"}}]} \n data: {\""},
        E::ReasoningDelta{"rc1 "},
        E::ReasoningDelta{"rc2"},
        E::ReasoningDelta{"k1"},
        E::ReasoningDelta{"k2"},
        E::TextDelta{"m1"},
        E::TextDelta{"m2"},
        E::TextDelta{"c1"},
        E::ReasoningDelta{"same"},
        E::TextDelta{"c2"},
        E::ReasoningDelta{"same"},
        E::TextDelta{"t1"},
        E::TextDelta{"t2"},
        E::ToolCallDelta{0, "call_a", "read", ""},
        E::ToolCallDelta{0, std::nullopt, std::nullopt, R"({"pa)"},
        E::ToolCallDelta{0, std::nullopt, std::nullopt, R"(th":)"},
        E::ToolCallDelta{0, std::nullopt, std::nullopt, "\"\xC3\xBC\"}"},
        E::ToolCallDelta{1, "call_b", "grep", "{"},
        E::ToolCallDelta{1, "call_b", "grep", "}"},
        E::ToolCall{{"call_a", "read", "{\"path\":\"\xC3\xBC\"}"}},
        E::ToolCall{{"call_b", "grep", "{}"}},
        E::Usage{{7, 3, 0}},
        E::Finish{false},
    };
    // Byte at a time, whole body and every two-piece split must agree, so the in-place path and
    // the line-buffer path are held to the same events.
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(consume(bytes).events, expected);
    EXPECT_EQ(consume_whole(body).events, expected);
    for (std::size_t cut = 1; cut < body.size(); ++cut)
        ASSERT_EQ(consume({body.substr(0, cut), body.substr(cut)}).events, expected) << "split at " << cut;
}

TEST(OpenAiStream, ArgumentsSplitAtAnyBoundaryJoinBack) {
    std::string const arguments = R"({"path":"src/ü.cpp","lines":[1,2]})";
    for (std::size_t cut = 0; cut <= arguments.size(); ++cut) {
        // JSON text cannot split a character; every other boundary can come.
        if (cut < arguments.size() && (static_cast<unsigned char>(arguments[cut]) & 0xC0) == 0x80) continue;
        std::string const first = arguments.substr(0, cut);
        std::string const second = arguments.substr(cut);
        // The second piece has neither index nor id, so merge_piece sends its arguments to
        // current_slot_, which the first piece set to 0.
        auto const consumed =
            consume_whole(tool_piece(0, "c", "edit", first) + tool_piece(std::nullopt, "", "", second) +
                          finish_chunk("tool_calls") + "data: [DONE]\n\n");
        ASSERT_FALSE(consumed.events.empty());
        // The reply ends with the ToolCall and then the Finish, so the call sits second from the
        // end. At cut 0 the first piece carries empty arguments yet still emits a delta, because
        // it has an id and a name.
        auto const* call = consumed.events[consumed.events.size() - 2].get_if<E::ToolCall>();
        ASSERT_NE(call, nullptr) << cut;
        EXPECT_EQ(call->call.arguments, arguments) << cut;
    }
}

// apply_chunk compares the reason with "length" exactly, so "LENGTH" finishes as a normal stop.
TEST(OpenAiStream, FinishReasons) {
    EXPECT_EQ(consume_whole(stream_text_chunk("x") + finish_chunk("length") + "data: [DONE]\n\n").events.back(),
              E(E::Finish{true}));
    EXPECT_EQ(consume_whole(stream_text_chunk("x") + finish_chunk("LENGTH") + "data: [DONE]\n\n").events.back(),
              E(E::Finish{false}));
}

// The pieces without an index go by id: "a" is not found and takes slot 0 (the slot count), "b"
// takes slot 1, and the later "a" finds slot 0. Index 300 is at least 256, so that piece is
// dropped before any slot changes. Index 5 grows slots_ to six entries, but slots 2 to 5 have no
// name, and complete_slots skips them.
TEST(OpenAiStream, SlotsByIdAndLastUsed) {
    std::string const body = tool_piece(std::nullopt, "a", "f", "1") + tool_piece(std::nullopt, "b", "g", "2") +
                             tool_piece(std::nullopt, "a", "", "3") + tool_piece(std::nullopt, "", "", "4") +
                             tool_piece(300, "z", "dropped", "x") + tool_piece(5, "nameless", "", "{}") +
                             finish_chunk("tool_calls") + "data: [DONE]\n\n";
    auto const events = consume_whole(body).events;
    std::vector<ProviderEvent> calls;
    for (auto const& e : events) {
        if (e.is<E::ToolCall>()) calls.push_back(e);
    }
    // The piece without index or id goes to the slot used last, which is "a"'s.
    std::vector<ProviderEvent> const expected{E::ToolCall{{"a", "f", "134"}}, E::ToolCall{{"b", "g", "2"}}};
    EXPECT_EQ(calls, expected);
    // Only the dropped piece had an index past the limit, so every delta index stays below
    // kMaxToolCallSlots.
    for (auto const& e : events) {
        if (auto const* delta = e.get_if<E::ToolCallDelta>()) {
            EXPECT_LT(delta->index, 256u);
        }
    }
}

// After the finish reason, the next tool-call piece runs finish_events. The held usage and the
// Finish go out, and the trailing text chunk is never read.
TEST(OpenAiStream, PiecesAfterTheFinishEndTheReply) {
    std::string const body = tool_piece(0, "a", "f", "{}") + finish_chunk("tool_calls") +
                             stream_sse(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1}})") +
                             tool_piece(0, "b", "g", "{}") + stream_text_chunk("never");
    std::vector<ProviderEvent> const expected{E::ToolCallDelta{0, "a", "f", "{}"}, E::ToolCall{{"a", "f", "{}"}},
                                              E::Usage{{1, 1, 0}}, E::Finish{false}};
    EXPECT_EQ(consume_whole(body).events, expected);
}

// A tool call longer than the piece limit is incomplete: it is reported as cut at the output limit
// (so the kernel never runs it), not as a normal finish with truncated arguments.
TEST(OpenAiStream, AToolCallPastThePieceLimitIsReportedTruncated) {
    // The first piece plus kMaxToolCallPieces - 1 "x" pieces bring pieces_ to exactly 20,000. The
    // "y" piece then meets pieces_ >= limit before any finish, so length_ is set and the call
    // closes with 19,999 x's and no y.
    std::string body = tool_piece(0, "a", "write", "");
    for (std::uint64_t i = 1; i < kMaxToolCallPieces; ++i) body += tool_piece(0, "", "", "x");
    body += tool_piece(0, "", "", "y") + finish_chunk("tool_calls") + "data: [DONE]\n\n";
    auto const events = consume_whole(body).events;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), E(E::Finish{true}));
    auto const* call = events[events.size() - 2].get_if<E::ToolCall>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->call.arguments, std::string(kMaxToolCallPieces - 1, 'x'));

    // Exactly at the limit the reply finishes normally.
    std::string fits = tool_piece(0, "a", "write", "");
    for (std::uint64_t i = 1; i < kMaxToolCallPieces; ++i) fits += tool_piece(0, "", "", "x");
    fits += finish_chunk("tool_calls") + "data: [DONE]\n\n";
    EXPECT_EQ(consume_whole(fits).events.back(), E(E::Finish{false}));
}

TEST(OpenAiStream, ThinkTagsAndReasoningKeys) {
    std::atomic<bool> key{false};
    // "<think>pl" gives reasoning "pl". The next delta splits into visible "Answer" and reasoning
    // "an". The last chunk uses the "reasoning" key, so the flag is stored true.
    auto const events = consume({stream_text_chunk("<think>pl"), stream_text_chunk("an</think>Answer"),
                                 stream_sse(R"({"choices":[{"delta":{"reasoning":"more"}}]})"), "data: [DONE]\n\n"},
                                &key)
                            .events;
    // Within one delta the visible part goes first.
    std::vector<ProviderEvent> const expected{E::ReasoningDelta{"pl"}, E::TextDelta{"Answer"}, E::ReasoningDelta{"an"},
                                              E::ReasoningDelta{"more"}, E::Finish{false}};
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(key.load());
    (void)consume({stream_sse(R"({"choices":[{"delta":{"reasoning_content":"r","reasoning":"ignored"}}]})")}, &key);
    EXPECT_FALSE(key.load());

    // A think block still open at the end is flushed as reasoning before the finish.
    std::vector<ProviderEvent> const open{E::ReasoningDelta{"x"}, E::ReasoningDelta{"</th"}, E::Finish{false}};
    // The splitter holds "</th" as a possible start of the closing tag; flush_think_buffer
    // releases it as reasoning at the finish.
    EXPECT_EQ(consume_whole(stream_text_chunk("<think>x</th") + "data: [DONE]\n\n").events, open);
}

TEST(OpenAiStream, ALineWithoutEndStopsAtTheLimit) {
    OpenAiStreamState state("https://api.example.com/v1/chat/completions", "text/event-stream", nullptr);
    std::vector<ProviderEvent> events;
    state.feed(stream_text_chunk("so far"), events);
    std::string const piece(1024 * 1024, 'x');
    state.feed("data: ", events);
    // The loop stops once done() turns true or more than twice the limit has been sent, so it ends
    // even if no error comes.
    for (std::size_t sent = 0; !state.done() && sent <= 2 * retry::kMaxStreamLineBytes; sent += piece.size())
        state.feed(piece, events);
    // Once line_buffer_ passes retry::kMaxStreamLineBytes, refuse_endless_line empties it, sets
    // done_ and emits a single error.
    EXPECT_EQ(events,
              (std::vector<ProviderEvent>{E::TextDelta{"so far"}, E::Error{retry::stream_line_too_long_error()}}));
    // With done_ set, feed and end_of_body both return at once, so the count stays at two.
    state.feed("\n", events);
    state.end_of_body(events);
    EXPECT_EQ(events.size(), 2u);
}

TEST(OpenAiStream, BodiesThatAreNoEventStream) {
    // The JSON error body has no line feed, so it waits in line_buffer_ until end_of_body. There
    // finish_events, having seen no data line, collects it into non_events_, whose error names the
    // content type and the URL.
    auto const invalid_key =
        consume({R"({"error":{"message":"Incorrect API key","type":"invalid_api_key"}})"}, nullptr, "application/json");
    ASSERT_EQ(invalid_key.events.size(), 1u);
    ProviderFailure const& a = stream_error_of(invalid_key.events[0]);
    EXPECT_EQ(a.code, std::optional<std::string>("upstream_error_body"));
    EXPECT_FALSE(is_retryable(a));
    EXPECT_EQ(a.message, "The upstream answered with an error instead of a stream: [invalid_api_key] Incorrect API key "
                         "(POST https://api.example.com/v1/chat/completions). Most likely a temporary outage or rate "
                         "limit; try again shortly.");

    // Here the first line is collected when it completes and the rest at the end. The numeric code
    // 503 becomes the status and makes the failure retryable.
    auto const busy = consume_whole("{\"error\":{\"message\":\"busy\",\n\"code\":503}}\n");
    ProviderFailure const& b = stream_error_of(busy.events.at(0));
    EXPECT_EQ(b.status, std::optional<std::uint16_t>(503));
    EXPECT_TRUE(is_retryable(b));

    // An error body without any code still counts as retryable.
    auto const unknown = consume_whole(R"({"error":{"message":"hiccup"}})");
    EXPECT_TRUE(is_retryable(stream_error_of(unknown.events.at(0))));

    std::string const page = "<!DOCTYPE html>\n<html><body>" + std::string(300, 'p') + "</body></html>";
    // The split falls inside the doctype, so the non-event lines cross a piece boundary. The
    // expected message shows the line feed turned into a space and the body's start cut at 200
    // bytes.
    auto const html = consume({page.substr(0, 10), page.substr(10)}, nullptr, "text/html; charset=utf-8");
    ASSERT_EQ(html.events.size(), 1u);
    ProviderFailure const& c = stream_error_of(html.events[0]);
    EXPECT_EQ(c.code, std::optional<std::string>("not_an_event_stream"));
    EXPECT_FALSE(is_retryable(c));
    std::string const head = ("<!DOCTYPE html> <html><body>" + std::string(300, 'p')).substr(0, 200);
    EXPECT_EQ(c.message, "The upstream did not answer with a stream: POST https://api.example.com/v1/chat/completions "
                         "returned no streamed data (content-type: text/html; charset=utf-8); it began with: " +
                             head +
                             ". A base_url missing its version path (such as /v1 or /v4) lands the request on a "
                             "gateway's web page or another endpoint; check this provider's base_url.");

    // An empty content type is shown as "?".
    auto const no_type = consume({"oops"}, nullptr, "");
    EXPECT_NE(stream_error_of(no_type.events.at(0)).message.find("(content-type: ?)"), std::string::npos);
}

TEST(OpenAiStream, BodiesThatEndEarlyOrEmpty) {
    // Content came with no finish reason, no [DONE] and no usage, so end_of_body clears the slots
    // and ends with the stream_ended_without_finish error after the two texts.
    auto const cut = consume_whole(stream_text_chunk("a") + stream_text_chunk("b"));
    ASSERT_EQ(cut.events.size(), 3u);
    ProviderFailure const& failure = stream_error_of(cut.events[2]);
    EXPECT_EQ(failure.message, "响应未完整返回:服务在回复结束前关闭了连接,可能是网络或服务超时。");
    EXPECT_EQ(failure.code, std::optional<std::string>("stream_ended_without_finish"));
    EXPECT_FALSE(is_retryable(failure));

    // Usage counts as a sign of a complete reply, so the same cut body plus a usage chunk finishes
    // normally.
    std::vector<ProviderEvent> const with_usage{E::TextDelta{"a"}, E::Usage{{3, 1, 0}}, E::Finish{false}};
    EXPECT_EQ(consume_whole(stream_text_chunk("a") +
                            stream_sse(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}})"))
                  .events,
              with_usage);

    std::vector<ProviderEvent> const finish_only{E::Finish{false}};
    // With no lines at all, or only blank lines, comments, event names and retry fields,
    // non_events_ reports nothing and nothing counts as content, so the reply is a bare Finish.
    EXPECT_EQ(consume_whole("").events, finish_only);
    EXPECT_EQ(consume_whole("\n\n: keep-alive\n\nevent: ping\nretry: 10\n\n").events, finish_only);
}

TEST(OpenAiStream, UnreadableChunksAndInStreamErrors) {
    std::vector<ProviderEvent> const unreadable{E::Malformed{}, E::TextDelta{"ok"}, E::Finish{false}};
    // An unreadable chunk becomes Malformed, and reading goes on with the next line.
    EXPECT_EQ(consume_whole("data: {nope\n\n" + stream_text_chunk("ok") + "data: [DONE]\n\n").events, unreadable);

    // An error chunk ends the reply with one Error and sets done_, so the text after it and the
    // [DONE] are never read. The numeric code 429 serves as both status and code, and it is
    // retryable.
    auto const limited =
        consume_whole(stream_text_chunk("partial") +
                      stream_sse(R"({"error":{"message":"slow down","type":"rate_limit","code":429}})") +
                      stream_text_chunk("ignored") + "data: [DONE]\n\n");
    ASSERT_EQ(limited.events.size(), 2u);
    ProviderFailure const& failure = stream_error_of(limited.events[1]);
    // The message puts the type and code in brackets, joined by a slash, before the provider's
    // text.
    EXPECT_EQ(failure.message, "provider error: [rate_limit/429] slow down");
    EXPECT_EQ(failure.code, std::optional<std::string>("429"));
    EXPECT_EQ(failure.status, std::optional<std::uint16_t>(429));
    EXPECT_TRUE(is_retryable(failure));

    // A message naming content_filter takes provider::content_filter_message's wording instead of
    // the "provider error:" prefix.
    auto const moderated = consume_whole(stream_sse(R"({"error":{"message":"content_filter: output data"}})"));
    EXPECT_NE(stream_error_of(moderated.events.at(0)).message.find("content moderation blocked this reply"),
              std::string::npos);
}

} // namespace
} // namespace openai_compat
} // namespace nimbrell
