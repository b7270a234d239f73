/*
 * Tests the blocking bodies of `list_symbols` and `read_symbol` against tables of files written to
 * a temporary directory, comparing each answer's full text together with its error flag. The third
 * test goes through the tool objects instead: it runs `execute` on a `Runtime` with a working
 * directory and a home directory, which shows how relative and "~" paths resolve and how malformed
 * JSON arguments are answered.
 */
#include "engine/capabilities/codeintel/symbol_tools.hpp"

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

// Pairs the output with the error flag so that one `EXPECT_EQ` checks both, and a wrong flag on
// the right text still fails.
struct SymbolAnswer {
    std::string text;
    bool is_error;
    friend bool operator==(SymbolAnswer const&, SymbolAnswer const&) = default;
};
// gtest finds this by argument-dependent lookup, so a failed comparison prints the flag and the
// text rather than raw bytes.
void PrintTo(SymbolAnswer const& a, std::ostream* out) {
    *out << (a.is_error ? "error: " : "ok: ") << a.text;
}
SymbolAnswer of(ToolResult const& r) {
    return {r.output, r.is_error};
}

class SymbolToolsTest : public ::testing::Test {
protected:
    // gtest builds a fresh fixture for each test, so each test starts with an empty directory.
    korvane::testing::TempDir dir;
};

TEST_F(SymbolToolsTest, ListsTheSymbolsOfAFile) {
    write_file(dir.path(), "lib.rs", "struct Foo;\n\nimpl Foo {\n    fn new() -> Foo { Foo }\n}\n");
    write_file(dir.path(), "empty.py", "x = 1\n");
    write_file(dir.path(), "Makefile", "all:\n");
    write_file(dir.path(), "Main.RS", "fn main() {}\n");
    // A directory whose name carries a known extension, next to one named "src" that carries none.
    fs::create_directory(dir / "src.rs");
    fs::create_directory(dir / "src");
    // The byte 0xff is never valid UTF-8, so the read fails even though the extension is known.
    write_file(dir.path(), "bad.py", "def f():\n    return '\xff'\n");
    // The suffix shared by both answers for files with no grammar; these answers are not flagged
    // as errors.
    std::string const no_index =
        " — no tree-sitter grammar is bundled for this file type. Read it with read_file instead.";
    struct Case {
        std::string file;
        SymbolAnswer expected;
    };
    std::vector<Case> const cases = {
        {"lib.rs",
         {"Symbols in lib.rs (3 total):\n\n"
          "     1-   1  Foo  (struct_item)\n"
          "     3-   5  Foo  (impl_item)\n"
          "     4-   4  new  (function_item)\n"
          "\n[Use read_symbol to read any symbol's full source.]",
          false}},
        {"empty.py", {"No symbols found in empty.py", false}},
        // Extensions are compared exactly: these files have no language.
        {"Makefile", {"no symbol index for Makefile" + no_index, false}},
        {"Main.RS", {"no symbol index for Main.RS" + no_index, false}},
        {"gone.txt", {"list_symbols: cannot read gone.txt: file not found", true}},
        {"src", {"list_symbols: cannot read src: file not found", true}},
        // A known extension is read, and the read error shows the resolved path.
        {"gone.rs", {"list_symbols: cannot read " + (dir / "gone.rs").string() + ": No such file or directory", true}},
        {"src.rs", {"list_symbols: cannot read " + (dir / "src.rs").string() + ": Is a directory", true}},
        {"bad.py",
         {"list_symbols: cannot read " + (dir / "bad.py").string() + ": stream did not contain valid UTF-8", true}},
    };
    for (Case const& c : cases) EXPECT_EQ(of(list_symbols::run_blocking(dir / c.file, c.file)), c.expected) << c.file;
}

TEST_F(SymbolToolsTest, ReadsOneSymbolAsNumberedLines) {
    // CRLF line endings, which the expected text below must not echo back.
    write_file(dir.path(), "lib.rs", "struct Foo;\r\n\r\nimpl Foo {\r\n    fn new() -> Foo { Foo }\r\n}\r\n");
    write_file(dir.path(), "empty.py", "x = 1\n");
    std::string far(12344, '\n');
    far += "def late():\n    return 1\n";
    write_file(dir.path(), "far.py", far);
    struct Case {
        std::string file;
        std::string symbol;
        SymbolAnswer expected;
    };
    std::vector<Case> const cases = {
        // The first symbol of the name wins: the struct, not the impl block. No carriage returns.
        {"lib.rs", "Foo", {"Foo (struct_item) [lines 1-1]:\n   1| struct Foo;\n", false}},
        {"lib.rs", "Foo ", {"read_symbol: symbol 'Foo ' not found in lib.rs.\nAvailable symbols: Foo, Foo, new", true}},
        {"lib.rs", "new", {"new (function_item) [lines 4-4]:\n   4|     fn new() -> Foo { Foo }\n", false}},
        {"empty.py", "x", {"read_symbol: symbol 'x' not found in empty.py.\nAvailable symbols: (none)", true}},
        {"far.py",
         "late",
         {"late (function_definition) [lines 12345-12346]:\n12345| def late():\n12346|     return 1\n", false}},
        {"gone.txt", "x", {"read_symbol: cannot read gone.txt: file not found", true}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(of(read_symbol::run_blocking(dir / c.file, c.file, c.symbol)), c.expected)
            << c.file << " " << c.symbol;
}

TEST_F(SymbolToolsTest, ToolsResolveAgainstTheWorkingDirectoryAndRefuseBadArguments) {
    korvane::async::Runtime runtime;
    write_file(dir.path(), "sub/a.go", "package a\n\nfunc Run() {}\n");
    // Passing `dir` as the home makes "~/sub/a.go" resolve to the same file that "sub/a.go"
    // reaches from the working directory.
    ReadSymbolTool read(runtime, dir.path());
    ListSymbolsTool list(runtime, dir.path());
    auto run = [&](Tool& tool, std::string arguments) {
        ToolContext context;
        context.working_dir = dir.path();
        // `block_on` drives the tool's task to completion on this thread; its result is
        // dereferenced to reach the `ToolResult`.
        return of(*runtime.block_on(tool.execute(std::move(arguments), context)));
    };
    EXPECT_EQ(run(read, R"({"file_path":"sub/a.go","symbol":"Run"})"),
              (SymbolAnswer{"Run (function_declaration) [lines 3-3]:\n   3| func Run() {}\n", false}));
    // The listing names the file as the model wrote it, with "~" left unexpanded.
    EXPECT_EQ(run(list, R"({"file_path":"~/sub/a.go"})").text,
              "Symbols in ~/sub/a.go (1 total):\n\n     3-   3  Run  (function_declaration)\n\n[Use read_symbol to "
              "read any symbol's full source.]");
    // Only the prefix, the missing field's name and the usage suffix are pinned; the parser's
    // wording between them is not.
    SymbolAnswer const missing = run(read, R"({"file_path":"sub/a.go"})");
    EXPECT_TRUE(missing.is_error);
    EXPECT_TRUE(missing.text.starts_with("read_symbol: invalid arguments: ")) << missing.text;
    EXPECT_NE(missing.text.find("symbol"), std::string::npos) << missing.text;
    EXPECT_TRUE(missing.text.ends_with(". Expected {\"file_path\":\"<path>\",\"symbol\":\"<name>\"}.")) << missing.text;
    // A JSON array instead of an object is refused with the usage hint for `list_symbols`.
    SymbolAnswer const wrong = run(list, "[1]");
    EXPECT_TRUE(wrong.is_error);
    EXPECT_TRUE(wrong.text.starts_with("list_symbols: invalid arguments: ")) << wrong.text;
    EXPECT_TRUE(wrong.text.ends_with(". Expected {\"file_path\":\"<path>\"}.")) << wrong.text;
}

} // namespace
} // namespace nimbrell::codeintel
