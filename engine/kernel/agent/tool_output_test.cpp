/*
 * Table tests for the output cap and the one-line summary, checking the exact resulting text and
 * that every capped result is still valid UTF-8.
 */
#include "engine/kernel/agent/tool_output.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

namespace nimbrell {
namespace {

TEST(CapToolOutputTest, KeepsHeadAndTailAroundAMarker) {
    struct Case {
        char const* name;
        std::string output;
        std::uint64_t cap;
        std::string expected;
    };
    // 100000 bytes in two single-letter runs, so the default cap of 65536 cuts it and each kept
    // end shows which half it came from.
    std::string const big = std::string(50'000, 'h') + std::string(50'000, 't');
    std::string letters;
    for (int i = 0; i < 12; ++i) letters += "é"; // two bytes each
    // Built step by step: g++ 12 warns falsely (array-bounds) about the same text as one expression here.
    std::string by_default(32768, 'h');
    // 65536 bytes kept out of 100000 leaves 34464 elided.
    by_default += "\n…[truncated: 34464 of 100000 bytes elided by kernel cap]…\n";
    by_default.append(32768, 't');
    Case const cases[] = {
        {"no cap", big, 0, big},
        {"within the cap", "short", 5, "short"},
        {"default cap", big, 65536, by_default},
        {"cuts move to character boundaries", letters, 10,
         "éé\n…[truncated: 16 of 24 bytes elided by kernel cap]…\néé"},
        {"a cap of one keeps only the marker", "abc", 1, "\n…[truncated: 3 of 3 bytes elided by kernel cap]…\n"},
    };
    for (auto const& c : cases) {
        ToolResult result{"id", c.output, {}, false};
        engine::cap_tool_output(result, c.cap);
        EXPECT_EQ(result.output, c.expected) << c.name;
        // A cut that split a multi-byte character would fail this check.
        EXPECT_TRUE(korvane::text::is_valid_utf8(result.output)) << c.name;
    }
}

TEST(SummarizeToolOutputTest, DescribesAResultInOneLine) {
    struct Case {
        std::string output;
        bool success;
        std::string expected;
    };
    // 100 single-byte characters, cut to the 80-character limit.
    std::string const long_line(100, 'x');
    std::string wide;
    // 90 three-byte characters, of which the summary keeps 80. This shows the cut counts
    // characters rather than bytes.
    for (int i = 0; i < 90; ++i) wide += "好";
    std::string wide80;
    for (int i = 0; i < 80; ++i) wide80 += "好";
    Case const cases[] = {
        {"a\nb\n", true, "[grep ok: 2 lines, first: a]"},
        {"", false, "[grep FAILED: 0 lines, first: (empty)]"},
        {"[elapsed: 3s]\nhello", true, "[grep ok: 2 lines, first: hello]"},
        {"[elapsed: 3s]", true, "[grep ok: 1 lines, first: [elapsed: 3s]]"},
        {"one\r\ntwo\r\n", true, "[grep ok: 2 lines, first: one]"},
        {"\n\n", true, "[grep ok: 2 lines, first: ]"},
        {long_line, true, "[grep ok: 1 lines, first: " + std::string(80, 'x') + "]"},
        {wide, true, "[grep ok: 1 lines, first: " + wide80 + "]"},
    };
    // Every case uses the tool name "grep", so the expected texts differ only in the outcome, the
    // count and the first line.
    for (auto const& c : cases) EXPECT_EQ(engine::summarize_tool_output("grep", c.output, c.success), c.expected);
}

} // namespace
} // namespace nimbrell
