/*
 * Tests parse_chunk and ChunkUsage::effective_counts by feeding them JSON text as a stream would
 * deliver it. chunk_error turns a result into its error text, so expected messages compare as
 * plain strings. read expects success and falls back to an empty ChunkResponse, so a failed read
 * is reported once instead of breaking every later check. The cases cover a typical stream, absent
 * and null keys, the kept error value, skipped unknown keys, rejected types with exact positions,
 * the nesting limit, and the order in which the usage dialects are preferred.
 */
#include "engine/capabilities/provider/openai_chunk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrell::openai_compat {
namespace {

namespace json = korvane::json;

// A fixed sentinel on success makes a case that should have failed show up as a readable string
// mismatch, instead of a call to error() on a value.
std::string chunk_error(std::string_view text)
{
    auto const r = parse_chunk(text);
    return r ? "(read without error)" : r.error().text();
}

// gtest evaluates the streamed message only when the expectation fails, so r.error() is only taken
// from an error. The default chunk returned lets the caller continue, and its ASSERTs on sizes
// stop the test before an empty choices list is indexed.
ChunkResponse read(std::string_view text)
{
    auto r = parse_chunk(text);
    EXPECT_TRUE(r) << text << ": " << r.error().text();
    return r ? *r : ChunkResponse{};
}

TEST(ParseChunk, ReadsATypicalStream)
{
    // A first chunk with the role, a text piece, tool-call pieces and a final chunk with usage.
    auto const first = read(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,
        "model":"deepseek-chat","system_fingerprint":null,
        "choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
    EXPECT_EQ(first.id, "chatcmpl-1");
    EXPECT_EQ(first.model, "deepseek-chat");
    ASSERT_EQ(first.choices.size(), 1u);
    // role, index, logprobs and the top-level extras vanish. The empty content string stays
    // present, which is different from absent.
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
    EXPECT_EQ(calls[1], (DeltaToolCall{18446744073709551615u, std::nullopt, FuncDelta{std::nullopt, "{\"path\": \"a\\\"b"}}));

    // The second choice has no delta key at all, so or_default gives it an empty Delta, equal to
    // the first choice's explicit {}.
    auto const last = read(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"},{"finish_reason":"stop"}],
        "usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})");
    ASSERT_EQ(last.choices.size(), 2u);
    EXPECT_EQ(last.choices[0], (Choice{Delta{}, "tool_calls"}));
    EXPECT_EQ(last.choices[1], (Choice{Delta{}, "stop"}));
    ASSERT_TRUE(last.usage);
    // The cached 4 comes from prompt_tokens_details because neither hit tokens nor top-level
    // cached_tokens is present; total_tokens is ignored.
    EXPECT_EQ(last.usage->effective_counts(), (EffectiveCounts{10, 5, 4}));

    auto const reasoning = read(R"({"choices":[{"delta":{"reasoning_content":"想一想","reasoning":"","content":null}}]})");
    // A null content stays absent, while an empty reasoning string is present. Each reasoning key
    // lands in its own field, and the non-ASCII text is kept byte for byte.
    EXPECT_EQ(reasoning.choices[0].delta, (Delta{std::nullopt, "想一想", "", std::nullopt}));
}

TEST(ParseChunk, MissingAndNullKeysLeaveFieldsAbsent)
{
    // White space, CR LF included, is accepted around the single value.
    EXPECT_EQ(read("{}"), ChunkResponse{});
    EXPECT_EQ(read(" \t\r\n{}\r\n "), ChunkResponse{});
    // Null on an optional field means absent, and an empty choices array equals a missing one, so
    // all of them compare equal to the default.
    EXPECT_EQ(read(R"({"id":null,"model":null,"usage":null,"error":null,"choices":[]})"), ChunkResponse{});
    EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":null},"finish_reason":null}]})").choices[0], Choice{});
    // A tool call whose keys are all null is kept as one default entry, not dropped.
    EXPECT_EQ(read(R"({"choices":[{"delta":{"tool_calls":[{"function":null,"index":null,"id":null}]}}]})")
                  .choices[0].delta.tool_calls,
              std::vector<DeltaToolCall>{DeltaToolCall{}});
    // An empty usage object is usage present, with every count 0.
    auto const usage = read(R"({"usage":{}})");
    ASSERT_TRUE(usage.usage);
    EXPECT_EQ(usage.usage->effective_counts(), EffectiveCounts{});
    // The array form by position, as every record the engine reads.
    auto const array = read(R"(["id-1", null, [[["hi"], "stop"]]])");
    // Positions follow each record's field order: id, model, choices; inside a choice, delta then
    // finish_reason; inside the delta, content first.
    EXPECT_EQ(array.id, "id-1");
    ASSERT_EQ(array.choices.size(), 1u);
    EXPECT_EQ(array.choices[0], (Choice{Delta{"hi", std::nullopt, std::nullopt, std::nullopt}, "stop"}));
}

TEST(ParseChunk, KeepsTheErrorValueAsRead)
{
    // The error field keeps whatever JSON arrived as a json::Value of that type. The object
    // compares equal even though its keys come in a different order.
    EXPECT_EQ(read(R"({"error":{"message":"rate limited","code":429}})").error,
              json::Value::parse(R"({"code":429,"message":"rate limited"})"));
    EXPECT_EQ(read(R"({"error":"overloaded"})").error, json::Value("overloaded"));
    EXPECT_EQ(read(R"({"error":-3})").error, json::Value(-3));
    EXPECT_EQ(read(R"({"error":[]})").error, json::Value::array());
}

TEST(ParseChunk, UnknownKeysAreSkippedEvenWhenRepeated)
{
    // Unknown keys may repeat and nest freely. The repeated role is skipped too because role is
    // not a listed key, while the repeated index of a choice is not read either.
    auto const r = read(R"({"x":1,"x":{"deep":[[{"a":null}]]},"id":"a","choices":[{"index":0,"index":1,"delta":{"role":"assistant","role":null}}]})");
    EXPECT_EQ(r.id, "a");
    EXPECT_EQ(r.choices.size(), 1u);
}

// Each case checks both the wording and the line and column, so a change in where the reader stops
// is caught. Counts reject values above 32 bits, negatives, floats even when whole (1.0, 1e1) and
// numeric strings.
TEST(ParseChunk, WrongTypesRejectTheWholeChunk)
{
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
        {R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})", "invalid type: map, expected a sequence at line 1 column 35"},
        {R"({"choices":[{"delta":{"content":5}}]})", "invalid type: integer `5`, expected a string at line 1 column 33"},
        {R"({"choices":[{"finish_reason":false}]})", "invalid type: boolean `false`, expected a string at line 1 column 34"},
        {R"({"id":7})", "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"({"model":["m"]})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"usage":{"prompt_tokens":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 36"},
        {R"({"usage":{"prompt_tokens":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {R"({"usage":{"prompt_tokens":1.0}})", "invalid type: floating point `1.0`, expected u32 at line 1 column 29"},
        {R"({"usage":{"completion_tokens":12.0}})", "invalid type: floating point `12.0`, expected u32 at line 1 column 34"},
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
        {R"({"choices":[{}],"usage":{"prompt_tokens":1})",
         "EOF while parsing an object at line 1 column 43"},
        {"{\n\"choices\": [\n  {\"delta\": {\"content\": 1}}\n]}", "invalid type: integer `1`, expected a string at line 3 column 25"},
    };
    // Each mismatch is reported with its input text so the failing case can be told apart.
    for (auto const& c : cases)
        EXPECT_EQ(chunk_error(c.text), c.error) << c.text;
    // 0 and the largest 32-bit count are accepted.
    EXPECT_EQ(read(R"({"usage":{"prompt_tokens":0,"completion_tokens":4294967295}})").usage->effective_counts(),
              (EffectiveCounts{0, 4294967295u, 0}));
}

// The helper wraps the given number of empty nested arrays as the error value inside one chunk
// object.
TEST(ParseChunk, NestingStopsAtTheLimit)
{
    // The chunk's object is the first level; the error value may hold 126 more.
    auto const with = [](int levels) {
        return R"({"error":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    EXPECT_TRUE(parse_chunk(with(126)));
    // 127 brackets make 128 levels. The reader stops at the last '[', column 136: 9 characters for
    // {"error": plus 127 brackets.
    EXPECT_EQ(chunk_error(with(127)), "recursion limit exceeded at line 1 column 136");
    // Records count too: chunk, choices, choice, delta, tool_calls, piece, function.
    EXPECT_TRUE(parse_chunk(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"n"}}]}}]})"));
}

// Each case wraps a usage body in a chunk, so it also passes through the record reader. The hit
// count beats both other cached keys, and an empty or null prompt_tokens_details leaves cached at
// 0.
TEST(EffectiveCounts, FollowsTheDialectsInOrder)
{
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
    // Counts are compared one field at a time, so a failure names which of prompt, completion or
    // cached differs.
    for (auto const& c : cases) {
        // The case text must itself be one JSON value, because it is spliced in as the usage key's
        // value.
        auto const chunk = parse_chunk(R"({"usage":)" + std::string(c.usage) + "}");
        ASSERT_TRUE(chunk && chunk->usage) << c.usage;
        auto const counts = chunk->usage->effective_counts();
        EXPECT_EQ(counts.prompt, c.counts.prompt) << c.usage;
        EXPECT_EQ(counts.completion, c.counts.completion) << c.usage;
        EXPECT_EQ(counts.cached, c.counts.cached) << c.usage;
    }
}

} // namespace
} // namespace nimbrell::openai_compat
