/*
 * Checks the Unicode rewriting of Perl classes in three ways. The first runs each pattern through
 * LineMatcher::compile and compares the lines it matches with the lines the rg program reports for
 * the same text. The second compares the rewritten text of chosen patterns with exact expected
 * strings. The third checks the error text of a broken pattern.
 */
#include "engine/capabilities/world/unicode_classes.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

#include "engine/capabilities/world/line_matcher.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

// The numbers of the lines of `lines` that ripgrep finds `pattern` in.
std::set<std::size_t> rg_matches(std::string const& pattern, std::vector<std::string> const& lines,
                                 std::filesystem::path const& cwd) {
    // Each line gets its own newline, so the empty entry still counts as a line and rg's numbering
    // stays aligned with the vector.
    std::string input;
    for (std::string const& line : lines) input += line + "\n";
    test_util::ProgramOutput const out = test_util::run_program(
        {"rg", "--no-config", "--line-number", "--no-filename", "-e", pattern, "-"}, cwd, {}, input);
    // rg exits with 0 when something matched and 1 when nothing did; any other code means rg
    // rejected the pattern.
    EXPECT_TRUE(out.exit_code == 0 || out.exit_code == 1) << pattern;
    std::set<std::size_t> found;
    std::size_t start = 0;
    while (start < out.out.size()) {
        std::size_t const end = out.out.find('\n', start);
        // Each output line reads "N:text", so the number is the text before the first colon; for
        // example "3:٣٤٥" gives 3.
        found.insert(std::stoul(out.out.substr(start, out.out.find(':', start) - start)));
        // A last line with no newline ends the loop instead of searching past the end.
        start = end == std::string::npos ? out.out.size() : end + 1;
    }
    return found;
}

std::set<std::size_t> our_matches(std::string const& pattern, std::vector<std::string> const& lines) {
    auto matcher = LineMatcher::compile(pattern, {});
    // The compile error is read only when there is one; a successful compile has no error to
    // print.
    EXPECT_TRUE(matcher.has_value()) << pattern << ": " << (matcher ? "" : matcher.error());
    std::set<std::size_t> found;
    if (!matcher) return found;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (RE2::PartialMatch(lines[i], matcher->program())) found.insert(i + 1);
    return found;
}

TEST(UnicodeClassesTest, PerlClassesMatchAsRipgrepDoes) {
    std::vector<std::string> const lines = {
        "straße",
        "plain_ascii_42",
        "٣٤٥",
        "日本語",
        "naïve café",
        "tab\there",
        "nbsp\u00a0here",
        "ideo\u3000space",
        "x-y",
        "Ⅻ",
        "e\u0301",
        "--",
        "",
        "a_b",
        "Ελληνικά",
        "1.5",
        "\u2003em",
        "ß",
        "foo bar",
    };
    // The patterns test the classes both outside and inside brackets, with negation, with a
    // literal "]" and with POSIX classes, next to escaped backslashes and property forms that must
    // stay unchanged.
    std::vector<std::string> const patterns = {
        R"(^\w+$)",     R"(^\W+$)",    R"(\d)",       R"(^\D+$)",          R"(\s)",      R"(^\S+$)",
        R"([\w-]+$)",   R"(^[^\w]+$)", R"(^[\d.]+$)", R"(^[\s\w]+$)",      R"(\w\s\w)",  R"(^\pL+$)",
        R"(\p{Greek})", R"(\\w)",      R"([\]\w]+)",  R"([[:alpha:]\d]+)", R"(^\w*\d$)",
    };
    korvane::testing::TempDir dir;
    for (std::string const& pattern : patterns)
        EXPECT_EQ(our_matches(pattern, lines), rg_matches(pattern, lines, dir.path())) << pattern;
}

TEST(UnicodeClassesTest, OnlyPerlClassesAreRewritten) {
    struct Case {
        std::string pattern;
        std::string expected;
    };
    // The expansion `\w` is expected to take, reused below for `\W` and negated brackets.
    std::string const w = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";
    // `\Qa\w` without `\E` quotes to the end, so it stays unchanged. In `[]\d]` the first `]` is
    // literal, so `\d` is still inside the class. An unclosed `[\d` and a lone backslash pass
    // through for the compiler to reject.
    Case const cases[] = {
        {R"(\d+)", R"(\p{Nd}+)"},
        {R"(\w)", "[" + w + "]"},
        {R"(\W)", "[^" + w + "]"},
        {R"([^\w.])", "[^" + w + ".]"},
        // Escapes, quotes and property forms stay as written.
        {R"(\\w\.\pL\p{Greek}\x{64})", R"(\\w\.\pL\p{Greek}\x{64})"},
        {R"(\Qa\wb\E\d)", R"(\Qa\wb\E\p{Nd})"},
        {R"(\Qa\w)", R"(\Qa\w)"},
        // A complement inside brackets and the word boundary keep RE2's ASCII reading.
        {R"([\W\d])", R"([\W\p{Nd}])"},
        {R"(\bx\B)", R"(\bx\B)"},
        {R"([]\d])", R"([]\p{Nd}])"},
        {R"([[:digit:]]\d)", R"([[:digit:]]\p{Nd})"},
        {"[\\d", "[\\p{Nd}"},
        {"\\", "\\"},
    };
    for (Case const& c : cases) EXPECT_EQ(unicode_perl_classes(c.pattern), c.expected) << c.pattern;
}

TEST(UnicodeClassesTest, ErrorsNameThePatternAsWritten) {
    // The message must quote the unclosed "[" as written, with no trace of the long class that
    // `\w` became.
    auto const broken = LineMatcher::compile(R"(\w[)", {});
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "missing ]: [");
}

} // namespace
} // namespace nimbrell::world
