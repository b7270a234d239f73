/*
 * Tests for the edit fallbacks. fuzzy_whitespace_replace matches the fragment's lines after
 * trimming and re-indents the replacement to the file. whitespace_insensitive_replace also ignores
 * blanks inside lines. anchored_block_replace accepts one differing middle line between matching
 * first and last lines. No value means the fallback declined.
 */
#include "engine/capabilities/tools/edit/fallback_match.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::edit {
namespace {

using MatchLines = std::vector<std::string>;

constexpr std::string_view kProgram = "def main():\n"
                                      "    if ready:\n"
                                      "        run()\n"
                                      "        done()\n"
                                      "    return 0\n";

TEST(FallbackMatch, FuzzyPlacesTheBlockAtTheFileIndentation) {
    // The model quoted the block without its indentation and wrote the new lines with its own.
    auto const result = fuzzy_whitespace_replace(kProgram, "if ready:\n    run()\n    done()  ",
                                                 "if ready:\n    start()\n   \n    done()  ", false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->count, 1U);
    EXPECT_EQ(result->text, "def main():\n"
                            "    if ready:\n"
                            "        start()\n"
                            "\n"
                            "        done()\n"
                            "    return 0\n");
}

TEST(FallbackMatch, FuzzyNeedsTenBytesAndOneMatchUnlessAll) {
    // Trimmed, "x = 1 " is 5 bytes, under the ten needed; "call_it();" below is exactly ten and
    // passes.
    EXPECT_FALSE(fuzzy_whitespace_replace("  x = 1\n", "x = 1 ", "x = 2", false)); // 5 bytes
    // A fragment of blank lines only has nothing to match.
    EXPECT_FALSE(fuzzy_whitespace_replace("a\n", "  \n\t\n", "b", false));

    std::string_view const twice = "  call_it();\nother\n\tcall_it();\n";
    // Two matches without the all flag give no result; with it, each match keeps its own
    // indentation, two spaces and a tab.
    EXPECT_FALSE(fuzzy_whitespace_replace(twice, "call_it();  ", "x();", false));
    auto const all = fuzzy_whitespace_replace(twice, "call_it();  ", "renamed();", true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->count, 2U);
    EXPECT_EQ(all->text, "  renamed();\nother\n\trenamed();\n");

    // A fragment with more lines than the file cannot match.
    EXPECT_FALSE(fuzzy_whitespace_replace("short\n", "first_line\nsecond_line", "x", false));
}

TEST(FallbackMatch, WhitespaceInsensitiveIgnoresBlanksInsideLines) {
    std::string_view const text = "{\n    total = first + second;\n}\n";
    // The fuzzy form still compares blanks inside a line and fails; the insensitive form succeeds
    // and keeps the line's four-space indentation.
    EXPECT_FALSE(fuzzy_whitespace_replace(text, "total=first+second;", "total = first;", false));
    auto const result = whitespace_insensitive_replace(text, "total=first+second;", "total = first;", false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->count, 1U);
    EXPECT_EQ(result->text, "{\n    total = first;\n}\n");
}

TEST(FallbackMatch, LinesAreRebuilt) {
    // A file that uses "\r\n" anywhere comes back with "\r\n" everywhere.
    auto const mixed =
        fuzzy_whitespace_replace("first_line\r\n second_line_here\nthird\n", "second_line_here", "SECOND", false);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->text, "first_line\r\n SECOND\r\nthird\r\n");

    // No final line feed is added, none is lost, and a trailing empty line stays.
    auto const bare = fuzzy_whitespace_replace("a\n  the_line_x", "the_line_x ", "new", false);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->text, "a\n  new");
    auto const trailing = fuzzy_whitespace_replace("  the_line_x\n\n", "the_line_x ", "new", false);
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->text, "  new\n\n");

    // An empty replacement removes the matched lines.
    auto const removed = fuzzy_whitespace_replace("keep\n  remove_this_line\nkeep2\n", "remove_this_line", "", false);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "keep\nkeep2\n");
}

TEST(FallbackMatch, AnchoredBlockAllowsOneDifferingMiddleLine) {
    std::string_view const text = "start_block();\n  alpha();\n  beta();\nend_block();\n";
    std::string_view const old_string = "start_block();\n  alpha_typo();\n  beta();\nend_block();";
    EXPECT_FALSE(fuzzy_whitespace_replace(text, old_string, "x", false));
    EXPECT_FALSE(whitespace_insensitive_replace(text, old_string, "x", false));
    // Only the "alpha" line differs, so the four-line block is replaced and the file's final line
    // feed is kept.
    EXPECT_EQ(anchored_block_replace(text, old_string, "start_block();\n  gamma();\nend_block();"),
              "start_block();\n  gamma();\nend_block();\n");

    // Two differing lines, too few lines, short anchors, or two candidate blocks: no result.
    EXPECT_FALSE(anchored_block_replace(text, "start_block();\n  a();\n  b();\nend_block();", "x"));
    // Two lines leave no middle line.
    EXPECT_FALSE(anchored_block_replace(text, "start_block();\nend_block();", "x"));
    // The anchors "if {" and "}" are too short to count.
    EXPECT_FALSE(anchored_block_replace("if {\n  a();\n}\n", "if {\n  b();\n}", "x"));
    std::string const twice = std::string(text) + std::string(text);
    // The same block twice gives two candidates.
    EXPECT_FALSE(anchored_block_replace(twice, old_string, "x"));
}

TEST(FallbackMatch, ReindentKeepsRelativeDepth) {
    std::vector<std::string_view> const lines = {"        x", "            y  ", "    z", "w", " \t "};
    // The first non-blank line's eight spaces become the anchor's indentation and y keeps its four
    // extra. z is four short, so four characters of the anchor's indentation go: none remain of
    // two tabs, one of five. w clamps to none, and the blank line becomes empty.
    EXPECT_EQ(reindent_block(lines, "\t\tanchor"), (MatchLines{"\t\tx", "\t\t    y", "z", "w", ""}));
    EXPECT_EQ(reindent_block(lines, "\t\t\t\t\tanchor"),
              (MatchLines{"\t\t\t\t\tx", "\t\t\t\t\t    y", "\tz", "w", ""}));
    // A blank first line is not the reference, so "  a" gets four spaces and "b", two short, gets
    // two.
    EXPECT_EQ(reindent_block({"\n", "  a", "b"}, "    anchor"), (MatchLines{"", "    a", "  b"}));
    // A non-ASCII leading sequence in the anchor counts as its indentation and is copied as it
    // stands.
    EXPECT_EQ(reindent_block({"a"}, "\xE3\x80\x80"
                                    "anchor"),
              (MatchLines{"\xE3\x80\x80"
                          "a"}));
    EXPECT_EQ(reindent_block({}, "  anchor"), MatchLines{});
}

} // namespace
} // namespace nimbrell::edit
