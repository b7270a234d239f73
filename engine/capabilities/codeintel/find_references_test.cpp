/*
 * Checks the find_references tool at two levels. The first test checks the whole-word test on
 * single lines. The fixture tests run the tool over a temporary tree and compare its exact text:
 * the header, the usage count, the "path:line: text" entries, the error messages and the cap on
 * matches.
 */
#include "engine/capabilities/codeintel/find_references.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::codeintel {
namespace {

namespace fs = std::filesystem;
using world::test_util::write_file;

// Each case gives a line, a symbol and whether it should match. A hit needs a non-word character
// or the line edge on both sides of the symbol, and letters and digits of any script count as word
// characters. In "foofoo foo" the first try at 0 fails, so only the later "foo" can give the hit.
TEST(FindReferences, WholeWordMatches) {
    struct Case {
        std::string line;
        std::string symbol;
        bool hit;
    };
    std::vector<Case> const cases = {
        {"foo(x)", "foo", true},     {"a.foo", "foo", true},           {"foo.bar", "foo", true},
        {"x.foo(bar)", "foo", true}, {"foobar()", "foo", false},       {"_foo", "foo", false},
        {"foo2", "foo", false},      {"my_foo_bar", "foo_bar", false}, {"foofoo foo", "foo", true},
        {"éfoo", "foo", false},                                  // a letter of another script is a word character
        {"foo٣", "foo", false},                                  // and so is a digit of another script
        {"«foo»", "foo", true},      {"ffoo foo", "ffoo", true}, // overlapping tries
        {"x = 1", "", false},        {"a\nb", "a\nb", true}, // the line splitter keeps this from ever meeting a line
                                                             // feed
    };
    // Streaming the line makes a failing case name itself.
    for (Case const& c : cases) EXPECT_EQ(find_references::line_has_word(c.line, c.symbol), c.hit) << c.line;
}

// Each run builds a new tool with the temporary directory as its working directory, then blocks on
// the runtime until the result is ready.
class FindReferencesTest : public ::testing::Test {
protected:
    ToolResult run(std::string arguments) {
        FindReferencesTool tool(runtime, world::GitEnvironment{});
        ToolContext context;
        context.working_dir = dir.path();
        return *runtime.block_on(tool.execute(std::move(arguments), context));
    }
    korvane::async::Runtime runtime;
    korvane::testing::TempDir dir;
};

TEST_F(FindReferencesTest, ListsTheLinesOfATree) {
    write_file(dir.path(), "src/a.py", "def foo():\r\n    return 1\r\n\r\nx = foo()   \r\n");
    write_file(dir.path(), "node_modules/dep/index.js", "foo();\n");
    write_file(dir.path(), "ignored.txt", "foo\n");
    write_file(dir.path(), ".gitignore", "ignored.txt\n");
    write_file(dir.path(), ".hidden/h.txt", "foo\n");
    write_file(dir.path(), "image.bin", "foo \xff\xfe\n");
    // "foo " plus 297 x's makes 301 characters, which is cut to 300 and "…". "foo " plus 296 y's
    // makes exactly 300, which is shown whole.
    write_file(dir.path(), "long.txt", "foo " + std::string(297, 'x') + "\n" + "foo " + std::string(296, 'y') + "\n");
    // The git repository makes .gitignore count, so ignored.txt is left out. The expected hits
    // also leave out .hidden and image.bin, which holds bytes that are not valid UTF-8.
    ASSERT_EQ(::system(("git init -q " + dir.path().string()).c_str()), 0);
    ToolResult const all = run(R"({"symbol":"foo"})");
    EXPECT_FALSE(all.is_error);
    std::vector<std::string> lines = world::test_util::lines_of(all.output);
    ASSERT_GE(lines.size(), 3u) << all.output;
    EXPECT_EQ(lines[0], "References for 'foo' in .:");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "USAGES (5):");
    std::vector<std::string> hits(lines.begin() + 3, lines.end());
    // The test sorts the hits, so it does not depend on walk order.
    std::sort(hits.begin(), hits.end());
    // CRLF lines give the same numbers and contents; node_modules is searched; a line of 301
    // characters is cut to 300 and "…", one of 300 is shown whole.
    EXPECT_EQ(hits, (std::vector<std::string>{
                        "  long.txt:1: foo " + std::string(296, 'x') + "…",
                        "  long.txt:2: foo " + std::string(296, 'y'),
                        "  node_modules/dep/index.js:1: foo();",
                        "  src/a.py:1: def foo():",
                        "  src/a.py:4: x = foo()",
                    }));

    // A file as the root: empty labels. A missing root, a blank symbol, bad arguments.
    EXPECT_EQ(run(R"({"symbol":"foo","path":"src/a.py"})").output,
              "References for 'foo' in src/a.py:\n\nUSAGES (2):\n  :1: def foo():\n  :4: x = foo()");
    // The root "." is followed by the sentence's own full stop, which gives "..".
    EXPECT_EQ(run(R"({"symbol":"nothing"})").output, "No references to 'nothing' found in ..");
    EXPECT_EQ(run(R"({"symbol":" foo "})").output, "No references to ' foo ' found in ..");
    ToolResult const missing = run(R"({"symbol":"foo","path":"gone"})");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.output, "find_references: path not found: " + (dir / "gone").string());
    ToolResult const blank = run(R"({"symbol":"  "})");
    EXPECT_TRUE(blank.is_error);
    EXPECT_EQ(blank.output, "find_references: symbol must not be empty.");
    ToolResult const bad = run(R"({"path":"."})");
    EXPECT_TRUE(bad.is_error);
    // Only the prefix and suffix are checked, because the middle holds the parser's message.
    EXPECT_TRUE(bad.output.starts_with("find_references: invalid arguments: ")) << bad.output;
    EXPECT_TRUE(bad.output.ends_with(". Expected {\"symbol\":\"<name>\"}.")) << bad.output;
}

// With exactly 200 hits, the capped note still appears. Adding b.txt makes 201 hits, and the count
// stays at 200.
TEST_F(FindReferencesTest, StopsAtTheCap) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "hit\n";
    write_file(dir.path(), "a.txt", text);
    ToolResult const exactly = run(R"({"symbol":"hit"})");
    EXPECT_TRUE(exactly.output.starts_with("References for 'hit' in .:\n\nUSAGES (200):\n  a.txt:1: hit\n"));
    EXPECT_TRUE(exactly.output.ends_with("  a.txt:200: hit\n\n[Results capped at 200 matches]")) << exactly.output;
    write_file(dir.path(), "b.txt", "hit\n");
    std::vector<std::string> const lines = world::test_util::lines_of(run(R"({"symbol":"hit"})").output);
    EXPECT_EQ(lines[2], "USAGES (200):");
}

} // namespace
} // namespace nimbrell::codeintel
