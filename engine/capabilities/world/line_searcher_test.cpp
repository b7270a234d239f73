#include "engine/capabilities/world/line_searcher.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/capabilities/world/run_program_test_util.hpp"
#include "engine/capabilities/world/search_walker.hpp"
#include "engine/capabilities/world/walk_skip.hpp"
#include "testing/credentials.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

using test_util::run_program;
using test_util::write_file;
namespace fs = std::filesystem;

// Writes what a search reports as ripgrep prints it: "N:line" for a match, "N-line" for context,
// "--" for a break, the line without its line feed.
class PrintingSink final : public LineSink {
public:
    bool matched(std::uint64_t number, std::string_view line) override { return add(number, ':', line); }
    bool context(std::uint64_t number, std::string_view line) override { return add(number, '-', line); }
    bool context_break() override {
        lines.emplace_back("--");
        return true;
    }
    std::vector<std::string> lines;
    std::size_t stop_after = static_cast<std::size_t>(-1); // stop once this many lines were added

private:
    bool add(std::uint64_t number, char separator, std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        lines.push_back(std::to_string(number) + separator + std::string(line));
        return lines.size() < stop_after;
    }
};

LineMatcher compile(std::string_view pattern, bool case_insensitive = false) {
    auto matcher = LineMatcher::compile(pattern, {.case_insensitive = case_insensitive});
    EXPECT_TRUE(matcher.has_value()) << pattern;
    return *matcher;
}

std::vector<std::string> search(fs::path const& file, std::string_view pattern, std::uint64_t context,
                                bool case_insensitive = false) {
    LineSearcher searcher = build_line_searcher(context);
    PrintingSink sink;
    auto const outcome = searcher.search_file(compile(pattern, case_insensitive), file, sink);
    EXPECT_TRUE(outcome.has_value()) << file;
    return sink.lines;
}

// ripgrep's records per file (path relative to `root`) for a search of the whole folder. It puts
// "--" between files as well when there is context; those are not breaks within a file. The "."
// matters: without a path, ripgrep would search its standard input, a pipe here.
std::map<std::string, std::vector<std::string>> ripgrep_lines(fs::path const& root, std::string const& pattern,
                                                              bool case_insensitive, std::uint64_t context) {
    auto const out = run_program({"rg", "--no-config", "-j1", "-n", "--no-heading", "--null", "--color", "never",
                                  case_insensitive ? "-i" : "-s", "-C", std::to_string(context), "-e", pattern, "."},
                                 root, {"HOME=" + root.string()});
    std::map<std::string, std::vector<std::string>> by_file;
    std::string last_path;
    bool pending_break = false;
    for (std::string const& line : test_util::lines_of(out.out)) {
        if (line == "--") {
            pending_break = true;
            continue;
        }
        std::size_t const nul = line.find('\0');
        std::string path = line.substr(0, nul);
        if (path.starts_with("./")) path.erase(0, 2);
        if (pending_break && path == last_path) by_file[path].emplace_back("--");
        pending_break = false;
        by_file[path].push_back(line.substr(nul + 1));
        last_path = path;
    }
    return by_file;
}

std::string utf16(std::u16string_view text, bool little_endian) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t const unit : text) {
        char const low = static_cast<char>(unit & 0xFF);
        char const high = static_cast<char>(unit >> 8);
        out += little_endian ? low : high;
        out += little_endian ? high : low;
    }
    return out;
}

class RipgrepComparison : public ::testing::Test {
protected:
    void SetUp() override {
        std::string spaced;
        for (int i = 1; i <= 40; ++i)
            spaced += (i % 7 == 0 || i == 9 || i == 10 ? "foo bar " : "plain text ") + std::to_string(i) + "\n";
        write_file(dir.path(), "spaced.txt", spaced);
        write_file(dir.path(), "crlf.txt", "foo one\r\nsecond end\r\n\r\nthird foo end\r\n");
        write_file(dir.path(), "no_final_newline.txt", "first\nlast foo end");
        write_file(dir.path(), "bom8.txt",
                   "\xEF\xBB\xBF"
                   "foo at start\nnext line\n");
        std::u16string const wide = u"caf\u00e9 foo \U0001F600 end\nsecond line\nthird Foo end\n";
        write_file(dir.path(), "wide_le.txt", utf16(wide, true));
        write_file(dir.path(), "wide_be.txt", utf16(wide, false));
        write_file(dir.path(), "unicode.txt",
                   "\xC3\x89"
                   "COLE foo\n\xC3\xA9"
                   "cole\nSTRA\xC3\x9F"
                   "E\n");
        write_file(dir.path(), "blank.txt", "\n\nfoo\n\n\nend\n");
        write_file(dir.path(), "empty.txt", "");
        write_file(dir.path(), "long_line.txt",
                   "before\n" + std::string(150000, 'x') + " foo end\nafter\n" + std::string(70000, 'y') + "\n");
        // Enough lines to cross many buffer refills, with matches and context at the seams.
        std::string many;
        for (int i = 1; i <= 120000; ++i) many += "line " + std::to_string(i) + (i % 997 == 0 ? " foo" : "") + "\n";
        write_file(dir.path(), "many.txt", many);
    }

    korvane::testing::TempDir dir;
};

TEST_F(RipgrepComparison, SameLinesAndContextAsRipgrep) {
    struct Case {
        char const* pattern;
        bool case_insensitive;
    };
    Case const cases[] = {
        {"foo", false},
        {"foo", true},
        {"end$", false},
        {"^\\s*$", false},
        {"(?:caf|ST)\\S+", false},
        {"\xC3\xA9"
         "cole",
         true},
        {"\\bline 1[0-9]{4}7\\b", false},
        {"[0-9]+ foo$", false},
        {"", false},
    };
    std::vector<fs::path> files;
    for (auto const& entry : fs::directory_iterator(dir.path())) files.push_back(entry.path());
    for (Case const& c : cases) {
        for (std::uint64_t const context : {0u, 1u, 3u}) {
            auto const expected = ripgrep_lines(dir.path(), c.pattern, c.case_insensitive, context);
            std::map<std::string, std::vector<std::string>> ours;
            for (fs::path const& file : files) {
                auto lines = search(file, c.pattern, context, c.case_insensitive);
                if (!lines.empty()) ours[file.filename().string()] = std::move(lines);
            }
            EXPECT_EQ(ours, expected) << "pattern \"" << c.pattern << "\" context " << context
                                      << (c.case_insensitive ? " (-i)" : "");
        }
    }
}

// ripgrep gives up on a binary file at the read that meets the NUL, so what it reports depends on
// its buffer size; ours searches every byte before the first NUL, which is exactly what ripgrep
// reports for the same file cut at that byte.
TEST_F(RipgrepComparison, NulEndsTheFileAsIfItStoppedThere) {
    std::string const before = "l1\nl2 foo\nl3\nl4\nl5 foo";
    write_file(dir / "binary", "file.bin", before + std::string("\0rest foo\nl6 foo\n", 17));
    write_file(dir / "cut", "file.bin", before);
    EXPECT_EQ(search(dir / "binary" / "file.bin", "foo", 1), ripgrep_lines(dir / "cut", "foo", false, 1)["file.bin"]);
    EXPECT_EQ(search(dir / "binary" / "file.bin", "foo", 0), (std::vector<std::string>{"2:l2 foo", "5:l5 foo"}));

    // Without a byte-order mark UTF-16 is just bytes, and its first NUL comes early.
    write_file(dir.path(), "raw16.txt", std::string("f\0o\0o\0\n\0", 8));
    EXPECT_EQ(search(dir / "raw16.txt", "f", 0), std::vector<std::string>{"1:f"});
    EXPECT_TRUE(search(dir / "raw16.txt", "o", 0).empty());
}

TEST(LineSearcher, GroupsContextAndBreaksBetweenGroups) {
    korvane::testing::TempDir dir;
    auto numbered = [](std::vector<int> const& matches) {
        std::string text;
        for (int i = 1; i <= 12; ++i)
            text += (std::find(matches.begin(), matches.end(), i) != matches.end() ? "hit " : "line ") +
                    std::to_string(i) + "\n";
        return text;
    };
    struct Case {
        std::vector<int> matches;
        std::uint64_t context;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        {{3, 10},
         2,
         {"1-line 1", "2-line 2", "3:hit 3", "4-line 4", "5-line 5", "--", "8-line 8", "9-line 9", "10:hit 10",
          "11-line 11", "12-line 12"}},
        {{3, 5}, 2, {"1-line 1", "2-line 2", "3:hit 3", "4-line 4", "5:hit 5", "6-line 6", "7-line 7"}},
        {{3, 10}, 0, {"3:hit 3", "10:hit 10"}},
        {{1, 12}, 1, {"1:hit 1", "2-line 2", "--", "11-line 11", "12:hit 12"}},
        {{6, 7},
         5,
         {"1-line 1", "2-line 2", "3-line 3", "4-line 4", "5-line 5", "6:hit 6", "7:hit 7", "8-line 8", "9-line 9",
          "10-line 10", "11-line 11", "12-line 12"}},
    };
    for (Case const& c : cases) {
        write_file(dir.path(), "f.txt", numbered(c.matches));
        EXPECT_EQ(search(dir / "f.txt", "hit", c.context), c.expected) << "context " << c.context;
    }
}

TEST(LineSearcher, StopsAtOnceWhenTheSinkSaysSo) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "f.txt", "a\nhit 1\nb\nhit 2\nc\n");
    LineSearcher searcher = build_line_searcher(2);
    PrintingSink sink;
    sink.stop_after = 2; // the context line and the first match
    ASSERT_TRUE(searcher.search_file(compile("hit"), dir / "f.txt", sink).has_value());
    EXPECT_EQ(sink.lines, (std::vector<std::string>{"1-a", "2:hit 1"}));
}

TEST(LineSearcher, LineLongerThanTheBufferFailsTheFileAfterEarlierLines) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "huge.txt",
               "hit first\n" + std::string(line_buffer_limit_bytes + 10, 'a') + " hit\nhit last\n");
    write_file(dir.path(), "large.txt", "x\n" + std::string(line_buffer_limit_bytes - 64 * 1024, 'b') + " hit\n");
    LineSearcher searcher = build_line_searcher(0);
    PrintingSink sink;
    auto const outcome = searcher.search_file(compile("hit"), dir / "huge.txt", sink);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message,
              (dir / "huge.txt").string() + ": a line is longer than the 10485760-byte line buffer");
    EXPECT_EQ(sink.lines, std::vector<std::string>{"1:hit first"});

    // A long line within the limit is found, and the same searcher goes on with other files.
    PrintingSink large;
    ASSERT_TRUE(searcher.search_file(compile("hit$"), dir / "large.txt", large).has_value());
    ASSERT_EQ(large.lines.size(), 1u);
    EXPECT_TRUE(large.lines[0].starts_with("2:bbb"));
}

TEST(LineSearcher, MissingFileAndFolderAreErrors) {
    korvane::testing::TempDir dir;
    LineSearcher searcher = build_line_searcher(0);
    PrintingSink sink;
    auto const missing = searcher.search_file(compile("x"), dir / "missing.txt", sink);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().error_number, ENOENT);
    auto const folder = searcher.search_file(compile("x"), dir.path(), sink);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().error_number, EISDIR);
}

TEST(LineMatcher, CompileModesAndLimits) {
    EXPECT_FALSE(LineMatcher::compile("foo(", {}).has_value());
    EXPECT_EQ(LineMatcher::compile("foo(", {}).error(), "missing ): foo(");
    EXPECT_TRUE(LineMatcher::compile("foo(", {.literal = true}).has_value());

    std::string const deep = std::string(300, '(') + "a" + std::string(300, ')');
    EXPECT_EQ(LineMatcher::compile(deep, {}).error(), "nest limit exceeded");
    EXPECT_TRUE(LineMatcher::compile(std::string(100, '(') + "a" + std::string(100, ')'), {}).has_value());
    EXPECT_TRUE(LineMatcher::compile(std::string(100000, '('), {.literal = true}).has_value());
    EXPECT_FALSE(LineMatcher::compile(std::string(100000, '('), {}).has_value()); // refused, not a stack overflow

    // A line feed asked for outside a class can never match a line: refused, as ripgrep does, so
    // that the grep tool searches for the text as written instead.
    std::string const no_line_feed = "the literal '\"\\n\"' is not allowed in a regex";
    for (char const* pattern : {"hello\\n", "a\\x0Ab", "a\\x{a}b", "a\\012", "a\nb", "\\Qx\ny\\E"})
        EXPECT_EQ(LineMatcher::compile(pattern, {}).error(), no_line_feed) << pattern;
    for (char const* pattern : {"[\\n]x", "a\\\\n", "\\x0B", "[^\\n]+"})
        EXPECT_TRUE(LineMatcher::compile(pattern, {}).has_value()) << pattern;
    EXPECT_EQ(LineMatcher::compile("a\nb", {.literal = true}).error(), no_line_feed);

    korvane::testing::TempDir dir;
    write_file(dir.path(), "f.txt", "call foo(1)\nFETCH it\nfetch it\nfoo bar\nprintf(\"hello\\n\");\n");
    LineSearcher searcher = build_line_searcher(0);
    PrintingSink literal;
    ASSERT_TRUE(searcher.search_file(*LineMatcher::compile("foo(", {.literal = true}), dir / "f.txt", literal));
    EXPECT_EQ(literal.lines, std::vector<std::string>{"1:call foo(1)"});
    EXPECT_EQ(search(dir / "f.txt", "fetch", 0, true), (std::vector<std::string>{"2:FETCH it", "3:fetch it"}));
    EXPECT_EQ(search(dir / "f.txt", "Fetch", 0), std::vector<std::string>{});
    EXPECT_EQ(search(dir / "f.txt", "^f", 0), (std::vector<std::string>{"3:fetch it", "4:foo bar"}));
    PrintingSink escaped;
    ASSERT_TRUE(searcher.search_file(*LineMatcher::compile("hello\\n", {.literal = true}), dir / "f.txt", escaped));
    EXPECT_EQ(escaped.lines, std::vector<std::string>{"5:printf(\"hello\\n\");"});
}

// The literal scan before the program may only skip text that cannot match: each case is also
// searched without the scan (a pattern too short to have one), which must agree.
TEST(LineMatcher, LiteralScanNeverHidesAMatch) {
    korvane::testing::TempDir dir;
    std::string const text = "pthread here\nPTHREAD_MUTEX there\nfoo alone\nbar alone\nfoo then bar\n"
                             "\xE2\x84\xAA"
                             "elvin sign\nmi\xC5\xBF"
                             "sion long s\nStra\xC3\x9F"
                             "e\n"
                             "\xC3\x89"
                             "COLE x\nabdeg one\nacdfg two\nalpha7 beta\n";
    // Enough filler that the matches fall into different buffer fills.
    std::string filler;
    for (int i = 0; i < 20000; ++i) filler += "filler line " + std::to_string(i) + "\n";
    write_file(dir.path(), "f.txt", filler + text + filler + text);
    struct Case {
        char const* pattern;
        bool case_insensitive;
        std::size_t expected; // matching lines in one copy of `text`
    };
    Case const cases[] = {
        {"pthread", true, 2},
        {"PTHREAD", false, 1}, // the scan ignores case, the program does not
        {"pthread_mutex", false, 0},
        {"foo.*bar", false, 1}, // both texts needed, on one line
        {"foo|bar", false, 3},
        {"kelvin", true, 1},      // KELVIN SIGN folds to k
        {"(?i)Kelvin", false, 1}, // ... also when the pattern asks for it itself
        {"mission", true, 1},     // LATIN SMALL LETTER LONG S folds to s
        {"stra\xC3\x9F"
         "e",
         true, 1}, // an atom beyond ASCII: no scan
        {"\xC3\xA9"
         "cole",
         true, 1},
        {"a[bc]d[ef]g", false, 2},
        {"alpha[0-9] beta", true, 1},
        {"(?i)FOO alone", false, 1},
        {"zzz_absent", true, 0},
    };
    for (Case const& c : cases) {
        std::vector<std::string> const found = search(dir / "f.txt", c.pattern, 0, c.case_insensitive);
        EXPECT_EQ(found.size(), 2 * c.expected) << c.pattern;
        // The same lines as a program that must run everywhere (an empty alternative defeats
        // the scan).
        std::string const unscanned = std::string("(?:") + c.pattern + ")|^\\b\\B$";
        EXPECT_EQ(search(dir / "f.txt", unscanned, 0, c.case_insensitive), found) << c.pattern;
    }
    auto const matcher = LineMatcher::compile("foo.*bar", {});
    EXPECT_FALSE(matcher->may_match("foo\nbaz\n"));
    EXPECT_TRUE(matcher->may_match("FOO\nBAR\n")); // a reason to run the program, not a match
    EXPECT_TRUE(LineMatcher::compile("x*", {})->may_match("nothing"));
}

} // namespace
} // namespace nimbrell::world
