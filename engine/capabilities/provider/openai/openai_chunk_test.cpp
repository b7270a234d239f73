/*
 * Tests for reading stream chunks. parse_chunk is checked on typical, sparse and wrongly typed
 * chunks, with exact error texts and the nesting limit. parse_chunk and ChunkReader are then held
 * to detail::read_chunk_records over a fixed set of varied texts and randomly damaged copies.
 * ChunkReader is followed through streams whose chunks differ only in one text field, including
 * read_repeated, which reads a repeat in place. Last comes the order in which effective_counts
 * takes the usage dialects. Small helpers turn each read into either a record or an error text, so
 * expectations compare plain values.
 */
#include "engine/capabilities/provider/openai/openai_chunk.hpp"

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::openai_compat {
namespace {

namespace json = korvane::json;

std::string chunk_error(std::string_view text) {
    // A success turns into a marker text, so a case expecting an error fails with a readable
    // mismatch instead of calling error() on a value.
    auto const r = parse_chunk(text);
    return r ? "(read without error)" : r.error().text();
}

ChunkResponse read(std::string_view text) {
    auto r = parse_chunk(text);
    // A failed read records a failure with the text and error, then yields an empty record, so
    // later expectations fail instead of dereferencing a missing value.
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r ? *r : ChunkResponse{};
}

TEST(ParseChunk, ReadsATypicalStream) {
    // A first chunk with the role, a text piece, tool-call pieces and a final chunk with usage.
    auto const first = read(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,
        "model":"deepseek-chat","system_fingerprint":null,
        "choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
    EXPECT_EQ(first.id, "chatcmpl-1");
    EXPECT_EQ(first.model, "deepseek-chat");
    ASSERT_EQ(first.choices.size(), 1u);
    // The role key is unknown and skipped; content "" comes back as a present empty string, not as
    // absent.
    EXPECT_EQ(first.choices[0], (Choice{Delta{"", std::nullopt, std::nullopt, std::nullopt}, std::nullopt}));

    auto const tool = read(R"({"choices":[{"index":0,"delta":{"tool_calls":[
        {"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}},
        {"index":18446744073709551615,"function":{"arguments":"{\"path\": \"a\\\"b"}}]}}]})");
    ASSERT_EQ(tool.choices.size(), 1u);
    ASSERT_TRUE(tool.choices[0].delta.tool_calls);
    auto const& calls = *tool.choices[0].delta.tool_calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (DeltaToolCall{0, "call_1", FuncDelta{"read_file", ""}}));
    // An unfinished fragment comes back as text, escapes decoded.
    EXPECT_EQ(calls[1],
              (DeltaToolCall{18446744073709551615u, std::nullopt, FuncDelta{std::nullopt, "{\"path\": \"a\\\"b"}}));

    // The second choice has no delta key, so its delta is empty; total_tokens has no field and is
    // skipped.
    auto const last = read(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"},{"finish_reason":"stop"}],
        "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})");
    ASSERT_EQ(last.choices.size(), 2u);
    EXPECT_EQ(last.choices[0], (Choice{Delta{}, "tool_calls"}));
    EXPECT_EQ(last.choices[1], (Choice{Delta{}, "stop"}));
    ASSERT_TRUE(last.usage);
    // With no cache hit count and no top-level cached_tokens, cached falls through to the nested
    // details: prompt 10, completion 5, cached 4.
    EXPECT_EQ(last.usage->effective_counts(), (EffectiveCounts{10, 5, 4}));

    auto const reasoning =
        read(R"({"choices":[{"delta":{"reasoning_content":"想一想","reasoning":"","content":null}}]})");
    // A null content stays absent while an empty reasoning string is present, so null and "" are
    // told apart.
    EXPECT_EQ(reasoning.choices[0].delta, (Delta{std::nullopt, "想一想", "", std::nullopt}));
}

TEST(ParseChunk, MissingAndNullKeysLeaveFieldsAbsent) {
    EXPECT_EQ(read("{}"), ChunkResponse{});
    // Spaces, tabs, CR and LF around the object are accepted.
    EXPECT_EQ(read(" \t\r\n{}\r\n "), ChunkResponse{});
    // A null for each top-level key leaves it absent, and an empty choices array gives an empty
    // vector, so the whole record equals the default.
    EXPECT_EQ(read(R"({"id":null,"model":null,"usage":null,"error":null,"choices":[]})"), ChunkResponse{});
    EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":null},"finish_reason":null}]})").choices[0], Choice{});
    // A piece whose keys are all null is a default DeltaToolCall, but the list itself is present
    // with one element.
    EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"function":null,"index":null,"id":null}]}}]})")
                  .choices[0]
                  .delta.tool_calls,
              std::vector<DeltaToolCall>{DeltaToolCall{}});
    // An empty usage object is usage present, with every count 0.
    auto const usage = read(R"({"usage":{}})");
    ASSERT_TRUE(usage.usage);
    EXPECT_EQ(usage.usage->effective_counts(), EffectiveCounts{});
    // The array form by position, as every record the engine reads.
    auto const array = read(R"(["id-1", null, [[["hi"], "stop"]]])");
    EXPECT_EQ(array.id, "id-1");
    ASSERT_EQ(array.choices.size(), 1u);
    EXPECT_EQ(array.choices[0], (Choice{Delta{"hi", std::nullopt, std::nullopt, std::nullopt}, "stop"}));
}

TEST(ParseChunk, KeepsTheErrorValueAsRead) {
    EXPECT_EQ(read(R"({"error":{"message":"rate limited","code":429}})").error,
              json::Value::parse(R"({"code":429,"message":"rate limited"})"));
    // The error value may be of any JSON type: a string, a negative integer and an empty array are
    // each kept.
    EXPECT_EQ(read(R"({"error":"overloaded"})").error, json::Value("overloaded"));
    EXPECT_EQ(read(R"({"error":-3})").error, json::Value(-3));
    EXPECT_EQ(read(R"({"error":[]})").error, json::Value::array());
}

TEST(ParseChunk, UnknownKeysAreSkippedEvenWhenRepeated) {
    // Repeats of unknown keys (top-level x, and index and role, which no record has) are not
    // errors, unlike repeats of known fields in the next test.
    auto const r = read(
        R"({"x":1,"x":{"deep":[[{"a":null}]]},"id":"a","choices":[{"index":0,"index":1,"delta":{"role":"assistant","role":null}}]})");
    EXPECT_EQ(r.id, "a");
    EXPECT_EQ(r.choices.size(), 1u);
}

TEST(ParseChunk, WrongTypesRejectTheWholeChunk) {
    struct Case {
        std::string_view text;
        std::string_view error;
    } const cases[] = {
        {R"({"choices":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"choices":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct Delta at line 1 column 25"},
        {R"({"choices":[null]})", "invalid type: null, expected struct Choice at line 1 column 16"},
        {R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":{"path":"a"}}}]}}]})",
         "invalid type: map, expected a string at line 1 column 61"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
         "invalid value: integer `-1`, expected usize at line 1 column 47"},
        {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})",
         "invalid type: string \"0\", expected usize at line 1 column 48"},
        {R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})",
         "invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"choices":[{"delta":{"content":5}}]})",
         "invalid type: integer `5`, expected a string at line 1 column 33"},
        {R"({"choices":[{"finish_reason":false}]})",
         "invalid type: boolean `false`, expected a string at line 1 column 34"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"({"model":["m"]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"usage":{"prompt_tokens":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {R"({"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {R"({"usage":{"prompt_tokens":1.0}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 29"},
        {R"({"usage":{"completion_tokens":12.0}})",
         "invalid type: floating point `12.0`, expected u32 at line 1 column 34"},
        {R"({"usage":{"prompt_tokens":1e1}})", "invalid type: floating point `10.0`, expected u32 at line 1 column 29"},
        {R"({"usage":{"prompt_tokens":"10"}})", "invalid type: string \"10\", expected u32 at line 1 column 30"},
        {R"({"usage":{"prompt_tokens_details":{"cached_tokens":true}}})",
         "invalid type: boolean `true`, expected u32 at line 1 column 55"},
        {R"({"usage":5})", "invalid type: integer `5`, expected struct ChunkUsage at line 1 column 10"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"choices":[{"finish_reason":"stop","finish_reason":"stop"}]})",
         "duplicate field `finish_reason` at line 1 column 51"},
        {"null", "invalid type: null, expected struct ChunkResponse at line 1 column 4"},
        {R"("data")", "invalid type: string \"data\", expected struct ChunkResponse at line 1 column 6"},
        {"42", "invalid type: integer `42`, expected struct ChunkResponse at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{}{}", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"choices":[{}],"usage":{"prompt_tokens":1})", "EOF while parsing an object at line 1 column 43"},
        {"{\n\"choices\": [\n  {\"delta\": {\"content\": 1}}\n]}",
         "invalid type: integer `1`, expected a string at line 3 column 25"},
    };
    // The case text is streamed into the failure message, so a mismatch names its input.
    for (auto const& c : cases) EXPECT_EQ(chunk_error(c.text), c.error) << c.text;
    // 0 and the largest 32-bit count are accepted.
    EXPECT_EQ(read(R"({"usage":{"prompt_tokens":0,"completion_tokens":4294967295}})").usage->effective_counts(),
              (EffectiveCounts{0, 4294967295u, 0}));
}

TEST(ParseChunk, NestingStopsAtTheLimit) {
    // The chunk's object is the first level; the error value may hold 126 more.
    auto const with = [](int levels) {
        // One object holding the error key, then `levels` opening and `levels` closing brackets.
        return R"({"error":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(parse_chunk(with(126)));
    // With 127 levels the 127th bracket sits at column 9 + 127 = 136, and the reader stops there.
    EXPECT_EQ(chunk_error(with(127)), "recursion limit exceeded at line 1 column 136");
    // Records count too: chunk, choices, choice, delta, tool_calls, piece, function.
    EXPECT_TRUE(parse_chunk(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"n"}}]}}]})"));
}

// What the record reader alone makes of text: the reference the faster readers must match.
std::string reference(std::string_view text) {
    auto const r = detail::read_chunk_records(text);
    // "ok" stands for success, so the assertion messages show either outcome as text.
    return r ? "ok" : r.error().text();
}

// Checks that a read (by parse_chunk or a ChunkReader) gives the record reader's outcome.
template <class Read>
void expect_agreement(std::string_view text, Read const& read) {
    auto const want = detail::read_chunk_records(text);
    auto const got = read(text);
    // The kinds must match before either side is dereferenced; ASSERT leaves only this helper on a
    // mismatch, and the caller carries on with its next text.
    ASSERT_EQ(got.has_value(), want.has_value()) << text << "\n  reference: " << reference(text);
    // On success the whole record must match; on failure only the error text is compared.
    if (want)
        EXPECT_EQ(*got, *want) << text;
    else
        EXPECT_EQ(got.error().text(), want.error().text()) << text;
}

std::expected<ChunkResponse, json::ReadError> fresh_read(std::string_view text) {
    // A plain function of the same shape as the reader lambdas, so both can go where a callable is
    // taken.
    return parse_chunk(text);
}

// Chunks in the shapes servers send, and texts that stray from them in the ways the plain reader
// must notice (escapes, white space, nesting, numbers, duplicates, types, encodings).
std::vector<std::string> const kVariedChunks = {
    R"({"id":"chatcmpl-AbCdEfGhIjKlMnOpQrStUvWxYz012","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_abc123","choices":[{"index":0,"delta":{"content":" world"},"logprobs":null,"finish_reason":null}]})",
    R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})",
    R"({"choices":[{"delta":{"content":"0123456789abcdef"}}]})",
    R"({"choices":[{"delta":{"content":"0123456789abcdefghijklmnopqrstuvwxyz0123456789"}}]})",
    R"({"choices":[{"delta":{"content":"esc \" \\ \/ \b \f \n \r \t \u00e9 \u4e2d \ud83d\ude00 end"}}]})",
    R"({"choices":[{"delta":{"content":"\ud83d"}}]})",
    R"({"choices":[{"delta":{"content":"\ude00"}}]})",
    R"({"choices":[{"delta":{"content":"\u00zz"}}]})",
    R"({"choices":[{"delta":{"content":"\x"}}]})",
    "{\"choices\":[{\"delta\":{\"content\":\"tab\tinside\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9llo \xE4\xB8\xAD\"}}]}",
    "{\"choices\":[{\"delta\":{\"content\":\"bad \xC3\"}}]}",
    "{\"x\":\"bad \xFF in a skipped value\",\"choices\":[]}",
    "{\"k\xC3\xA9y\":1,\"choices\":[]}",
    " \t\r\n{ \"choices\" : [ { \"delta\" : { \"content\" : \"spaced\" } , \"finish_reason\" : null } ] } \n",
    R"({"choices":[{"delta":{"reasoning_content":"think","content":null}}]})",
    R"({"choices":[{"delta":{"reasoning":"r","tool_calls":null}}]})",
    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}},{"index":1,"function":{"arguments":"x"}}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":01}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})",
    R"({"choices":[{"delta":{"tool_calls":[{"function":null,"index":null,"id":null}]}}]})",
    R"({"choices":[{"delta":{},"finish_reason":"stop"},{"finish_reason":"length"}]})",
    R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})",
    R"({"usage":{"prompt_tokens":4294967295,"completion_tokens":0}})",
    R"({"usage":{"prompt_tokens":4294967296}})",
    R"({"usage":{"prompt_cache_hit_tokens":7,"prompt_cache_miss_tokens":3,"cached_tokens":null}})",
    R"({"usage":{"prompt_tokens_details":null}})",
    R"({"usage":{"prompt_tokens":1e2}})",
    R"({"error":null,"choices":[]})",
    R"({"error":{"message":"rate limited","code":429}})",
    R"({"x":[1,-2.5e+3,true,false,null,"s",{"a":[{}]},[]],"choices":[{"delta":{"content":"after"}}]})",
    R"({"x":{"deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]}})",
    R"({"x":-0,"y":0.5,"z":1E9,"w":-1e-7})",
    R"({"x":01})",
    R"({"x":1.})",
    R"({"x":.5})",
    R"({"x":-})",
    R"({"x":tru})",
    R"({"x":"\q"})",
    R"({"x":[1,]})",
    R"({"x":{"a":1,}})",
    R"({"x":{"a" 1}})",
    R"({"x":{1:2}})",
    R"({"id":"a","id":"b"})",
    R"({"id":null,"id":"b"})",
    R"({"x":1,"x":2,"choices":[]})",
    R"({"choices":[{"index":0,"index":1,"delta":{"role":"a","role":null}}]})",
    R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
    R"({"choices":null})",
    R"({"choices":[null]})",
    R"({"choices":[{"delta":null}]})",
    R"({"choices":[{"delta":{"content":5}}]})",
    R"({"choices":[["hi","stop"]]})",
    R"(["id-1", null, [[["hi"], "stop"]]])",
    R"({"\u0069d":"escaped key"})",
    R"({"choices":[{"delta":{"content":"x"}}],})",
    R"({"choices":[{"delta":{"content":"x"}}]} x)",
    R"({"choices":[{"delta":{"content":"x"}}]}{})",
    R"({"choices":[{"delta":{"content":"x"}})",
    R"({"choices":[{"delta":{"content":"x)",
    "",
    "{",
    "null",
    "[]",
    R"("text")",
    "{}",
};

TEST(ChunkReaders, AgreeWithTheRecordReader) {
    // Each text is read fresh, then by a reader that has already read every varied chunk, failing
    // ones included. Whatever state an earlier success or failure left behind must not change the
    // outcome.
    for (auto const& text : kVariedChunks) {
        expect_agreement(text, fresh_read);
        // A reader that has seen other chunks first reads it the same.
        ChunkReader reader;
        // The results are dropped; only the state they leave in the reader matters.
        for (auto const& earlier : kVariedChunks) (void)reader.read(earlier);
        expect_agreement(text, [&](std::string_view t) -> std::expected<ChunkResponse, json::ReadError> {
            auto r = reader.read(t);
            if (!r) return std::unexpected(r.error());
            return **r;
        });
    }
}

TEST(ChunkReaders, AgreeOnDamagedText) {
    // Bytes taken out, doubled or replaced by ones that matter to JSON, at random places of
    // realistic chunks (a fixed seed: the same texts every run).
    std::vector<std::string> const seeds = {kVariedChunks[0], kVariedChunks[4], kVariedChunks[17], kVariedChunks[26],
                                            kVariedChunks[34]};
    // JSON punctuation, digits, letters of numbers and literals, two control bytes, a well-formed
    // two-byte UTF-8 sequence, and 0xFF, which never occurs in valid UTF-8.
    std::string_view const alphabet = "\"\\{}[],: 0123456789eE.-+ntrufalsx\x01\x7f\xC3\xA9\xFF";
    // The fixed seed makes every run test the same damaged texts.
    std::mt19937 random(20240611);
    for (auto const& seed : seeds) {
        for (int round = 0; round < 600; ++round) {
            std::string text = seed;
            // One to three edits; the loop stops early once edits empty the text, so `random() %
            // text.size()` never divides by zero.
            int const edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                std::size_t const at = random() % text.size();
                char const c = alphabet[random() % alphabet.size()];
                // Erase, insert or replace is chosen at random, with the same chance for each.
                switch (random() % 3) {
                    case 0:
                        text.erase(at, 1);
                        break;
                    case 1:
                        text.insert(at, 1, c);
                        break;
                    default:
                        text[at] = c;
                        break;
                }
            }
            // Only parse_chunk is checked here; ChunkReader's shortcuts are covered by the stream
            // tests.
            expect_agreement(text, fresh_read);
        }
    }
}

TEST(ChunkReader, FollowsAStreamWhoseChunksDifferInTheirText) {
    auto const content = [](std::string_view text) {
        // A chunk whose only change from one call to the next is the content text.
        return R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":")" + std::string(text) +
               R"("},"finish_reason":null}]})";
    };
    auto const reasoning = [](std::string_view text) {
        return R"({"id":"chatcmpl-1","choices":[{"delta":{"reasoning_content":")" + std::string(text) + R"("}}]})";
    };
    auto const arguments = [](std::string_view text) {
        return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(text) +
               R"("}}]}}]})";
    };
    // Each step tries a shortcut edge: empty text; lengths either side of 16 bytes and a long one;
    // escapes at the text's end; an invalid escape; text imitating the bytes that follow it; a raw
    // quote that ends the string early; invalid UTF-8; a switch to another field; a text that is
    // no JSON; a changed finish_reason; and spaces added before or after. Comparing every read
    // with the record reader shows any shortcut that reused stale bytes.
    std::vector<std::string> const stream = {
        R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
        content("Hel"),
        content("lo"),
        content(""),
        content("0123456789abcde"),
        content("0123456789abcdef"),
        content("a longer piece of text that needs its own storage"),
        content("x"),
        content(R"(quote \" and backslash \\)"),
        content(R"(ends in an escaped quote \")"),
        content(R"(ends in a backslash \\)"),
        content(R"(\u00e9\ud83d\ude00)"),
        content(R"(bad \u12)"),
        content(R"(looks like the end "},"finish_reason":null}]})"),
        content(R"(an end "}})"),
        content(R"(raw " quote)"),
        content("\xC3\xA9t\xC3\xA9"),
        content("\xC3"),
        // Text that repeats the bytes around it, so that before and after overlap.
        R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":"},"finish_reason":null}]})",
        content("after"),
        reasoning("think"),
        reasoning("ing"),
        content("back"),
        arguments(R"({\"pa)"),
        arguments(R"(th\":)"),
        arguments(""),
        "not json",
        content("again"),
        R"({"id":"chatcmpl-1","model":"m","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})",
        content("y"),
        R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
        content("z"),
        content("z") + " ",
        " " + content("z"),
        content("z"),
    };
    ChunkReader reader;
    // One reader for the whole stream, so each read builds on what the one before left.
    for (auto const& text : stream) {
        expect_agreement(text, [&](std::string_view t) -> std::expected<ChunkResponse, json::ReadError> {
            auto r = reader.read(t);
            if (!r) return std::unexpected(r.error());
            return **r;
        });
    }
    // The record of the last read is what a moved reader starts from; it reads on correctly.
    ChunkReader moved(std::move(reader));
    expect_agreement(content("moved"), [&](std::string_view t) -> std::expected<ChunkResponse, json::ReadError> {
        auto r = moved.read(t);
        if (!r) return std::unexpected(r.error());
        return **r;
    });
}

// The record a repeat stands for: the last record with the repeat's text in its varying field.
ChunkResponse with_text(RepeatedChunk const& repeated) {
    ChunkResponse out = *repeated.record;
    // at() and value() throw when the record lacks a first choice or tool call, and gtest reports
    // the exception as a failure of the test.
    Delta& delta = out.choices.at(0).delta;
    std::string const text(repeated.text);
    switch (repeated.field) {
        case VaryingField::Content:
            delta.content = text;
            break;
        case VaryingField::ReasoningContent:
            delta.reasoning_content = text;
            break;
        case VaryingField::Reasoning:
            delta.reasoning = text;
            break;
        case VaryingField::Arguments:
            delta.tool_calls.value().at(0).function.value().arguments = text;
            break;
        case VaryingField::None:
            // The record is returned as it was, so the comparison that follows fails as well.
            ADD_FAILURE() << "a repeat without a varying field";
            break;
    }
    return out;
}

TEST(ChunkReader, ReadsRepeatsInPlaceAsTheRecordReaderReadsThem) {
    auto const content = [](std::string_view text) {
        return R"({"id":"c","choices":[{"index":0,"delta":{"content":")" + std::string(text) +
               R"("},"finish_reason":null}]})";
    };
    auto const reasoning = [](std::string_view text) {
        return R"({"choices":[{"delta":{"reasoning":")" + std::string(text) + R"("}}]})";
    };
    auto const arguments = [](std::string_view text) {
        return R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + std::string(text) +
               R"("}},{"index":1}]}}]})";
    };
    auto const read_records = [](ChunkReader& reader) {
        return [&reader](std::string_view t) -> std::expected<ChunkResponse, json::ReadError> {
            auto r = reader.read(t);
            if (!r) return std::unexpected(r.error());
            return **r;
        };
    };
    // What follows a chunk in the caller's text does not matter.
    std::string const next = "\n" + content("next");

    // A stream: each chunk tried in place, then read as usual (which builds on the record the
    // last read left).
    struct Case {
        std::string chunk;
        bool repeats; // read in place
    } const cases[] = {
        {content("Hel"), false}, // nothing read yet
        {content("lo"), true},
        {content(""), true},
        {content("0123456789abcdef0123456789"), true},
        {content(R"(quote \" backslash \\ \u00e9 \ud83d\ude00 \n)"), true},
        {content("h\xC3\xA9llo \xE4\xB8\xAD"), true},
        // A raw quote ends the text early; the bytes after it repeat the rest of the chunk, so a
        // shorter chunk is read in place, and the rest left to the caller.
        {content(R"(the end "},"finish_reason":null}]})"), true},
        {R"({"id":"d","choices":[{"index":0,"delta":{"content":"other id"},"finish_reason":null}]})", false},
        {content("back"), false},
        {reasoning("think"), false},
        {reasoning("ing"), true},
        {arguments(R"({\"pa)"), false},
        {arguments(R"(th\":1})"), true},
        {"not json", false},
        {arguments("after a failure"), false},
        {arguments("again"), true},
        // Further choices after the first, added to a list whose storage they may move.
        {R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"2nd"}},{}]})", false},
        {R"({"choices":[{"delta":{"content":"two"}},{"delta":{"content":"2nd"}},{}]})", true},
        {R"({"choices":[{"delta":{"content":"three"}},{"delta":{"content":"2nd"}},{}]})", true},
    };
    ChunkReader reader;
    // "other id" differs from the record before it, so it is not in place; "back" then fails too,
    // because the last record read was the one with id "d". After "not json", the next arguments
    // chunk is not in place either: a failed read leaves nothing to compare with. Only "again"
    // repeats.
    for (auto const& c : cases) {
        std::string const text = c.chunk + next;
        RepeatedChunk repeated;
        // The chunk is tried in place first, while the reader still holds the previous chunk's
        // record.
        bool const in_place = reader.read_repeated(text, repeated);
        EXPECT_EQ(in_place, c.repeats) << c.chunk;
        if (in_place) {
            std::string_view const taken = std::string_view(text).substr(0, repeated.length);
            // The taken prefix must be valid UTF-8, and the record reader, reading exactly those
            // bytes, must give the last record with the new text in its field.
            EXPECT_TRUE(korvane::text::is_valid_utf8(taken)) << c.chunk;
            auto const want = detail::read_chunk_records(taken);
            ASSERT_TRUE(want) << c.chunk << ": " << want.error().text();
            EXPECT_EQ(with_text(repeated), *want) << c.chunk;
        }
        // A full read without `next` then moves the reader's record and remembered shape on to
        // this chunk; read_repeated alone does not update the record.
        expect_agreement(c.chunk, read_records(reader));
    }

    // Chunks the full reading must decide: none is read in place, and none disturbs the repeats
    // that follow.
    std::string const shape = content("shape");
    std::string const unread[] = {
        content(R"(bad \u12)"),
        content(R"(\ud83d)"),
        content(R"(\ud83d\u0041)"),
        content("cut \xC3"),
        content("\xFF"),
        content("tab\there"),
        shape.substr(0, shape.size() - 1),
        shape.substr(0, shape.find("shape") + 3),
        content("x").replace(2, 2, "ID"),
        "{}",
        "",
    };
    std::string const good = content("good") + next;
    ChunkReader after;
    // The shape every attempt below is compared with.
    ASSERT_TRUE(after.read(shape));
    for (auto const& chunk : unread) {
        RepeatedChunk repeated;
        // Alone: nothing follows that could complete it.
        EXPECT_FALSE(after.read_repeated(chunk, repeated)) << chunk;
        // A good repeat must still be read after each refused one, so a refused attempt leaves the
        // remembered shape intact.
        ASSERT_TRUE(after.read_repeated(good, repeated)) << chunk;
        EXPECT_EQ(repeated.text, "good");
    }
}

TEST(EffectiveCounts, FollowsTheDialectsInOrder) {
    struct Case {
        std::string_view usage;
        EffectiveCounts counts;
    } const cases[] = {
        {"{}", {0, 0, 0}},
        {R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}})",
         {10, 5, 4}},
        {R"({"prompt_cache_hit_tokens":7,"prompt_cache_miss_tokens":3,"completion_tokens":2})", {10, 2, 7}},
        // The sum saturates instead of wrapping.
        {R"({"prompt_cache_hit_tokens":4294967295,"prompt_cache_miss_tokens":1})", {4294967295u, 0, 4294967295u}},
        {R"({"prompt_cache_hit_tokens":4294967294,"prompt_cache_miss_tokens":1})", {4294967295u, 0, 4294967294u}},
        {R"({"prompt_cache_hit_tokens":6})", {6, 0, 6}},
        {R"({"prompt_cache_miss_tokens":3,"cached_tokens":2})", {3, 0, 2}},
        // prompt_tokens wins over the hit and miss counts.
        {R"({"prompt_tokens":1,"prompt_cache_hit_tokens":7,"prompt_cache_miss_tokens":3})", {1, 0, 7}},
        {R"({"cached_tokens":5,"prompt_tokens_details":{"cached_tokens":9}})", {0, 0, 5}},
        {R"({"prompt_cache_hit_tokens":1,"cached_tokens":5,"prompt_tokens_details":{"cached_tokens":9}})", {1, 0, 1}},
        {R"({"prompt_tokens_details":{}})", {0, 0, 0}},
        {R"({"prompt_tokens":null,"completion_tokens":null,"prompt_tokens_details":null})", {0, 0, 0}},
    };
    for (auto const& c : cases) {
        // Each usage text is wrapped in a chunk object, so it goes through the full reading path.
        auto const chunk = parse_chunk(R"({"usage":)" + std::string(c.usage) + "}");
        ASSERT_TRUE(chunk && chunk->usage) << c.usage;
        auto const counts = chunk->usage->effective_counts();
        // Each count is compared on its own, so a failure names which count differs.
        EXPECT_EQ(counts.prompt, c.counts.prompt) << c.usage;
        EXPECT_EQ(counts.completion, c.counts.completion) << c.usage;
        EXPECT_EQ(counts.cached, c.counts.cached) << c.usage;
    }
}

} // namespace
} // namespace nimbrell::openai_compat
