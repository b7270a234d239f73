/*
 * Pins down, with fixed inputs and expected views, how command_segments cuts and counts text and
 * how command_words splits words, skips wrapper words and takes base names.
 */
#include "desktop/forms/command_segments.hpp"
#include "desktop/forms/command_words.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using ::testing::ElementsAre;

TEST(CommandSegments, CutsAtEachSeparatorLevelIgnoringQuotes) {
    EXPECT_THAT(command_segments::segments("cd app && npm test | tee log; rm -rf dist"),
                ElementsAre("cd app ", " npm test ", " tee log", " rm -rf dist"));
    // The ";" inside single quotes still cuts, so a guard sees the quoted "rm -rf ~" as a segment
    // of its own.
    EXPECT_THAT(command_segments::segments("echo 'a; rm -rf ~'"), ElementsAre("echo 'a", " rm -rf ~'"));
    // A line feed cuts like ";", while the lone "&" in "d&e" stays inside the last segment.
    EXPECT_THAT(command_segments::segments("a\nb||c|d&e"), ElementsAre("a", "b", "c", "d&e"));
    // Empty pieces are kept; "|||" is "||" then "|".
    EXPECT_THAT(command_segments::segments(";a;;"), ElementsAre("", "a", "", ""));
    EXPECT_THAT(command_segments::segments("a|||b"), ElementsAre("a", "", "b"));
    // Tab and the ideographic space U+3000 are trimmed, and the empty segment between the two ";"
    // is dropped.
    EXPECT_THAT(command_segments::trimmed(" a ;\t;  b\u3000"), ElementsAre("a", "b"));
}

TEST(CommandSegments, CountsNonEmptySegments) {
    struct Case {
        char const* command;
        std::size_t count;
    };
    // "; ;" gives three segments that trim to nothing, so its count is 0; "a & b" is one segment
    // because a lone "&" never cuts.
    for (Case const& c : std::vector<Case>{{"a || b | c && d", 4}, {"; ;", 0}, {"", 0}, {"ls", 1}, {"a & b", 1}})
        EXPECT_EQ(command_segments::count(c.command), c.count) << c.command;
}

TEST(CommandSegments, AnyStopsAtTheFirstPassingSegment) {
    std::vector<std::string> seen;
    bool const found = command_segments::any("a; b; c", [&](std::string_view s) {
        seen.emplace_back(s);
        return s == " b";
    });
    EXPECT_TRUE(found);
    // " c" is never passed to the test: any returned at " b", the second segment, which keeps its
    // leading blank.
    EXPECT_THAT(seen, ElementsAre("a", " b"));
    EXPECT_FALSE(command_segments::any("a; b", [](std::string_view) { return false; }));
}

TEST(CommandWords, SplitsAtUnicodeWhiteSpace) {
    // Tab, no-break space U+00A0 and U+3000 all separate words, and runs of them or blanks at the
    // edges give no empty words.
    EXPECT_THAT(command_words::split_words(" rm\t-rf\u00a0x\u3000y  "), ElementsAre("rm", "-rf", "x", "y"));
    // Zero-width space is no white space; an invalid byte is a character of its own.
    EXPECT_THAT(command_words::split_words("a\u200bb \xff"), ElementsAre("a\u200bb", "\xff"));
}

TEST(CommandWords, SkipsWrapperWords) {
    struct Case {
        char const* command;
        char const* program; // "" when nothing is left
    };
    // "--kill-after 2" is skipped as an option with its value, and then "10" is skipped as a
    // duration. "npm run" and "bash script.sh" stay, because only exec/dlx and -c make those
    // wrappers. Eight sudo words are all skipped, but a ninth is left as the program.
    std::vector<Case> const cases{
        {"sudo rm x", "rm"},
        {"FOO=1 BAR=2 rm x", "rm"},
        {"PATH=/usr/bin:/bin rm x", "rm"},
        {"env -i A=1 rm x", "rm"},
        {"timeout -s KILL 5s rm x", "rm"},
        {"timeout --kill-after 2 10 rm x", "rm"},
        {"timeout 1.5m rm x", "rm"},
        {"npx rimraf x", "rimraf"},
        {"pnpm dlx rimraf x", "rimraf"},
        {"npm run clean", "npm"},
        {"bash -c rm", "rm"},
        {"bash script.sh", "bash"},
        {"/usr/bin/sudo \"nohup\" command exec time rm", "rm"},
        {"sudo sudo sudo sudo sudo sudo sudo sudo rm", "rm"},
        {"sudo sudo sudo sudo sudo sudo sudo sudo sudo rm", "sudo"},
        {"sudo", ""},
        {"", ""},
    };
    for (Case const& c : cases) {
        std::vector<std::string_view> const words = command_words::split_words(c.command);
        auto const rest = command_words::skip_wrapper_words(words);
        EXPECT_EQ(rest.empty() ? std::string_view() : rest.front(), c.program) << c.command;
    }
}

TEST(CommandWords, ProgramBasenameDropsQuotesAndFolders) {
    // Quotes of both kinds are stripped before the cut, and case is kept.
    EXPECT_EQ(command_words::program_basename("'\"/usr/bin/RM\"'"), "RM");
    EXPECT_EQ(command_words::program_basename("C:\\Tools\\del.exe"), "del.exe");
    // Nothing follows a trailing separator, so the name is empty.
    EXPECT_EQ(command_words::program_basename("dir/"), "");
}

} // namespace
} // namespace korvane
