/*
 * Checks strip_comments against a table of inputs and their exact blanked outputs, then its
 * fallback for invalid UTF-8, then that korvane::json::parse accepts the blanked text and reports
 * an error at the line and column that error has in the file as written.
 */
#include "engine/capabilities/jsonc/jsonc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/reader.hpp"

namespace nimbrell::jsonc {
namespace {

using namespace std::string_literals;

TEST(StripComments, BlanksCommentsByteForByteAndKeepsEverythingElse) {
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    Case const cases[] = {
        {"empty", "", ""},
        {"no comments", R"({"a": [1, 2], "b": null})", R"({"a": [1, 2], "b": null})"},
        {"line comment after an object", R"({"a":1} // trailing)", R"({"a":1}            )"},
        {"line comment keeps its line feed", "1 // x\n2", "1     \n2"},
        {"carriage return belongs to the comment", "{\"a\":1, // c\r\n\"b\":2}",
         "{\"a\":1," + std::string(6, ' ') + "\n\"b\":2}"},
        {"comment markers inside a string", R"({"url": "http://x/*y*/"})", R"({"url": "http://x/*y*/"})"},
        {"escaped quote does not end the string", R"({"a": "say \"hi\" // not a comment"})",
         R"({"a": "say \"hi\" // not a comment"})"},
        {"escaped backslash ends before the quote", R"(["a\\" /* c */, 1])", R"(["a\\"        , 1])"},
        {"block comment over three lines keeps its line feeds", "[1, /* one\ntwo\nthree */ 2]",
         "[1," + std::string(7, ' ') + "\n   \n         2]"},
        {"slash star slash does not close itself", "/*/ x */", "        "},
        {"slash star star slash is a whole comment", "/**/1", "    1"},
        {"block comments do not nest", "/* /* */ 1 */", "         1 */"},
        {"unclosed block comment blanks the rest", "[1] /* open\nto the end", "[1]        \n          "},
        {"lone final slash is copied", "1 /", "1 /"},
        {"slash before anything else is copied", "1 /x", "1 /x"},
        {"unterminated string copies the rest", R"(["abc // still string)", R"(["abc // still string)"},
        {"final backslash in a string is copied", "\"abc\\", "\"abc\\"},
        {"other forms pass through", "{'a': 1, # hash\n \"b\": 2,}", "{'a': 1, # hash\n \"b\": 2,}"},
        {"non-ASCII comment becomes a space per byte", "1 // 中文\n", "1" + std::string(10, ' ') + "\n"},
        {"string directly after a comment", "/*x*/\"//\"", "     \"//\""},
    };
    // Length is checked apart from content so that a failure shows which of the two broke; the
    // case name labels every failure.
    for (auto const& c : cases) {
        std::string const out = strip_comments(c.input);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(out.size(), c.input.size()) << c.name;
    }
}

// Stripped, "\xff // comment" would be "\xff" and eleven spaces, still invalid, so the comment
// comes back with it; in the second input every byte after the "1" ends up a space, six in all.
TEST(StripComments, InvalidUtf8IsReturnedUnchangedUnlessOnlyCommentsHeldIt) {
    // The invalid byte outside a comment survives, so the whole input comes back as it was.
    std::string const outside = "\xff // comment";
    EXPECT_EQ(strip_comments(outside), outside);
    // Inside a comment it is blanked, and the result is valid.
    EXPECT_EQ(strip_comments("1 // \xff\xfe"), "1      ");
}

TEST(StripComments, TheStrictReaderThenAcceptsTheTextAndPointsAtTheFilesOwnPositions) {
    std::string const file = "{\n"
                             "  // the server\n"
                             "  \"command\": \"npx\", /* inline */ \"args\": [\"-y\"]\n"
                             "}\n";
    // The line comment, the inline block comment and their surroundings all become whitespace,
    // which the strict reader skips.
    auto const value = korvane::json::parse(strip_comments(file));
    ASSERT_TRUE(value) << value.error().text();

    // An error after a block comment spanning lines is reported on the file's own line and column.
    std::string const broken = "{\n"
                               "  /* two\n"
                               "     lines */ \"a\": 1,\n"
                               "  \"b\": ?\n"
                               "}\n";
    auto const error = korvane::json::parse(strip_comments(broken));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().line, 4u);
    // The same error with each comment line left empty: the fourth line is identical in both
    // texts, so equal columns show that blanking counted columns as the file does.
    auto const raw = korvane::json::parse("{\n\n\n  \"b\": ?\n}\n"s);
    ASSERT_FALSE(raw);
    EXPECT_EQ(error.error().column, raw.error().column);
}

} // namespace
} // namespace nimbrell::jsonc
