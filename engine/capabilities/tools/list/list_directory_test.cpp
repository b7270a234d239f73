/*
 * Checks the list_directory tool against real temporary folders through the default local world,
 * running each call to completion on the fixture's runtime and comparing whole results. call gives
 * the context the temp folder as working directory unless a case passes another, and ok and error
 * build expected results that differ only in the error flag. Cases cover the declared schema,
 * default and capped depth, skipped folders, the 200 entry cap, relative paths, empty folders,
 * errors with hints, a world confined to a root, and malformed arguments.
 */
#include "engine/capabilities/tools/list/list_directory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::list {
namespace {

namespace fs = std::filesystem;
using world::test_util::write_file;

class ListDirectoryTest : public ::testing::Test {
protected:
    ToolResult call(std::string arguments, fs::path working_dir = {}) {
        ToolContext context;
        context.working_dir = working_dir.empty() ? tmp_.path() : working_dir;
        auto outcome = rt_.block_on(tool_.execute(std::move(arguments), std::move(context)));
        EXPECT_TRUE(outcome.has_value());
        return std::move(*outcome);
    }

    static ToolResult ok(std::string text) { return ToolResult{"", std::move(text), {}, false}; }
    static ToolResult error(std::string text) { return ToolResult{"", std::move(text), {}, true}; }

    korvane::async::Runtime rt_;
    korvane::testing::TempDir tmp_;
    // Declared after rt_, so the runtime exists when the tool takes it; the default extra skip
    // name applies, so .nimbrell is skipped.
    ListDirectoryTool tool_{rt_, world::default_local_world(rt_)};
};

TEST_F(ListDirectoryTest, DeclaresItselfToTheModel) {
    EXPECT_EQ(tool_.name(), "list_directory");
    EXPECT_EQ(tool_.description(),
              "List a directory tree (indented; directories end with '/'). `depth` controls recursion (default 2, max "
              "5). Build/VCS/cache directories (node_modules, .git, target, …) are skipped. Relative paths resolve "
              "against the working directory.");
    EXPECT_EQ(tool_.parameters(), korvane::json::Value::parse(R"json({"type":"object","properties":{
        "path":{"type":"string","description":"Directory to list (default: the working directory)"},
        "depth":{"type":"integer","description":"Max recursion depth (default 2, max 5)"}}})json"));
    // These three are not overridden by ListDirectoryTool, so they check what it inherits from
    // Tool.
    EXPECT_FALSE(tool_.requires_approval("{}"));
    EXPECT_TRUE(tool_.is_read_only());
    EXPECT_FALSE(tool_.is_file_reader());
    EXPECT_TRUE(tool_.parallel_safe("{}"));
    EXPECT_EQ(tool_.approval_text(R"({"path":"x"})"), R"({"path":"x"})");
}

TEST_F(ListDirectoryTest, ListsTheWorkingDirectoryThreeLevelsDeepByDefault) {
    write_file(tmp_.path(), "b.txt");
    write_file(tmp_.path(), "a/one.txt");
    write_file(tmp_.path(), "a/b/two.txt");
    write_file(tmp_.path(), "a/b/c/three.txt");
    write_file(tmp_.path(), "a/b/c/d/four.txt");
    write_file(tmp_.path(), "Z.txt");
    // Depth 2 shows levels 0 to 2, so c's contents at level 3 are left out. Names follow byte
    // order, Z.txt before a/, with files and folders mixed.
    std::string const expected = "Z.txt\n"
                                 "a/\n"
                                 "  b/\n"
                                 "    c/\n"
                                 "    two.txt\n"
                                 "  one.txt\n"
                                 "b.txt";
    EXPECT_EQ(call("{}"), ok(expected));
    // A null field counts as absent.
    EXPECT_EQ(call(R"({"path":null,"depth":null})"), ok(expected));
    EXPECT_EQ(call(R"({"path":"."})"), ok(expected));
}

TEST_F(ListDirectoryTest, DepthIsCappedAtFive) {
    write_file(tmp_.path(), "l0/l1/l2/l3/l4/l5/l6/deep.txt");
    // Depth 0 shows only the top level; l0 is marked as a folder but not entered.
    EXPECT_EQ(call(R"({"depth":0})"), ok("l0/"));
    std::string const five = "l0/\n  l1/\n    l2/\n      l3/\n        l4/\n          l5/";
    EXPECT_EQ(call(R"({"depth":5})"), ok(five));
    // 9 is capped to 5 and gives the same answer, l6 staying hidden.
    EXPECT_EQ(call(R"({"depth":9})"), ok(five));
}

TEST_F(ListDirectoryTest, SkippedFoldersAreShownButNotEntered) {
    write_file(tmp_.path(), "src/node_modules/dep/index.js");
    write_file(tmp_.path(), "src/main.cpp");
    write_file(tmp_.path(), ".git/HEAD");
    write_file(tmp_.path(), ".nimbrell/state.json");
    write_file(tmp_.path(), ".hidden/seen.txt");
    write_file(tmp_.path(), "lib/node_modules"); // a file of a skipped name is listed like any file
    // A link to a folder is listed as a plain name and not followed.
    fs::create_directory_symlink("src", tmp_ / "src_link");
    // .hidden is entered: only listed names are skipped, not every dot folder.
    EXPECT_EQ(call("{}"), ok(".git/ (skipped)\n"
                             ".hidden/\n"
                             "  seen.txt\n"
                             ".nimbrell/ (skipped)\n"
                             "lib/\n"
                             "  node_modules\n"
                             "src/\n"
                             "  main.cpp\n"
                             "  node_modules/ (skipped)\n"
                             "src_link"));

    // The extra name comes from the tool's settings.
    ListDirectoryTool custom(rt_, world::default_local_world(rt_), ".hidden");
    ToolContext context;
    context.working_dir = tmp_.path();
    auto result = rt_.block_on(custom.execute(R"({"depth":0})", context));
    ASSERT_TRUE(result.has_value());
    // With .hidden as the extra name, .nimbrell is entered, so the extra name replaces the default
    // one while .git stays skipped.
    EXPECT_EQ(result->output, ".git/ (skipped)\n.hidden/ (skipped)\n.nimbrell/\nlib/\nsrc/\nsrc_link");
}

TEST_F(ListDirectoryTest, AnswersHoldAtMostTwoHundredEntries) {
    auto numbered = [](int i) {
        std::string name = std::to_string(i);
        return "f" + std::string(3 - name.size(), '0') + name;
    };
    // Zero-padded names keep the order equal to the numbering; exactly 200 entries get no note,
    // since the cut starts past 200.
    for (int i = 0; i < 200; ++i) write_file(tmp_.path(), "exact/" + numbered(i));
    std::string all;
    for (int i = 0; i < 200; ++i) all += (i ? "\n" : "") + numbered(i);
    EXPECT_EQ(call(R"({"path":"exact"})"), ok(all));

    // 500 entries spread over folders: the first 200 lines of the depth-first order.
    for (int d = 0; d < 5; ++d) {
        // 5 folders of 99 files make 500 lines.
        for (int i = 0; i < 99; ++i) write_file(tmp_.path(), "many/d" + std::to_string(d) + "/" + numbered(i));
    }
    std::vector<std::string> lines;
    for (int d = 0; d < 5; ++d) {
        lines.push_back("d" + std::to_string(d) + "/");
        for (int i = 0; i < 99; ++i) lines.push_back("  " + numbered(i));
    }
    ASSERT_EQ(lines.size(), 500u);
    std::string first;
    for (std::size_t i = 0; i < 200; ++i) first += (i ? "\n" : "") + lines[i];
    EXPECT_EQ(call(R"({"path":"many"})"), ok(first + "\n  ... (truncated at 200 entries)"));
}

TEST_F(ListDirectoryTest, RelativePathsResolveAgainstTheCallsWorkingDirectory) {
    write_file(tmp_.path(), "work/sub/x.txt");
    // sub resolves against work, the call's working directory.
    EXPECT_EQ(call(R"({"path":"sub"})", tmp_ / "work"), ok("x.txt"));
    // An absolute path ignores the working directory.
    EXPECT_EQ(call(R"({"path":")" + (tmp_ / "work").string() + R"("})", "/"), ok("sub/\n  x.txt"));
}

TEST_F(ListDirectoryTest, EmptyFolderGivesAnEmptyAnswer) {
    fs::create_directory(tmp_ / "empty");
    EXPECT_EQ(call(R"({"path":"empty"})"), ok(""));
}

TEST_F(ListDirectoryTest, PathsThatAreNoFolderAreErrors) {
    write_file(tmp_.path(), "file.txt", "x");
    write_file(tmp_.path(), "src/a.txt");
    std::string const base = tmp_.path().string();
    // A file gets an error without a hint.
    EXPECT_EQ(call(R"({"path":"file.txt"})"), error("Not a directory: " + base + "/file.txt"));

    fs::path const missing = tmp_ / "src/missing";
    // The nearest existing folder of src/missing is src, which holds a.txt, so the hint is not
    // empty.
    std::string const hint = tools::nearest_directory_hint(missing, tmp_.path());
    EXPECT_FALSE(hint.empty());
    EXPECT_EQ(call(R"({"path":"src/missing"})"), error("Directory not found: " + base + "/src/missing" + hint));
}

TEST_F(ListDirectoryTest, ARefusingWorldIsQuoted) {
    write_file(tmp_.path(), "proj/in.txt");
    write_file(tmp_.path(), "other/out.txt");
    world::LocalWorldOptions options;
    options.root = tmp_ / "proj";
    ListDirectoryTool confined(rt_, std::make_shared<world::LocalWorld>(rt_, options));
    ToolContext context; // no working directory: the world's root
    auto result = rt_.block_on(confined.execute(R"({"path":"../other"})", context));
    ASSERT_TRUE(result.has_value());
    // The world reports canonical paths, so the expectation uses the canonical temp folder.
    std::string const base = fs::canonical(tmp_.path()).string();
    EXPECT_EQ(*result, error("list_directory: " + base + "/other is outside the world's root " + base + "/proj"));
    result = rt_.block_on(confined.execute("{}", context));
    ASSERT_TRUE(result.has_value());
    // With no path the call lists the world's root.
    EXPECT_EQ(*result, ok("in.txt"));
}

TEST_F(ListDirectoryTest, ArgumentsThatDoNotReadAreErrors) {
    for (std::string const arguments :
         {R"({"depth":"2"})", R"({"depth":-1})", R"({"depth":1.5})", R"({"path":"a","path":"b"})", "not json"}) {
        SCOPED_TRACE(arguments);
        // The expectation reuses the parser's own error text, so only the tool's wrapping is
        // pinned. The cases are a string, negative and fractional depth, a repeated key and text
        // that is not JSON.
        auto parsed = tool_args::parse<Args>(arguments);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(call(arguments), error("list_directory: invalid arguments: " + parsed.error().text() +
                                         ". Expected {\"path\":\"<dir>\",\"depth\":<int>} (both optional)."));
    }
}

} // namespace
} // namespace nimbrell::list
