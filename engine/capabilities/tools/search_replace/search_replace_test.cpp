/*
 * Tests the search_replace tool end to end on a temporary project, and tests replace_in_text and
 * FileGlob directly. The fixture builds a tree with a git marker, an ignore file, nested sources,
 * a CRLF file, ignored and dependency folders and two non-text files. Each test runs the tool on
 * the async runtime and checks its exact report and the file bytes afterwards. Calls in one test
 * share the tree, so later expectations depend on what earlier calls rewrote.
 */
#include "engine/capabilities/tools/search_replace/search_replace.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <fstream>
#include <sstream>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::search_replace {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first so nested paths such as src/deep/b.rs can be written;
// binary mode keeps "\r" and NUL bytes exactly as given.
void put(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Reads the whole file in binary so comparisons see every byte, "\r" and "\0" included.
std::string get(fs::path const& path) {
    std::stringstream bytes;
    bytes << std::ifstream(path, std::ios::binary).rdbuf();
    return bytes.str();
}

class SearchReplaceTest : public ::testing::Test {
protected:
    // The ".git" folder and ".gitignore" make the walk apply ignore rules, so ignored/x.rs is
    // never touched; node_modules/m.rs is skipped as a dependency folder.
    SearchReplaceTest() {
        fs::create_directories(dir / ".git");
        put(dir / ".gitignore", "ignored/\n");
        put(dir / "src/a.rs", "use old_name;\nfn old_name() {}\n");
        put(dir / "src/deep/b.rs", "old_name\n");
        put(dir / "src/c.ts", "const old_name = 1;\n");
        put(dir / "crlf.txt", "one\r\ntwo\r\n");
        put(dir / "ignored/x.rs", "old_name\n");
        put(dir / "node_modules/m.rs", "old_name\n");
        put(dir / "image.bin", std::string("\x89PNG\r\n\x1a\n\xff old_name", 17));
        // The explicit length 13 keeps the bytes after the embedded NUL, which the plain char
        // pointer constructor would drop.
        put(dir / "nul.dat", std::string("old_name\0data", 13));
    }

    // working_dir is the temporary root, so a relative "path" resolves from it, as the "missing"
    // case's message shows. A failed task is recorded as a test failure and an empty ToolResult is
    // returned so the caller's checks still run.
    ToolResult call(std::string const& arguments) {
        ToolContext context;
        context.working_dir = dir.path();
        auto result = runtime.block_on(tool.execute(arguments, context));
        EXPECT_TRUE(result);
        return result ? *result : ToolResult{};
    }

    korvane::testing::TempDir dir;
    korvane::async::Runtime runtime;
    // Declared after runtime because the world is built from it and members initialise in
    // declaration order.
    SearchReplaceTool tool{world::default_local_world(runtime), ".nimbrell"};
};

TEST_F(SearchReplaceTest, ReplacesAcrossTheTreeLeavingIgnoredAndBinaryFilesAlone) {
    std::string const root = dir.path().string();
    // "*.rs" has no "/", so only the last name is matched: a.rs with 2 hits and deep/b.rs with 1
    // give 3 across 2 files, while c.ts does not match.
    ToolResult const result = call(R"({"search":"old_name","replace":"new_name","glob":"*.rs"})");
    ASSERT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output, "Replaced 'old_name' \u2192 'new_name': 3 replacements across 2 files.\n  " + root +
                                 "/src/a.rs (2 replacements)\n  " + root + "/src/deep/b.rs (1 replacements)");
    EXPECT_EQ(get(dir / "src/a.rs"), "use new_name;\nfn new_name() {}\n");
    EXPECT_EQ(get(dir / "src/c.ts"), "const old_name = 1;\n");
    EXPECT_EQ(get(dir / "ignored/x.rs"), "old_name\n");
    EXPECT_EQ(get(dir / "node_modules/m.rs"), "old_name\n");

    // Without a glob every text file is touched; binary ones are neither changed nor counted.
    ToolResult const all = call(R"({"search":"old_name","replace":"x"})");
    // After the first call, c.ts is the only text file still holding old_name. image.bin and
    // nul.dat hold it too but are neither counted nor changed.
    EXPECT_EQ(all.output, "Replaced 'old_name' \u2192 'x': 1 replacements across 1 files.\n  " + root +
                              "/src/c.ts (1 replacements)");
    EXPECT_EQ(get(dir / "image.bin"), std::string("\x89PNG\r\n\x1a\n\xff old_name", 17));
    EXPECT_EQ(get(dir / "nul.dat"), std::string("old_name\0data", 13));
    // The text files walked: a.rs, b.rs, c.ts and crlf.txt.
    EXPECT_EQ(call(R"({"search":"old_name","replace":"x"})").output,
              "No matches for 'old_name' in " + root + " (4 files scanned).");
}

TEST_F(SearchReplaceTest, DryRunOfAnEqualReplacementAndErrors) {
    std::string const root = dir.path().string();
    EXPECT_EQ(call(R"({"search":"old_name","replace":"old_name","glob":"src/*"})").output,
              "No matches for 'old_name' in " + root + " (3 files scanned).");
    EXPECT_EQ(get(dir / "src/a.rs"), "use old_name;\nfn old_name() {}\n");

    // Each bad call must be flagged as an error and match its text exactly, including RE2's and
    // the JSON reader's own messages.
    struct {
        std::string arguments;
        std::string error;
    } const cases[] = {
        {R"({"search":"","replace":"x"})",
         "search_replace: search is empty \u2014 an empty pattern would corrupt every file."},
        {R"({"search":"","replace":"x","regex":true})",
         "search_replace: search is empty \u2014 an empty pattern would corrupt every file."},
        {R"({"search":"a","replace":"x","path":"missing"})",
         "search_replace: directory not found: " + root + "/missing"},
        {R"({"search":"(","replace":"x","regex":true})", "search_replace: invalid regex '(': missing ): ("},
        {R"({"search":"a","replace":"x","glob":"[ab"})",
         "search_replace: invalid glob '[ab': unclosed character class; missing ']'"},
        {R"({"replace":"x"})", "search_replace: invalid arguments: missing field `search` at line 1 column 15. "
                               "Expected {\"search\":..., \"replace\":...}."},
    };
    for (auto const& c : cases) {
        ToolResult const result = call(c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.error) << c.arguments;
    }
    // Approval is asked for any arguments, even "{}".
    EXPECT_TRUE(tool.requires_approval("{}"));
    EXPECT_EQ(tool.approval_text(R"({"search":"a"})"), "");
}

TEST(ReplaceInText, LiteralLineEndingsAndRegexGroups) {
    auto literal = [](std::string_view text, std::string_view search, std::string_view replace) {
        std::optional<Replaced> const out = replace_in_text(text, nullptr, search, replace);
        return out ? out->text + "#" + std::to_string(out->count) : std::string("none");
    };
    // A search written with "\n" also matches CRLF text, and the replacement's "\n" becomes "\r\n"
    // there.
    EXPECT_EQ(literal("one\r\ntwo\r\n", "one\ntwo", "1\n2"), "1\r\n2\r\n#1");
    EXPECT_EQ(literal("one\ntwo\n", "one\ntwo", "1\n2"), "1\n2\n#1");
    EXPECT_EQ(literal("a\r\nb", "a\r\nb", "x\ny"), "x\ny#1");
    // An equal replacement yields none rather than a count.
    EXPECT_EQ(literal("aaa", "a", "a"), "none");
    EXPECT_EQ(literal("a a", " ", "_"), "a_a#1");

    auto regex = [](std::string_view text, std::string const& pattern, std::string_view replace) {
        RE2 const expression(pattern);
        std::optional<Replaced> const out = replace_in_text(text, &expression, pattern, replace);
        return out ? out->text + "#" + std::to_string(out->count) : std::string("none");
    };
    // "$1_x" reads "1_x" as the group name, which expands to nothing; "${1}" closes the name. "$$"
    // is a literal dollar.
    EXPECT_EQ(regex("foo_bar", "(foo)_(bar)", "$2-$1"), "bar-foo#1");
    EXPECT_EQ(regex("foo_bar", "(foo)_bar", "$1_x"), "#1");
    EXPECT_EQ(regex("foo_bar", "(foo)_bar", "${1}_x"), "foo_x#1");
    EXPECT_EQ(regex("ab", "(?P<first>a)b", "$first$$"), "a$#1");
    EXPECT_EQ(regex("a.b", "\\.", "\\n"), "a\\nb#1");
    // "x*" matches empty at each of the 4 positions, before a, b, c and at the end.
    EXPECT_EQ(regex("abc", "x*", "-"), "-a-b-c-#4");
    EXPECT_EQ(regex("abc", "z", "-"), "none");

    auto glob = [](std::string_view pattern, std::string_view path) {
        return FileGlob::compile(pattern).value().matches(path);
    };
    // "*" and "**" cross "/" and a backslash reads as "/". A name must match whole, so ".rsx"
    // fails.
    EXPECT_TRUE(glob("*.rs", "src/deep/b.rs"));
    EXPECT_TRUE(glob("src/*.rs", "src/deep/b.rs"));
    EXPECT_TRUE(glob("src\\*.rs", "src/deep/b.rs"));
    EXPECT_TRUE(glob("*.{rs,ts}", "x.ts"));
    EXPECT_FALSE(glob("*.rs", "src/b.rsx"));
    EXPECT_FALSE(glob("lib/*.rs", "src/b.rs"));
}

} // namespace
} // namespace nimbrell::search_replace
