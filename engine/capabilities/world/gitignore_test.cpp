/*
 * Exercises the ignore layer, from the glob matcher to the configuration lookups. wildmatch runs
 * through a table of patterns, texts and expected results, and IgnoreRules through rule texts
 * paired with a path and a folder flag. One test builds a fresh git repository for each case and
 * compares every verdict with what `git check-ignore` reports for the same files. The
 * configuration tests read core.excludesFile out of config text, follow the order in which the
 * global excludes file is looked up, and find the repository exclude file for a plain work tree, a
 * ".git" file and a linked work tree.
 */
#include "engine/capabilities/world/gitignore.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

using test_util::run_program;
using test_util::write_file;

// Cases from git's own wildmatch tests (pathname mode) plus the corners our patterns rely on.
TEST(Wildmatch, FollowsGitPathnameSemantics) {
    // One row: the glob, the whole text it is matched against, and whether wildmatch must accept
    // the text.
    struct Case {
        char const* pattern;
        char const* text;
        bool matches;
    };
    // Stars that do not form a whole component ("foo**bar") stay inside one name, so they fail
    // across "/". Patterns that can never match ("[abc", "[[:nosuch:]]", a trailing "\") just
    // answer false. The last row, many stars against a text with no "b", must be rejected.
    Case const cases[] = {
        {"foo", "foo", true},
        {"foo", "bar", false},
        {"", "", true},
        {"???", "foo", true},
        {"??", "foo", false},
        {"*", "foo", true},
        {"f*", "foo", true},
        {"*f", "foo", false},
        {"*foo*", "foo", true},
        {"*ob*a*r*", "foobar", true},
        {"*ab", "aaaaaaabababab", true},
        {"foo\\*", "foo*", true},
        {"foo\\*bar", "foobar", false},
        {"f\\\\oo", "f\\oo", true},
        {"*[al]?", "ball", true},
        {"[ten]", "ten", false},
        {"**[!te]", "ten", true},
        {"**[!ten]", "ten", false},
        {"t[a-g]n", "ten", true},
        {"t[!a-g]n", "ten", false},
        {"t[!a-g]n", "ton", true},
        {"t[^a-g]n", "ton", true},
        {"a[]]b", "a]b", true},
        {"a[]-]b", "a-b", true},
        {"a[]-]b", "a]b", true},
        {"a[]-]b", "aab", false},
        {"a[]a-]b", "aab", true},
        {"]", "]", true},
        {"foo*bar", "foo/baz/bar", false},
        {"foo**bar", "foo/baz/bar", false},
        {"foo**bar", "foobazbar", true},
        {"foo/**/bar", "foo/baz/bar", true},
        {"foo/**/**/bar", "foo/baz/bar", true},
        {"foo/**/bar", "foo/b/a/z/bar", true},
        {"foo/**/bar", "foo/bar", true},
        {"foo/**/**/bar", "foo/bar", true},
        {"foo?bar", "foo/bar", false},
        {"foo[/]bar", "foo/bar", false},
        {"foo[^a-z]bar", "foo/bar", false},
        {"*/foo", "bar/baz/foo", false},
        {"**/foo", "foo", true},
        {"**/foo", "XXX/foo", true},
        {"**/foo", "bar/baz/foo", true},
        {"**/bar*", "foo/bar/baz", false},
        {"**/bar/*", "deep/foo/bar/baz", true},
        {"**/bar/*", "deep/foo/bar/baz/", false},
        {"**/bar/**", "deep/foo/bar/baz/", true},
        {"**/bar/*", "deep/foo/bar", false},
        {"**/bar/**", "deep/foo/bar/", true},
        {"**/bar**", "foo/bar/baz", false},
        {"*/bar/**", "deep/foo/bar/baz/x", false},
        {"**/bar/**", "deep/foo/bar/baz/x", true},
        {"foo/**", "foo", false},
        {"foo/**", "foo/a/b", true},
        {"*/*/*", "foo/bba/arr", true},
        {"*/*/*", "foo/bb/aa/rr", false},
        {"[[:alpha:]][[:digit:]][[:upper:]]", "a1B", true},
        {"[[:digit:][:upper:][:space:]]", "a", false},
        {"[[:digit:][:upper:][:space:]]", "A", true},
        {"[[:xdigit:]]", "5", true},
        {"[a-c[:digit:]x-z]", "5", true},
        {"[a-c[:digit:]x-z]", "q", false},
        {"[[:nosuch:]]", "a", false},
        {"[abc", "a", false},
        {"foo\\", "foo\\", false},
        {"\xC3\xA9", "\xC3\xA9", true},
        {"?", "\xC3\xA9", false}, // bytes, as git matches them
        {"-*-*-*-*-*-*-12-*-*-*-m-*-*-*", "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", true},
        {"XXX/*/*/*/*/*/*/12/*/*/*/m/*/*/*", "XXX/adobe/courier/bold/o/normal//12/120/75/75/X/70/iso8859/1", false},
        {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", true},
        {"**/*a*b*g*n*t", "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    // The pattern and the text go into the failure message so that a broken row can be found in
    // the table.
    for (Case const& c : cases)
        EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << "pattern " << c.pattern << " text " << c.text;
}

// Each rule text is parsed on its own and asked about one path, given relative to the rules'
// folder.
TEST(IgnoreRules, ApplyGitignoreLineSyntax) {
    struct Case {
        char const* rules;
        char const* path;
        bool is_dir;
        IgnoreMatch expected;
    };
    using enum IgnoreMatch;
    Case const cases[] = {
        {"*.log\n", "a.log", false, Ignore},
        {"*.log\n", "deep/er/a.log", false, Ignore},
        {"/root.txt\n", "root.txt", false, Ignore},
        {"/root.txt\n", "sub/root.txt", false, None},
        {"build/\n", "build", true, Ignore},
        {"build/\n", "build", false, None},
        {"build/\n", "a/build", true, Ignore},
        {"doc/*.txt\n", "doc/a.txt", false, Ignore},
        {"doc/*.txt\n", "doc/x/a.txt", false, None},
        {"doc/*.txt\n", "x/doc/a.txt", false, None},
        {"*.log\n!keep.log\n", "keep.log", false, Whitelist},
        {"*.log\n!keep.log\n", "other.log", false, Ignore},
        {"!a.txt\na.txt\n", "a.txt", false, Ignore},
        {"foo/**\n", "foo/a", false, Ignore},
        {"foo/**\n", "foo", true, None},
        {"**/foo\n", "a/b/foo", false, Ignore},
        {"a/**/b\n", "a/b", false, Ignore},
        {"a/**/b\n", "a/x/y/b", false, Ignore},
        {"# a comment\n", "# a comment", false, None},
        {"\\#hash\n", "#hash", false, Ignore},
        {"\\!bang\n", "!bang", false, Ignore},
        {"trail   \n", "trail", false, Ignore},
        {"trail\\ \n", "trail ", false, Ignore},
        {"trail\\ \n", "trail", false, None},
        {"tab\t\n", "tab\t", false, Ignore}, // git drops spaces only
        {"[abc].txt\n", "b.txt", false, Ignore},
        {"[abc].txt\n", "d.txt", false, None},
        {"Case.txt\n", "case.txt", false, None},
        {"{a,b}.c\n", "a.c", false, None},
        {"{a,b}.c\n", "{a,b}.c", false, Ignore},
        {"x.tmp\r\ny.tmp", "x.tmp", false, Ignore},
        {"x.tmp\r\ny.tmp", "y.tmp", false, Ignore},
        {"\xEF\xBB\xBF"
         "bom.txt\n",
         "bom.txt", false, Ignore},
        {"*\n!*/\n", "a", false, Ignore},
        {"*\n!*/\n", "d", true, Whitelist},
        {"x\n!x/\n", "x", false, Ignore},
        {"x\n!x/\n", "x", true, Whitelist},
        {"pre*\n", "prefix", false, Ignore},
        {"pre*\n", "a/prefix", false, Ignore},
        {"/\n!\n", "x", false, None},
    };
    for (Case const& c : cases) {
        // No problems vector is passed here, so lines that can never match are dropped without a
        // report.
        IgnoreRules const rules = IgnoreRules::parse(c.rules);
        EXPECT_EQ(rules.match(c.path, c.is_dir), c.expected) << "rules \"" << c.rules << "\" path " << c.path;
    }
}

TEST(IgnoreRules, ReportLinesThatCanNeverMatchAndKeepTheRest) {
    std::vector<std::string> problems;
    IgnoreRules const rules = IgnoreRules::parse("[abc\nok.txt\nfoo\\\n[[:nosuch:]]\n", &problems);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], "line 1: unclosed character class; missing ']': [abc");
    EXPECT_EQ(problems[1], "line 3: dangling '\\': foo\\");
    EXPECT_EQ(problems[2], "line 4: unknown character class name: [[:nosuch:]]");
    EXPECT_EQ(rules.match("ok.txt", false), IgnoreMatch::Ignore);
    // A rejected line leaves no match-everything pattern behind, so an unrelated name gets None.
    EXPECT_EQ(rules.match("a", false), IgnoreMatch::None);
}

// The same patterns as git itself reads them: each rule file goes into a fresh repository, the
// paths are created, and `git check-ignore` says which pattern (if any) decides each one.
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
    // Each case is one .gitignore text and the paths created for it.
    struct Case {
        char const* rules;
        std::vector<std::string> paths; // a trailing "/" makes a folder
    };
    Case const cases[] = {
        {"*.log\n!keep.log\n", {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "x.txt"}},
        {"/top.txt\nmid/*.c\n", {"top.txt", "sub/top.txt", "mid/a.c", "mid/deep/a.c", "other/mid/a.c"}},
        {"out/\n", {"out/", "out2/", "sub/out/", "file_out"}},
        {"**/gen/**\n", {"gen/a", "x/gen/b", "x/gen/y/c", "x/genx/d"}},
        {"a/**/z\n", {"a/z", "a/b/z", "a/b/c/z", "b/a/z"}},
        {"[a-c]?.txt\n[!x]*.md\n", {"a1.txt", "d1.txt", "b.txt", "y.md", "x.md"}},
        {"\\#lit\n\\!bang\nsp\\ \n", {"#lit", "!bang", "sp ", "sp"}},
        {"{a,b}.c\n", {"a.c", "{a,b}.c"}},
        {"*.o\n!*/\n", {"x.o", "dir.o/"}},
        {"[[:digit:]]*\n", {"1abc", "abc1"}},
    };
    for (Case const& c : cases) {
        // Every case gets its own temporary folder and repository, so files from one case never
        // affect the next.
        korvane::testing::TempDir dir;
        ASSERT_EQ(run_program({"git", "init", "-q", "."}, dir.path()).exit_code, 0);
        write_file(dir.path(), ".gitignore", c.rules);
        std::string input;
        std::map<std::string, bool> is_dir;
        for (std::string const& p : c.paths) {
            // The trailing slash is stripped before the name is recorded and fed to git, because
            // git prints each path back as it was given and is_dir is looked up by that text.
            bool const folder = p.ends_with('/');
            std::string const name = folder ? p.substr(0, p.size() - 1) : p;
            if (folder)
                std::filesystem::create_directories(dir / name);
            else
                write_file(dir.path(), name, "x");
            is_dir[name] = folder;
            input += name + "\n";
        }
        // --no-index judges paths without regard to the index. -v adds the deciding source, line
        // and pattern. -n also prints paths that no pattern matched. --stdin reads one path per
        // line. HOME points at the temporary folder, so git looks for a home configuration there,
        // where there is none.
        auto const out = run_program({"git", "check-ignore", "--no-index", "-v", "-n", "--stdin"}, dir.path(),
                                     {"HOME=" + dir.path().string()}, input);
        IgnoreRules const rules = IgnoreRules::parse(c.rules);
        for (std::string const& line : test_util::lines_of(out.out)) {
            // "<source>:<line>:<pattern>\t<path>", with empty fields when nothing matched.
            std::size_t const tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            std::string const path = line.substr(tab + 1);
            std::string const head = line.substr(0, tab);
            // The pattern is whatever follows the second ':' of the head. For
            // ".gitignore:2:!keep.log\tkeep.log" it is "!keep.log", so git's verdict is Whitelist.
            // For an unmatched path the head is just "::", which gives None.
            std::string const pattern = head.substr(head.find(':', head.find(':') + 1) + 1);
            IgnoreMatch const git = head == "::"               ? IgnoreMatch::None
                                    : pattern.starts_with("!") ? IgnoreMatch::Whitelist
                                                               : IgnoreMatch::Ignore;
            // Git prints only the paths written into input, so is_dir already holds an entry for
            // each of them.
            EXPECT_EQ(rules.match(path, is_dir[path]), git) << "rules \"" << c.rules << "\" path " << path;
        }
    }
}

// Section and key names compare without regard to case. A subsection such as [core "sub"], or any
// other section, does not count. Quotes, escapes, "#" and ";" comments and a backslash-newline
// continuation are resolved, and when the key is set twice the later value wins.
TEST(GitConfig, FindsCoreExcludesFile) {
    struct Case {
        char const* text;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"[core]\n\texcludesFile = ~/.gitignore_global\n", "~/.gitignore_global"},
        {"[Core]\nExcludesFile=/x\n", "/x"},
        {"[core \"sub\"]\nexcludesfile = /x\n", std::nullopt},
        {"[user]\nexcludesfile = /x\n", std::nullopt},
        {"[core]\nexcludesfile = \"/a b/c\" # comment\n", "/a b/c"},
        {"[core]\nexcludesfile = /x ; comment\n", "/x"},
        {"[core]\nexcludesfile = /first\nexcludesfile = /second\n", "/second"},
        {"[core] excludesfile = /same-line\n", "/same-line"},
        {"[core]\nexcludesfile = /a\\\n/b\n", "/a/b"},
        {"[core]\nexcludesfile = \"/q\\\"uote\"\n", "/q\"uote"},
        {"[core]\n  autocrlf = input\n[alias]\n  excludesfile = y\n", std::nullopt},
        {"# excludesfile = /commented\n", std::nullopt},
        {"[core]\r\nexcludesfile = /crlf\r\n", "/crlf"},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_core_excludes_file(c.text), c.expected) << c.text;
}

// home and xdg are separate folders under one temporary root, so each source can be set up on its
// own.
TEST(GitConfig, GlobalExcludesPathFollowsGitsOrder) {
    korvane::testing::TempDir dir;
    std::filesystem::path const home = dir / "home";
    std::filesystem::path const xdg = dir / "xdg";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(xdg);

    // Nothing configured: the XDG default, then the one under ~/.config.
    EXPECT_EQ(global_excludes_path({home, xdg}), xdg / "git" / "ignore");
    // With XDG_CONFIG_HOME unset, or set to an empty path, the default folder is ~/.config under
    // the home.
    EXPECT_EQ(global_excludes_path({home, std::nullopt}), home / ".config" / "git" / "ignore");
    EXPECT_EQ(global_excludes_path({home, std::filesystem::path()}), home / ".config" / "git" / "ignore");
    // With no home known there is no answer, even though nothing else is configured either.
    EXPECT_EQ(global_excludes_path({std::nullopt, std::nullopt}), std::nullopt);

    // A core.excludesFile in the XDG config file replaces the default ignore file.
    write_file(xdg, "git/config", "[core]\n\texcludesfile = /from/xdg\n");
    EXPECT_EQ(global_excludes_path({home, xdg}), std::filesystem::path("/from/xdg"));

    // ~/.gitconfig is read after the XDG file by git, so its value wins; "~/" is the home.
    write_file(home, ".gitconfig", "[core]\n\texcludesfile = ~/mine\n");
    EXPECT_EQ(global_excludes_path({home, xdg}), home / "mine");
}

TEST(GitConfig, RepositoryExcludeFileOfEachWorkTreeKind) {
    korvane::testing::TempDir dir;
    std::filesystem::create_directories(dir / "plain" / ".git");
    // A ".git" folder is itself the git dir.
    EXPECT_EQ(repository_exclude_path(dir / "plain"), dir / "plain" / ".git" / "info" / "exclude");

    // A ".git" file names the git dir. A relative name is joined onto the work tree as written,
    // without collapsing "..", which is why the expected path keeps it.
    write_file(dir.path(), "sub/.git", "gitdir: ../modules/sub\n");
    EXPECT_EQ(repository_exclude_path(dir / "sub"), dir / "sub" / ".." / "modules" / "sub" / "info" / "exclude");

    // In a linked work tree, the named git dir holds a commondir file, here "../..". The exclude
    // file then lives under that common dir, not under the work tree's own git dir.
    write_file(dir.path(), "main/.git/worktrees/wt/commondir", "../..\n");
    write_file(dir.path(), "wt/.git", "gitdir: " + (dir / "main" / ".git" / "worktrees" / "wt").string() + "\n");
    EXPECT_EQ(repository_exclude_path(dir / "wt"),
              dir / "main" / ".git" / "worktrees" / "wt" / ".." / ".." / "info" / "exclude");

    // A ".git" file without the "gitdir:" form gives none, and so does a folder with no ".git" at
    // all.
    write_file(dir.path(), "odd/.git", "not a git file\n");
    EXPECT_EQ(repository_exclude_path(dir / "odd"), std::nullopt);
    EXPECT_EQ(repository_exclude_path(dir / "none"), std::nullopt);
}

} // namespace
} // namespace nimbrell::world
