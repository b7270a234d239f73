#include "engine/capabilities/tools/edit/mismatch_hint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrell::edit {
namespace {

constexpr std::string_view kPlain = "Re-read the file and copy the exact current text (including whitespace).";

TEST(MismatchHint, ExcerptAroundTheClosestLine) {
    // 500 short lines, the closest at line 120, a three-line fragment: lines 118 to 125.
    std::string text;
    for (std::size_t i = 1; i <= 500; ++i)
        text += (i == 120 ? std::string("\tSpecial_Handler(alpha, beta);") : "entry_" + std::to_string(i)) + "\n";
    EXPECT_EQ(mismatch_hint(text, "\n  special_handler(alpha, gamma);\nfoo\nbar"),
              "The closest current line starts at line 120: \"Special_Handler(alpha, beta);\". The file's CURRENT "
              "text for lines 118-125 follows verbatim — build old_string from it rather than from memory:\n"
              "--- current lines 118-125 ---\n"
              "entry_118\nentry_119\n\tSpecial_Handler(alpha, beta);\nentry_121\nentry_122\nentry_123\nentry_124\n"
              "entry_125\n"
              "--- end current lines ---");
}

TEST(MismatchHint, ExcerptClippedAtTheFileStartAndEnd) {
    EXPECT_EQ(mismatch_hint("first_line\r\nsecond\r\n", "first_lime"),
              "The closest current line starts at line 1: \"first_line\". The file's CURRENT text for lines 1-2 "
              "follows verbatim — build old_string from it rather than from memory:\n"
              "--- current lines 1-2 ---\nfirst_line\nsecond\n--- end current lines ---");
}

TEST(MismatchHint, PlainHint) {
    EXPECT_EQ(mismatch_hint("abcdef\n", "abc"), kPlain);      // fewer than 4 characters
    EXPECT_EQ(mismatch_hint("abcdef\n", "  \n\t\n"), kPlain); // nothing but blank lines
    EXPECT_EQ(mismatch_hint("abcdef\n", "abcxyz"), kPlain);   // 3 characters agree: not enough
    EXPECT_EQ(mismatch_hint("", "something"), kPlain);        // no line to compare
    EXPECT_EQ(mismatch_hint("\n   \n", "something"), kPlain); // only blank lines

    // Only the first 20,000 lines are compared.
    std::string far;
    for (int i = 0; i < 20'000; ++i) far += "x\n";
    far += "target_line\n";
    EXPECT_EQ(mismatch_hint(far, "target_line_v2"), kPlain);
}

TEST(MismatchHint, TheFirstOfEquallyCloseLinesWins) {
    std::string const hint = mismatch_hint("abcd_one\nabcd_two\nabcde_three\nabcde_four\n", "ABCDE_x");
    EXPECT_TRUE(hint.starts_with("The closest current line starts at line 3: \"abcde_three\".")) << hint;
}

TEST(MismatchHint, LongLines) {
    // A closest line of 2,000 characters or more is named, not shown.
    std::string const long_line = "needle_text" + std::string(1989, 'y');
    EXPECT_EQ(mismatch_hint("a\n" + long_line + "\nb\n", "needle_text_more"),
              "The closest current line starts at line 2: \"needle_text" + std::string(149, 'y') +
                  "\". Re-read the surrounding block and retry with its exact current text.");

    // Long neighbours shrink the excerpt from the end, then from the start: lines of 700 characters
    // (701 with their line break), the closest at line 11.
    std::string text;
    for (int i = 1; i <= 20; ++i) {
        std::string line = i == 11 ? "needle_text" : "line" + std::to_string(i);
        line.resize(700, 'x');
        text += line + "\n";
    }
    std::string const hint = mismatch_hint(text, "needle_text_more");
    EXPECT_NE(hint.find("for lines 10-11 follows"), std::string::npos) << hint;
    EXPECT_NE(hint.find("--- current lines 10-11 ---\nline10"), std::string::npos) << hint;
}

TEST(MismatchHint, QuotedLiteral) {
    EXPECT_EQ(quoted_literal("plain 中文"), "\"plain 中文\"");
    EXPECT_EQ(quoted_literal("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
    EXPECT_EQ(quoted_literal(std::string_view("\0x", 2)), "\"\\0x\"");
    EXPECT_EQ(quoted_literal("\x1b[0m"), "\"\\u{1b}[0m\"");
    EXPECT_EQ(quoted_literal("a\xC2\xA0"
                             "b\xE2\x80\x8B"
                             "c"),
              "\"a\\u{a0}b\\u{200b}c\""); // NBSP, ZWSP
    EXPECT_EQ(quoted_literal("\xE3\x80\x80"), "\"\\u{3000}\"");
    EXPECT_EQ(quoted_literal("\xff"), "\"\\u{fffd}\"");

    // The closest line is quoted after trimming, cut to 160 characters.
    std::string const hint = mismatch_hint("  \"quoted\"\tvalue  \n", "\"quoted\" value");
    EXPECT_TRUE(hint.starts_with("The closest current line starts at line 1: \"\\\"quoted\\\"\\tvalue\".")) << hint;
}

TEST(MismatchHint, FullLowerCasing) {
    // "İ" lower-cases to "i" and a combining dot: the needle and the line agree on both.
    std::string const hint = mismatch_hint("\xC4\xB0stanbul_city\n", "i\xCC\x87stanbul_town");
    EXPECT_TRUE(hint.starts_with("The closest current line starts at line 1:")) << hint;
}

} // namespace
} // namespace nimbrell::edit
