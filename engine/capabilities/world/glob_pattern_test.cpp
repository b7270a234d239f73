/*
 * Checks GlobPattern in two tables. The first pairs patterns with paths and says whether the whole
 * path matches, covering wildcards within a name, "**" as a whole name, classes, backslash,
 * alternatives and names that are not UTF-8. The second lists patterns that must fail and the
 * exact reason each one gives, then checks text() on a pattern that compiles.
 */
#include "engine/capabilities/world/glob_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nimbrell::world {
namespace {

// Rows are grouped by feature. Each path is relative to the search base, with "/" between names,
// and must match whole, not in part.
TEST(GlobPattern, Matching) {
    struct Case {
        char const* pattern;
        char const* path;
        bool matches;
    };
    Case const cases[] = {
        // Wildcards within a name.
        {"a", "a", true},
        {"a*b", "a_b", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "a___b___c", true},
        {"abc*abc*abc", "abcabcabcabcabcabcabc", true},
        {"a*a*a*a*a*a*a*a*a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
        {"a*b[xyz]c*d", "abxcdbxcddd", true},
        {"*.rs", ".rs", true},
        {"\xE2\x98\x83", "\xE2\x98\x83", true},
        {"*.TS", "a.ts", false},
        // "*", "?" and classes never cross "/".
        {"*.ts", "a.ts", true},
        {"*.ts", "d/a.ts", false},
        {"*hello.txt", "some/path/to/hello.txt", false},
        {"?", "/", false},
        {"a?b", "a/b", false},
        {"a[!x]b", "a/b", false},
        {"a[/]b", "a/b", false},
        {"a[.-0]b", "a/b", false},
        {"a**b", "axxb", true},
        {"a**b", "a/x/b", false},
        {"some/*/needle.txt", "some/one/needle.txt", true},
        // "**" as a whole name.
        {"src/**/*.ts", "src/a/b.ts", true},
        {"src/**/*.ts", "src/b.ts", true},
        {"src/**/*.ts", "lib/src/b.ts", false},
        {"**/*.ts", "d/e/a.ts", true},
        {"**/*.ts", "a.ts", true},
        {"some/**/needle.txt", "some/needle.txt", true},
        {"some/**/needle.txt", "some/one/two/needle.txt", true},
        {"some/**/**/needle.txt", "some/needle.txt", true},
        {"**", "abcde", true},
        {"**", "", true},
        {"**", "x/.asdf", true},
        {"**/test", "one/two/test", true},
        {"**/test", "test", true},
        {"**/test", "atest", false},
        {"/**/test", "/test", true},
        {"**/.*", "abc/.abc", true},
        {"**/foo/bar", "foo/bar", true},
        {"test/**", "test/one/two", true},
        {"test/**", "test", false},
        {"a/**/**", "a/b/c", true},
        // Classes.
        {"a[0-9]b", "a0b", true},
        {"a[!0-9]b", "a_b", true},
        {"a[^0-9]b", "a5b", false},
        {"[a-z123]", "1", true},
        {"[abc-]", "-", true},
        {"[-a-c]", "b", true},
        {"[]]", "]", true},
        {"[*]", "*", true},
        {"_[[]_[]]_[?]_[*]_!_", "_[_]_?_*_!_", true},
        {"[\xC3\xA9]", "\xC3\xA9", true},
        {"[a-z]", "\xC3\xA9", false},
        {"?.txt", "\xC3\xA9.txt", true}, // one character, not one byte
        // Backslash is an ordinary character.
        {"a\\b", "a\\b", true},
        {"\\*", "\\anything", true},
        {"\\*", "*", false},
        // Alternatives.
        {"{a,b}", "a", true},
        {"{a,b}", "b", true},
        {"{a,b}", "c", false},
        {"{**/src/**,foo}", "abc/src/bar", true},
        {"{**/src/**,foo}", "foo", true},
        {"{[}],foo}", "}", true},
        {"{foo}", "foo", true},
        {"{}", "", true},
        {"{,}", "", true},
        {"{*.foo,*.bar,*.wat}", "test.wat", true},
        {"foo{,.txt}", "foo.txt", true},
        {"foo{,.txt}", "foo", false}, // empty alternatives are dropped
        {"src/**/*.{ts,tsx}", "src/x/y.tsx", true},
        {"{a,{b,c}d}", "cd", true},
        {"{a,{b,c}d}", "c", false},
        {"a,b", "a,b", true},
        {"a}b", "a}b", true},
        // Names that are not UTF-8 match as U+FFFD.
        {"*.txt", "bad\xFF.txt", true},
        {"bad?.txt", "bad\xFF.txt", true},
    };
    // Each pattern must compile first. glob.error() in the message is evaluated only when the
    // assertion fails, so it is never read from a successful result.
    for (Case const& c : cases) {
        auto const glob = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error();
        // The message names both pattern and path, since many rows share one pattern and only the
        // pair tells which case failed.
        EXPECT_EQ(glob->matches(c.path), c.matches) << "pattern " << c.pattern << " path " << c.path;
    }
}

TEST(GlobPattern, Errors) {
    struct Case {
        std::string pattern;
        std::string error;
    };
    // Messages are compared word for word, so rewording an error in GlobPattern::compile means
    // updating these strings.
    std::string const unclosed_class = "unclosed character class; missing ']'";
    std::string const unclosed_group = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    // "[]" and "[!]" count as unclosed because a "]" first in a class is a member. "[z--]" is a
    // range from z down to "-". "{a,{b}" closes only its inner group.
    Case const cases[] = {
        {"[", unclosed_class},
        {"[]", unclosed_class},
        {"[!", unclosed_class},
        {"[!]", unclosed_class},
        {"src/[ab", unclosed_class},
        {"[z-a]", "invalid range; 'z' > 'a'"},
        {"[z--]", "invalid range; 'z' > '-'"},
        {"{a,b", unclosed_group},
        {"{a,{b}", unclosed_group},
        {std::string(100, '{'), "alternate groups are nested too deeply"},
    };
    // ASSERT_FALSE stops the test before error() is read, so error() is only called on a failed
    // result.
    for (Case const& c : cases) {
        auto const glob = GlobPattern::compile(c.pattern);
        ASSERT_FALSE(glob.has_value()) << c.pattern;
        EXPECT_EQ(glob.error(), c.error) << c.pattern;
    }
    // text() keeps the pattern as written rather than any form derived from it.
    EXPECT_EQ(GlobPattern::compile("**/*.rs")->text(), "**/*.rs");
}

} // namespace
} // namespace nimbrell::world
