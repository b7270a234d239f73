/*
 * Checks the edit text helpers against small literal inputs: how lines are split and limited, that
 * fragment matches never overlap, how line endings are rewritten around lone carriage returns, and
 * that indentation is counted in characters rather than bytes.
 */
#include "engine/capabilities/tools/edit/edit_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::edit {
namespace {

using Lines = std::vector<std::string_view>;

TEST(EditText, SplitLines) {
    struct Case {
        std::string_view text;
        Lines lines;
    };
    Case const cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\nc\r", {"a\rb", "c\r"}}, // a lone carriage return belongs to its line
        {"a\r\r\nb", {"a\r", "b"}},
    };
    for (Case const& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    // With a limit of 2, the third line is never produced.
    EXPECT_EQ(split_lines("a\nb\nc\n", 2), (Lines{"a", "b"}));
}

TEST(EditText, OccurrencesDoNotOverlap) {
    EXPECT_EQ(count_occurrences("aaa", "aa"), 1U);
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2U);
    EXPECT_EQ(count_occurrences("abc", ""), 0U);
    EXPECT_EQ(count_occurrences("", "a"), 0U);
    // Only one replacement fits in "aaa": after the hit at 0 the search resumes at 2, so the last
    // "a" stays.
    EXPECT_EQ(replace_occurrences("aaa", "aa", "b", false), "ba");
    EXPECT_EQ(replace_occurrences("foo bar foo", "foo", "x", false), "x bar foo");
    EXPECT_EQ(replace_occurrences("foo bar foo", "foo", "x", true), "x bar x");
    // The "oo" written for each "o" is not searched again, so two input characters give exactly
    // two replacements.
    EXPECT_EQ(replace_occurrences("foo", "o", "oo", true), "foooo");
    EXPECT_EQ(replace_occurrences("foo", "z", "y", true), "foo");
}

TEST(EditText, ConvertLineEndings) {
    EXPECT_EQ(convert_line_endings("a\r\nb\nc", "\n"), "a\nb\nc");
    EXPECT_EQ(convert_line_endings("a\r\nb\nc", "\r\n"), "a\r\nb\r\nc");
    // The first carriage return of "\r\r\n" is lone and kept, so the result still holds "\r\n"
    // even when plain line feeds are asked for.
    EXPECT_EQ(convert_line_endings("a\r\r\nb\r", "\n"), "a\r\nb\r");
    EXPECT_EQ(convert_line_endings("a\r\r\nb\r", "\r\n"), "a\r\r\nb\r");
    EXPECT_EQ(convert_line_endings("", "\r\n"), "");
}

TEST(EditText, LeadingWhitespaceCountsCharacters) {
    EXPECT_EQ(leading_whitespace_chars("x"), 0U);
    EXPECT_EQ(leading_whitespace_chars("\t  x"), 3U);
    EXPECT_EQ(leading_whitespace_chars("\xE3\x80\x80\xC2\xA0x"), 2U); // U+3000, U+00A0
    EXPECT_EQ(leading_whitespace_chars("   "), 3U);
}

} // namespace
} // namespace nimbrell::edit
