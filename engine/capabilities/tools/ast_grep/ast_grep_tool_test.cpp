/*
 * Tests the ast_grep tool three ways: end to end with the real program installed under
 * third_party, with small shell scripts written into temporary folders that are given as the
 * tool's search path, and by calling parse_matches and format_matches directly. Each `call` builds
 * a fresh tool whose home is "/home/dev", runs `execute` to completion on the fixture's runtime
 * and returns the result. The script cases check the exact argument list the program receives,
 * which name is started, and how exit codes and standard error become error results.
 */
#include "engine/capabilities/tools/ast_grep/ast_grep_tool.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/async/runtime.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::ast_grep {
namespace {

namespace fs = std::filesystem;

// The folder of the real program installed from npm (both of its names).
fs::path real_program_dir() {
    // Five parent_path steps climb from this file through ast_grep, tools, capabilities and engine
    // to the repository root.
    fs::path const root =
        korvane::testing::source_path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path();
    return root / "third_party/ast_grep/node_modules/@ast-grep/cli-linux-x64-gnu";
}

std::string read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ofstream is a temporary, so it is closed and flushed at the end of the statement, before
// chmod makes the script executable for the tool to start.
void write_program(fs::path const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0755);
}

class AstGrepToolTest : public ::testing::Test {
protected:
    // A failed `execute` fails the test through EXPECT_TRUE and then yields an empty ToolResult,
    // so later checks report mismatches instead of crashing.
    ToolResult call(std::string arguments, std::optional<std::string> search_path, fs::path working_dir) {
        AstGrepSettings settings;
        settings.search_path = std::move(search_path);
        settings.home = "/home/dev";
        AstGrepTool tool(runtime_, settings);
        ToolContext context;
        context.working_dir = std::move(working_dir);
        auto result = runtime_.block_on(tool.execute(std::move(arguments), std::move(context)));
        EXPECT_TRUE(result.has_value());
        return result ? *result : ToolResult{};
    }

    korvane::async::Runtime runtime_;
    fs::path const project_ = korvane::testing::testdata_dir(__FILE__) / "rust";
};

TEST_F(AstGrepToolTest, SearchesWithTheRealProgram) {
    ASSERT_TRUE(fs::exists(real_program_dir() / "ast-grep")) << "scripts/install-deps installs it";
    std::string const path = real_program_dir().string();

    ToolResult const one = call(R"j({"pattern":"$X.unwrap()","paths":["src/lib.rs"]})j", path, project_);
    EXPECT_FALSE(one.is_error) << one.output;
    std::string const lib = (project_ / "src/lib.rs").string();
    // The listing is the file name, one "  <line>: <text>" row per match, a blank line and a
    // count; the second match spans several lines, so only its first line "values" is shown.
    EXPECT_EQ(one.output, lib + "\n  2: values[0].unwrap()\n  3: values\n\n[2 match(es)]");

    // The whole working folder, with the language forced; files come in the program's order.
    ToolResult const all = call(R"j({"pattern":"$X.unwrap()","lang":"rust"})j", path, project_);
    EXPECT_FALSE(all.is_error) << all.output;
    EXPECT_NE(all.output.find("src/lib.rs\n  2: values[0].unwrap()\n  3: values\n"), std::string::npos) << all.output;
    EXPECT_NE(all.output.find("src/util.rs\n  2: text.parse::<u32>().unwrap()\n"), std::string::npos) << all.output;
    EXPECT_TRUE(all.output.ends_with("\n[3 match(es)]")) << all.output;

    // Finding nothing is not an error: the output just echoes the pattern.
    EXPECT_EQ(call(R"j({"pattern":"$X.expect($$$)"})j", path, project_).output,
              "No matches for pattern: $X.expect($$$)");

    // The program's own complaint about the language comes back after "search failed: ", and the
    // result is marked as an error.
    ToolResult const bad_lang = call(R"j({"pattern":"x","lang":"cobol"})j", path, project_);
    EXPECT_TRUE(bad_lang.is_error);
    EXPECT_TRUE(bad_lang.output.starts_with("ast_grep: search failed: error: invalid value 'cobol'"))
        << bad_lang.output;
}

// The logged lines show the program runs in the working folder and receives "run --pattern
// <pattern> --json=compact", then "--lang <lang>" when given, then the paths.
TEST_F(AstGrepToolTest, ProgramArguments) {
    korvane::testing::TempDir dir;
    fs::path const log = dir / "args";
    // A stand-in that records its folder and arguments, one per line, and finds nothing.
    write_program(dir / "ast-grep", "#!/bin/sh\npwd > " + log.string() + "\nfor a in \"$@\"; do echo \"$a\" >> " +
                                        log.string() + "; done\necho '[]'\n");
    std::string const work = (dir / "work").string();
    fs::create_directories(work);
    struct Case {
        std::string arguments;
        std::string logged;
    };
    // The pattern is passed with its spaces kept; blank paths and a blank language are dropped,
    // and with no paths left the working folder is searched. Relative paths are joined to the
    // working folder, absolute ones kept as they are, and "~" takes the home set in `call`.
    Case const cases[] = {
        {R"j({"pattern":" $A && $B "})j", work + "\nrun\n--pattern\n $A && $B \n--json=compact\n" + work + "\n"},
        {R"j({"pattern":"f()","paths":["  "],"lang":"  "})j",
         work + "\nrun\n--pattern\nf()\n--json=compact\n" + work + "\n"},
        {R"j({"pattern":"f()","paths":["src","","/abs/x.go","~/notes"],"lang":"go"})j",
         work + "\nrun\n--pattern\nf()\n--json=compact\n--lang\ngo\n" + work + "/src\n/abs/x.go\n/home/dev/notes\n"},
    };
    for (Case const& c : cases) {
        ToolResult const result = call(c.arguments, dir.path().string(), work);
        EXPECT_FALSE(result.is_error) << result.output;
        EXPECT_TRUE(result.output.starts_with("No matches for pattern: ")) << result.output;
        EXPECT_EQ(read_all(log), c.logged) << c.arguments;
    }
}

TEST_F(AstGrepToolTest, WhichProgramRuns) {
    korvane::testing::TempDir none, only_sg, broken, failing, silent;
    write_program(only_sg / "sg", "#!/bin/sh\necho '[{\"file\":\"x.rs\",\"text\":\"hit\"}]'\n");
    // A file that is there but cannot be started: "sg" beside it is not tried.
    write_program(broken / "ast-grep", "\x7f"
                                       "ELF not really a program");
    write_program(broken / "sg", "#!/bin/sh\necho '[]'\n");
    // A non-zero exit makes an error even though a valid empty array was printed; the standard
    // error text is trimmed of its surrounding spaces.
    write_program(failing / "ast-grep", "#!/bin/sh\necho '[]'\necho '  pattern does not parse  ' >&2\nexit 2\n");
    // A failure with nothing on standard error gives the bare "search failed".
    write_program(silent / "ast-grep", "#!/bin/sh\nexit 1\n");
    struct Case {
        fs::path path;
        std::string output;
        bool error;
    };
    Case const cases[] = {
        {none.path(),
         "ast_grep: the `ast-grep` binary is not installed (tried `ast-grep`, `sg`). Install it (e.g. `cargo install "
         "ast-grep`, `brew install ast-grep`, or `npm i -g @ast-grep/cli`), or use `grep` for a text search.",
         true},
        {only_sg.path(), "x.rs\n  1: hit\n\n[1 match(es)]", false},
        {broken.path(), "ast_grep: failed to run `ast-grep`: Exec format error", true},
        {failing.path(), "ast_grep: search failed: pattern does not parse", true},
        {silent.path(), "ast_grep: search failed", true},
    };
    for (Case const& c : cases) {
        ToolResult const result = call(R"j({"pattern":"$X"})j", c.path.string(), none.path());
        EXPECT_EQ(result.output, c.output) << c.path;
        EXPECT_EQ(result.is_error, c.error) << c.path;
    }
}

// The empty search path would find no program, yet these calls report argument errors, so the
// arguments are checked before the program is looked up; a pattern of only blanks counts as empty.
TEST_F(AstGrepToolTest, RefusedArguments) {
    fs::path const nowhere = "/nonexistent";
    EXPECT_EQ(call(R"j({"pattern":" \t"})j", "", nowhere).output, "ast_grep: `pattern` must be non-empty.");
    ToolResult const missing = call(R"j({"paths":["a"]})j", "", nowhere);
    EXPECT_TRUE(missing.output.starts_with("ast_grep: invalid arguments: missing field `pattern`")) << missing.output;
    EXPECT_TRUE(missing.output.ends_with(R"j(. Expected {"pattern":"<pat>"}.)j")) << missing.output;
    EXPECT_TRUE(call("[", "", nowhere).is_error);
}

// Entries whose file is missing, empty or not a string, and entries that are not objects, are
// skipped. Lines are 0-based in the output and shown 1-based (0 becomes 1, 41 becomes 42); a
// negative line or a missing or non-object range gives 1. Text that is not a string becomes empty,
// and "\r\n" cuts the text at its first line.
TEST(AstGrepOutput, MatchesAndListing) {
    std::string const output = R"j([
        {"file":"a.rs","text":"first\r\n  second","range":{"start":{"line":0}}},
        {"file":"","text":"empty name"},
        {"file":7,"text":"not a name"},
        "not a match",
        {"file":"b.rs","text":"    indented  \t","range":{"start":{"line":-4}}},
        {"file":"a.rs","text":5,"range":{"start":{"line":41}}},
        {"file":"a.rs","range":[]}
    ])j";
    std::vector<AstGrepMatch> const matches = parse_matches(output);
    EXPECT_EQ(matches, (std::vector<AstGrepMatch>{
                           {"a.rs", "first", 1}, {"b.rs", "    indented", 1}, {"a.rs", "", 42}, {"a.rs", "", 1}}));
    // Files are grouped only while consecutive: "a.rs" gets a second heading because "b.rs" comes
    // between, and leading indentation is kept.
    EXPECT_EQ(format_matches(matches, "p"),
              "a.rs\n  1: first\n\nb.rs\n  1:     indented\n\na.rs\n  42: \n  1: \n\n[4 match(es)]");
    EXPECT_EQ(parse_matches("not json"), std::vector<AstGrepMatch>{});
    EXPECT_EQ(parse_matches(R"j({"file":"a.rs"})j"), std::vector<AstGrepMatch>{});
    EXPECT_EQ(format_matches({}, " $X "), "No matches for pattern:  $X ");

    // With 150 matches only the first 100 rows are listed and the footer gives both counts; with
    // exactly 100 the normal count footer is used.
    std::vector<AstGrepMatch> many;
    for (std::uint64_t i = 1; i <= 150; ++i) many.push_back({"m.rs", "x", i});
    std::string const capped = format_matches(many, "p");
    EXPECT_NE(capped.find("  100: x\n"), std::string::npos);
    EXPECT_EQ(capped.find("  101: x"), std::string::npos);
    EXPECT_TRUE(capped.ends_with("  100: x\n\n\n[showing 100 of 150 matches; narrow the pattern or paths]"));
    many.resize(100);
    EXPECT_TRUE(format_matches(many, "p").ends_with("  100: x\n\n[100 match(es)]"));
}

} // namespace
} // namespace nimbrell::ast_grep
