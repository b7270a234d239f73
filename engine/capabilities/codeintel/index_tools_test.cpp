/*
 * Drives the code-index tools end to end: each test registers the real tool set into a fresh tool
 * map, writes a small source tree into a temporary directory and runs one tool at a time through
 * its `execute` coroutine, comparing the exact answer text and error flag. The fixture tree holds
 * a Go call chain across three files, a two-function Rust cycle, one Rust type with no calls and a
 * text file whose extension has no language. One test grows the tree past the index size limit to
 * check that every index tool refuses it while the plain text search still answers.
 */
#include "engine/capabilities/codeintel/index_tools.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/codeintel/register_tools.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::codeintel {
namespace {

namespace fs = std::filesystem;
using world::test_util::write_file;

// The part of a `ToolResult` the tests compare; the defaulted equality lets one `EXPECT_EQ` check
// text and error flag together.
struct Answer {
    std::string text;
    bool is_error;
    friend bool operator==(Answer const&, Answer const&) = default;
};
// GoogleTest finds this overload by name and uses it to print an `Answer` in a failure message,
// prefixed "error: " or "ok: ".
void PrintTo(Answer const& a, std::ostream* out) {
    *out << (a.is_error ? "error: " : "ok: ") << a.text;
}

class IndexToolsTest : public ::testing::Test {
protected:
    // The tree gives eight indexed symbols: main, serve, handle, store and done in Go, and ping,
    // pong and Unused in Rust; notes.txt has no language, so it adds none.
    IndexToolsTest() {
        map = new_tool_map();
        register_tools(*map, runtime, ".nimbrell", world::GitEnvironment{});
        // A Go service calls a Python-free chain; a Rust crate and a Kotlin file call across files.
        write_file(dir.path(), "cmd/main.go",
                   "package main\n\nfunc main() {\n\tserve()\n\tserve()\n}\n\nfunc serve() {\n\thandle()\n}\n");
        // handle is the only link from cmd to db, so db/store.go has one direct dependent,
        // cmd/handle.go, and cmd/main.go reaches it only at the second level.
        write_file(dir.path(), "cmd/handle.go", "package main\n\nfunc handle() {\n\tstore()\n}\n");
        write_file(dir.path(), "db/store.go", "package db\n\nfunc store() {\n\tdone()\n}\n\nfunc done() {}\n");
        write_file(dir.path(), "lib/a.rs", "fn ping() {\n    pong();\n}\n");
        // pong calls back into ping in the other file, so a walk from either meets a cycle; Unused
        // is a symbol with no calls.
        write_file(dir.path(), "lib/b.rs", "fn pong() {\n    ping();\n}\n\nstruct Unused;\n");
        write_file(dir.path(), "notes.txt", "serve\n");
    }
    // Builds a registry holding only `tool`, fetches it and runs it to completion on the fixture's
    // runtime with the temporary directory as working directory, so relative paths in the
    // arguments resolve against the tree.
    Answer run(std::string const& tool, std::string arguments) {
        std::vector<std::string> const names{tool};
        auto registry = tool::registry_subset(*map, names);
        std::shared_ptr<Tool> found = tool::registry_get(*registry, tool);
        EXPECT_NE(found, nullptr) << tool;
        ToolContext context;
        context.working_dir = dir.path();
        ToolResult const result = *runtime.block_on(found->execute(std::move(arguments), context));
        return {result.output, result.is_error};
    }

    korvane::async::Runtime runtime;
    korvane::testing::TempDir dir;
    std::shared_ptr<ToolMap> map;
};

TEST_F(IndexToolsTest, TracesWalkTheGraphBreadthFirst) {
    // main calls serve twice but serve is listed once, at the first depth it is reached; with no
    // depth given the walk stops at 3, so done at depth 4 is missing.
    EXPECT_EQ(run("trace_callees", R"({"symbol":"main"})"), (Answer{"Callees of main (Function) in cmd/main.go:\n"
                                                                    "  [depth 1] serve (Function) — cmd/main.go\n"
                                                                    "    [depth 2] handle (Function) — cmd/handle.go\n"
                                                                    "      [depth 3] store (Function) — db/store.go\n",
                                                                    false}));
    // A depth of 9 is capped at 5; the chain ends at done on depth 4, so the cap adds nothing
    // beyond it.
    EXPECT_EQ(run("trace_callees", R"({"symbol":"main","depth":9})").text,
              "Callees of main (Function) in cmd/main.go:\n"
              "  [depth 1] serve (Function) — cmd/main.go\n"
              "    [depth 2] handle (Function) — cmd/handle.go\n"
              "      [depth 3] store (Function) — db/store.go\n"
              "        [depth 4] done (Function) — db/store.go\n");
    // Depth 0 walks no level, so even a symbol that has a caller reports none.
    EXPECT_EQ(run("trace_callers", R"({"symbol":"handle","depth":0})").text,
              "Callers of handle (Function) in cmd/handle.go:\n  (no callers found)\n");
    // A cycle shows the other end once and never the start again.
    EXPECT_EQ(run("trace_callers", R"({"symbol":"ping","depth":null})").text,
              "Callers of ping (Function) in lib/a.rs:\n  [depth 1] pong (Function) — lib/b.rs\n");
    // An unknown name is an error, and the count covers all eight symbols of the tree.
    EXPECT_EQ(run("trace_callers", R"({"symbol":"nope"})"),
              (Answer{"Symbol 'nope' not found in code graph (8 symbols indexed).", true}));
    // A missing symbol, a negative depth and a fractional depth are each rejected with the tool
    // name first and the expected argument shape last.
    for (std::string const args :
         {R"({"depth":2})", R"({"symbol":"main","depth":-1})", R"({"symbol":"main","depth":1.5})"}) {
        Answer const bad = run("trace_callees", args);
        EXPECT_TRUE(bad.is_error);
        EXPECT_TRUE(bad.text.starts_with("trace_callees: invalid arguments: ")) << bad.text;
        EXPECT_TRUE(bad.text.ends_with(". Expected {\"symbol\":\"<name>\"}.")) << bad.text;
    }
    // The next call after a bad one works.
    EXPECT_FALSE(run("trace_callees", R"({"symbol":"serve","depth":1})").is_error);
}

TEST_F(IndexToolsTest, ChainsAndFileDependencies) {
    // Four hops is the number of edges between the five symbols main, serve, handle, store and
    // done.
    EXPECT_EQ(run("trace_chain", R"({"from":"main","to":"done"})"),
              (Answer{"Call chain from 'main' to 'done' (4 hops):\n"
                      "  main (Function) — cmd/main.go\n"
                      "  → serve (Function) — cmd/main.go\n"
                      "  → handle (Function) — cmd/handle.go\n"
                      "  → store (Function) — db/store.go\n"
                      "  → done (Function) — db/store.go\n",
                      false}));
    // Edges are followed only from caller to callee, so the reverse direction finds no chain, and
    // that answer is not an error.
    EXPECT_EQ(run("trace_chain", R"({"from":"done","to":"main"})"),
              (Answer{"No call chain found from 'done' to 'main' (max 10 hops).", false}));
    // With both names unknown only the source is reported, so `from` is checked first.
    EXPECT_EQ(run("trace_chain", R"({"from":"x","to":"y"})"),
              (Answer{"Source symbol 'x' not found in code graph.", true}));
    EXPECT_EQ(run("trace_chain", R"({"from":"main","to":"y"})"),
              (Answer{"Target symbol 'y' not found in code graph.", true}));

    // cmd/handle.go calls store directly; cmd/main.go reaches it only through handle, so it is
    // indirect and the total is 2.
    EXPECT_EQ(run("blast_radius", R"({"file":"db/store.go"})"),
              (Answer{"Blast radius for db/store.go:\n\n"
                      "DIRECT DEPENDENTS (1 files):\n  cmd/handle.go\n"
                      "\nINDIRECT DEPENDENTS (1 files):\n  cmd/main.go\n"
                      "\nTOTAL IMPACT: 2 files\n",
                      false}));
    // An absolute path inside the working directory is shown relative to it; nothing calls into
    // cmd/main.go, so every section is empty.
    EXPECT_EQ(run("blast_radius", R"({"file":")" + (dir / "cmd/main.go").string() + R"("})").text,
              "Blast radius for cmd/main.go:\n\nDIRECT DEPENDENTS (0 files):\n  (none)\n"
              "\nINDIRECT DEPENDENTS (0 files):\n  (none)\n\nTOTAL IMPACT: 0 files\n");
    EXPECT_EQ(run("file_dependencies", R"({"file":"cmd/handle.go"})"),
              (Answer{"File dependencies for cmd/handle.go:\n\nUSES (1 files):\n  db/store.go\n"
                      "\n\nUSED BY (1 files):\n  cmd/main.go\n",
                      false}));
    // A file with no indexed symbols is an error, although the text search in the next test finds
    // a word in it.
    EXPECT_EQ(run("file_dependencies", R"({"file":"notes.txt"})"),
              (Answer{"File 'notes.txt' not found in the code graph (no indexed symbols).", true}));
    // A wrong key is rejected, and the message names the expected `file` key.
    Answer const wrong_key = run("blast_radius", R"({"path":"db/store.go"})");
    EXPECT_TRUE(wrong_key.is_error);
    EXPECT_TRUE(wrong_key.text.starts_with("blast_radius: invalid arguments: ")) << wrong_key.text;
    EXPECT_NE(wrong_key.text.find("file"), std::string::npos) << wrong_key.text;
    EXPECT_TRUE(wrong_key.text.ends_with(". Expected {\"file\":\"<path>\"}.")) << wrong_key.text;
}

TEST_F(IndexToolsTest, OverBudgetTreesAreRefusedByEveryIndexTool) {
    { std::ofstream(dir / "huge.c"); }
    // The file is extended to one byte over 256 MiB without writing data, so the tree is over the
    // limit whatever else it holds.
    ASSERT_EQ(::truncate((dir / "huge.c").c_str(), 268'435'457), 0);
    // Which files the walk meets before the large one depends on the folder's listing order.
    std::string const tail = " MiB) - start Nimbrell from a project subdirectory such as the repository root";
    std::vector<std::pair<std::string, std::string>> const calls = {{"trace_callers", R"({"symbol":"main"})"},
                                                                    {"trace_callees", R"({"symbol":"main"})"},
                                                                    {"trace_chain", R"({"from":"a","to":"b"})"},
                                                                    {"blast_radius", R"({"file":"a.rs"})"},
                                                                    {"file_dependencies", R"({"file":"a.rs"})"}};
    // Each tool checks the size on its own call, and each refusal starts with that tool's name.
    for (auto const& [tool, args] : calls) {
        Answer const refused = run(tool, args);
        EXPECT_TRUE(refused.is_error);
        EXPECT_TRUE(refused.text.starts_with(tool + ": working directory too large to index (over 256."))
            << refused.text;
        EXPECT_TRUE(refused.text.ends_with(", limit 256.0" + tail)) << refused.text;
    }
    // The text search needs no index.
    Answer const text = run("find_references", R"({"symbol":"serve","path":"notes.txt"})");
    EXPECT_EQ(text, (Answer{"References for 'serve' in notes.txt:\n\nUSAGES (1):\n  :1: serve", false}));
}

// Registering twice must leave one tool per name, eight in all. Each is keyed by its own name,
// needs no approval, is marked neither read-only nor parallel-safe, and shows its raw arguments as
// approval text.
TEST(RegisterTools, EightToolsOnceEachReplacingNamesakes) {
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    register_tools(*map, runtime, ".nimbrell", world::GitEnvironment{});
    register_tools(*map, runtime, ".nimbrell", world::GitEnvironment{});
    std::vector<std::string> const names(tool_names.begin(), tool_names.end());
    auto const tools = map->collect(names);
    ASSERT_EQ(tools.size(), 8u);
    for (std::size_t i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].second->name(), tools[i].first);
        EXPECT_FALSE(tools[i].second->requires_approval("{}"));
        EXPECT_FALSE(tools[i].second->is_read_only());
        EXPECT_FALSE(tools[i].second->parallel_safe("{}"));
        EXPECT_EQ(tools[i].second->approval_text("{\"x\":1}"), "{\"x\":1}");
    }
}

} // namespace
} // namespace nimbrell::codeintel
