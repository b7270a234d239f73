/*
 * Table tests for the turn loop's helper routines: canonical argument JSON and its depth limit,
 * call keys, call-pattern texts, the tool-loop guard's verdict sequence and counter saturation,
 * the comparison of reply openings, and the usage read from the latest assistant message. Each
 * table runs in a loop and names its case in the failure message, so one failing case does not
 * hide the others.
 */
#include "engine/kernel/agent/turn_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nimbrell::engine {
namespace {

using namespace std::string_literals;

TEST(CanonicalJsonText, SortsMembersAndDropsBlanks) {
    struct Case {
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        {R"({"b": 1, "a": {"d": [2, 1], "c": null}})", R"({"a":{"c":null,"d":[2,1]},"b":1})"},
        {R"( {"a":1} )", R"({"a":1})"},
        {R"([3,{"z":0,"y":1}])", R"([3,{"y":1,"z":0}])"},
        {"\n\t[ ]\r\n", "[]"},
        {R"({"ab":1,"a":2,"b":{}})", R"({"a":2,"ab":1,"b":{}})"},
        // Keys order by bytes: upper case before lower case before any multi-byte character.
        {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
        {R"({"path":"src/中文.rs","q":"a\"b\\c\nd"})", R"({"path":"src/中文.rs","q":"a\"b\\c\nd"})"},
        {R"("\u4e2d\u0001")", "\"中\\u0001\""},
        {R"({"n":1.50,"m":-7,"big":18446744073709551615,"t":true})",
         R"({"big":18446744073709551615,"m":-7,"n":1.5,"t":true})"},
        {"null", "null"},
        // nlohmann keeps the last of duplicate keys.
        {R"({"a":1,"a":2})", R"({"a":2})"},
        // Not JSON: the text stays as the model wrote it.
        {"not json", "not json"},
        {"", ""},
        {"   ", "   "},
        {R"({"path": "src/ma)", R"({"path": "src/ma)"},
        {R"({"a":1} {"b":2})", R"({"a":1} {"b":2})"},
        {R"({"a":1,})", R"({"a":1,})"},
        {"{\"a\":\"\xff\"}", "{\"a\":\"\xff\"}"},
        {R"({"a":"\ud800"})", R"({"a":"\ud800"})"},
        {"{\"a\":1} // note", "{\"a\":1} // note"},
    };
    for (auto const& c : cases) EXPECT_EQ(canonical_json_text(c.in), c.out) << c.in;
}

TEST(CanonicalJsonText, KeepsHostileNestingAsGiven) {
    auto nested = [](std::size_t levels, std::string_view inner) {
        return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
    };
    std::size_t const limit = kCanonicalJsonMaxDepth;
    // At the limit of 127 levels the text still parses, so the blanks around 1 are dropped. At 128
    // levels it is refused and comes back with its blanks.
    EXPECT_EQ(canonical_json_text(nested(limit, " 1 ")), nested(limit, "1"));
    EXPECT_EQ(canonical_json_text(nested(limit + 1, " 1 ")), nested(limit + 1, " 1 "));

    // Deep enough to overflow the stack of a recursive writer.
    std::string const deep = nested(200'000, R"({"b":0,"a":1})");
    // 200000 levels are far past the limit, so the reader refuses the text and it comes back as
    // given, with the innermost object left unsorted.
    EXPECT_EQ(canonical_json_text(deep), deep);
}

TEST(CanonicalJsonValue, OrdersEveryObjectRecursively) {
    auto const value = korvane::json::Value::parse(R"({"z":[{"y":1,"x":[{"b":0,"a":0}]}],"a":"s"})");
    // Every object is ordered, including objects inside arrays inside objects.
    EXPECT_EQ(canonical_json_value(value).dump(), R"({"a":"s","z":[{"x":[{"a":0,"b":0}],"y":1}]})");
    // Reordering changes no member, so the canonical value compares equal to the parsed one.
    EXPECT_EQ(canonical_json_value(value), value);
    // Scalars come back unchanged.
    EXPECT_EQ(canonical_json_value(korvane::json::Value(3)), korvane::json::Value(3));
}

TEST(ToolCallKey, IgnoresMemberOrderAndSpacing) {
    ToolCallKey const key = tool_call_key({"id1", "read_file", R"({"path":"a","line":1})"});
    EXPECT_EQ(key, (ToolCallKey{"read_file", R"({"line":1,"path":"a"})"}));
    // A different call id and added blanks still give the same key.
    EXPECT_EQ(key, tool_call_key({"id2", "read_file", R"({ "line": 1, "path": "a" })"}));

    // A changed argument value or a changed tool name gives a different key.
    EXPECT_NE(key, tool_call_key({"id1", "read_file", R"({"path":"a","line":2})"}));
    EXPECT_NE(key, tool_call_key({"id1", "grep", R"({"path":"a","line":1})"}));
    // Arguments the reader refuses stay raw in the key.
    EXPECT_EQ(tool_call_key({"id", "bash", R"({"cmd":"ls)"}), (ToolCallKey{"bash", R"({"cmd":"ls)"}));
}

TEST(CallPatternText, IsTheSameForTheSameCallsInAnyOrder) {
    ToolCall const read{"1", "read_file", "{x}"};
    ToolCall const grep{"2", "grep", "{y}"};
    // The s suffix keeps the embedded NUL bytes; a plain string literal would end at the first
    // one.
    std::string const expected = "grep\0{y}\x01read_file\0{x}"s;

    EXPECT_EQ(call_pattern_text(std::vector{read, grep}), expected);
    EXPECT_EQ(call_pattern_text(std::vector{grep, read}), expected);
    EXPECT_EQ(call_pattern_text(std::vector{read}), "read_file\0{x}"s);
    EXPECT_EQ(call_pattern_text({}), "");

    // Raw argument text, not canonical: reordered members make a different pattern.
    std::vector<ToolCall> const ab = {{"1", "f", R"({"a":1,"b":2})"}};
    std::vector<ToolCall> const ba = {{"1", "f", R"({"b":2,"a":1})"}};
    // Unlike tool_call_key, the pattern uses the raw argument text, so the same members in another
    // order make a different pattern.
    EXPECT_NE(call_pattern_text(ab), call_pattern_text(ba));

    // The separator after the name sorts before any argument byte, so "ab" with "x" cannot be
    // confused with "a" with "bx".
    EXPECT_EQ(call_pattern_text(std::vector<ToolCall>{{"1", "ab", "x"}, {"2", "a", "bx"}}), "a\0bx\x01"s + "ab\0x"s);
    // Bytes above 0x7f sort after ASCII.
    EXPECT_EQ(call_pattern_text(std::vector<ToolCall>{{"1", "é", ""}, {"2", "z", ""}}), "z\0\x01"s + "é\0"s);
}

TEST(ToolLoopCheck, WarnsOncePerRunAndStopsFromTheThresholdOn) {
    BatchSignature const a = {{"read_file", R"({"path":"a"})", "text", false, "/w"}};
    BatchSignature const a_other_cwd = {{"read_file", R"({"path":"a"})", "text", false, "/x"}};
    BatchSignature const a_failed = {{"read_file", R"({"path":"a"})", "text", true, "/w"}};
    BatchSignature const b = {{"grep", R"({"q":"b"})", "", false, "/w"}};
    BatchSignature const empty = {};

    // These have the same values as ToolLoopVerdict, so each verdict is compared after a cast to
    // its underlying byte.
    enum : std::uint8_t { N = 0, W = 1, S = 2 };
    struct Case {
        char const* name;
        std::uint32_t warn_at;
        std::uint32_t stop_at;
        std::vector<BatchSignature> batches;
        std::vector<std::uint8_t> verdicts;
    };
    // Trace of the first case, with warn_at 2 and stop_at 3. The first a is new, so repeats is 1
    // and the verdict is None. The second a makes 2, which equals warn_at, so Warn. The third
    // reaches stop_at, so Stop. b differs, so the count restarts at 1 and gives None. A stop_at
    // below 2 stops even a batch seen for the first time.
    Case const cases[] = {
        {"warn, stop, then a new batch", 2, 3, {a, a, a, b}, {N, W, S, N}},
        {"stop on every later repeat", 2, 3, {a, a, a, a, a}, {N, W, S, S, S}},
        {"stop threshold 1 stops at once", 2, 1, {a}, {S}},
        {"stop threshold 0 stops at once", 0, 0, {a, a}, {S, S}},
        {"warn threshold 1 warns at once", 1, 3, {a, a, a}, {W, N, S}},
        {"one warning per run", 2, 10, {a, a, a, b, b, b, a, a}, {N, W, N, N, W, N, N, W}},
        {"every element counts", 2, 3, {a, a_other_cwd, a_failed, a_failed}, {N, N, N, W}},
        {"an empty batch is a signature too", 2, 3, {empty, empty, empty}, {N, W, S}},
    };
    for (auto const& c : cases) {
        LoopGuardState state{std::nullopt, c.warn_at, c.stop_at, 0};
        // Guards the index loop below from reading past the verdict list.
        ASSERT_EQ(c.batches.size(), c.verdicts.size()) << c.name;
        for (std::size_t i = 0; i < c.batches.size(); ++i)
            EXPECT_EQ(static_cast<std::uint8_t>(tool_loop_check(state, c.batches[i])), c.verdicts[i])
                << c.name << ", batch " << i;
        // The guard remembers the last batch it saw and leaves its thresholds unchanged.
        EXPECT_EQ(state.last, c.batches.back()) << c.name;
        EXPECT_EQ(state.warn_at, c.warn_at) << c.name;
        EXPECT_EQ(state.stop_at, c.stop_at) << c.name;
    }
}

TEST(ToolLoopCheck, RepeatCountStaysAtItsMaximum) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    BatchSignature const a = {{"t", "{}", "", false, "/"}};
    // Starts one below the largest count with a already remembered, so the next a reaches the
    // maximum.
    LoopGuardState state{a, max, max, max - 1};
    EXPECT_EQ(tool_loop_check(state, a), ToolLoopVerdict::Stop);
    EXPECT_EQ(state.repeats, max);
    // The count stays at the maximum instead of wrapping to 0. A wrapped count would turn the
    // verdict from Stop to None.
    EXPECT_EQ(tool_loop_check(state, a), ToolLoopVerdict::Stop);
    EXPECT_EQ(state.repeats, max);
}

// Joins `times` copies of `piece`; zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(RepeatsOpening, ComparesTheFirst400CharactersAfterLeadingWhiteSpace) {
    std::string const base400 = repeat("0123456789", 40);
    struct Case {
        char const* name;
        std::string previous;
        std::string current;
        bool expected;
    };
    // The threshold is 64 characters after leading white space. Only the first 400 are compared,
    // so text past them is ignored, while two shorter texts of different length never match.
    // Leading white space includes non-ASCII spaces such as U+3000 and U+00A0, and each malformed
    // byte counts as one character.
    Case const cases[] = {
        {"identical, 63 characters", repeat("a", 63), repeat("a", 63), false},
        {"identical, 64 characters", repeat("a", 64), repeat("a", 64), true},
        {"one side too short", repeat("a", 63), repeat("a", 500), false},
        {"same first 400, different after", base400 + "tail one", base400 + "another tail", true},
        {"differ at character 400", base400.substr(0, 399) + "x", base400, false},
        {"both shorter than 400, one a prefix of the other", repeat("a", 100), repeat("a", 101), false},
        {"different leading white space", " \t\n" + repeat("a", 70), "\u3000\u00a0\u2028" + repeat("a", 70), true},
        {"white space is not counted", "    " + repeat("a", 62), repeat("a", 66), false},
        {"inner white space counts", repeat("a b ", 20), repeat("a  b", 20), false},
        // Characters, not bytes: 63 Chinese characters are 189 bytes and still too short.
        {"63 multi-byte characters", repeat("中", 63), repeat("中", 63), false},
        {"64 multi-byte characters", repeat("中", 64), repeat("中", 64), true},
        {"400 multi-byte characters decide", repeat("中", 400) + "a", repeat("中", 400) + "b", true},
        {"multi-byte difference at 399", repeat("中", 398) + "文" + "a", repeat("中", 399) + "a", false},
        {"malformed bytes count one each", repeat("\xff", 64), repeat("\xff", 64), true},
        {"malformed bytes are compared", repeat("\xff", 64), repeat("\xfe", 64), false},
        {"empty texts", "", "", false},
    };
    for (auto const& c : cases) EXPECT_EQ(repeats_opening(c.previous, c.current), c.expected) << c.name;
}

TEST(LastRoundUsage, ReadsOnlyTheLatestAssistantMessage) {
    // Builds an assistant message whose meta, when usage is given, carries the three usage
    // figures.
    auto assistant = [](std::optional<ContextUsage> usage) {
        Message m = message::assistant_with_tool_calls("a", {});
        if (usage) {
            m.meta = MessageMeta{};
            m.meta->ctx_window = usage->ctx_window;
            m.meta->used_tokens = usage->used_tokens;
            m.meta->utilization = usage->utilization;
        }
        return m;
    };
    ContextUsage const older{100, 10, 0.1f};
    ContextUsage const latest{200'000, 50'000, 0.25f};

    struct Case {
        char const* name;
        std::vector<Message> conversation;
        ContextUsage expected;
    };
    // The search stops at the latest assistant message. In the last case the result is zeros even
    // though an older assistant message has meta.
    Case const cases[] = {
        {"empty conversation", {}, {}},
        {"no assistant message", {message::user_message("u")}, {}},
        {"latest assistant's meta", {assistant(older), message::user_message("u"), assistant(latest)}, latest},
        {"later tool and user messages are skipped",
         {assistant(latest), message::tool_result_message("c", "out", false), message::user_message("u")},
         latest},
        {"latest without meta hides older ones", {assistant(older), assistant(std::nullopt)}, {}},
    };
    for (auto const& c : cases) EXPECT_EQ(last_round_usage(c.conversation), c.expected) << c.name;
}

} // namespace
} // namespace nimbrell::engine
