#include "engine/capabilities/codeintel/index_build.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::index {
namespace {

namespace fs = std::filesystem;
using world::test_util::write_file;

class IndexBuildTest : public ::testing::Test {
protected:
    std::shared_ptr<CodeIndex const> build(IndexBudget budget = tool_budget) {
        auto built = build_index(cache, dir.path(), budget);
        EXPECT_TRUE(built) << (built ? "" : built.error());
        return built ? *built : nullptr;
    }
    fs::path root() const { return canonicalize_or_self(dir.path()); }
    // "name@file" of the callee (callers) edges of the one symbol called `name`.
    std::vector<std::string> edges(CodeIndex const& index, std::string const& name, Direction direction) {
        std::vector<std::string> out;
        std::vector<IndexedSymbol const*> const found = index.symbols_named(name);
        EXPECT_EQ(found.size(), 1u) << name;
        if (found.empty()) return out;
        auto const* list =
            direction == Direction::Callees ? index.callees_of(found[0]->id) : index.callers_of(found[0]->id);
        if (list == nullptr) return out;
        for (CallEdge const& e : *list) {
            IndexedSymbol const* s = index.symbol(e.id);
            out.push_back(s->name + "@" + relative_display_path(s->file, root()) + ":" + std::to_string(e.line));
        }
        return out;
    }

    korvane::testing::TempDir dir;
    korvane::async::Runtime runtime;
    CodeIndexCache cache{walk_skip::make_skip_filter(".nimbrell"), &runtime, world::GitEnvironment{}};
};

TEST_F(IndexBuildTest, CallsResolveToTheNearestNamesake) {
    write_file(dir.path(), "app/main.py",
               "def parse(x):\n    return x\n\n"
               "def main():\n    parse(1)\n    helper()\n    main()\n    parse(2)\n");
    write_file(dir.path(), "app/util.py", "def helper():\n    shared()\n\ndef parse(x):\n    return x\n");
    // Two candidates elsewhere with the same score: the smaller path wins.
    write_file(dir.path(), "lib/b.py", "def shared():\n    pass\n");
    write_file(dir.path(), "lib/a.py", "def shared():\n    pass\n");
    // A call inside an arrow function assigned at file level has no caller.
    write_file(dir.path(), "web/ui.js",
               "const handler = () => render();\nfunction render() { draw(); }\nfunction draw() {}\n"
               "export function run() { render(); }\n");
    auto const index = build();
    ASSERT_TRUE(index);
    // Same file over same folder; the call of main's own name gives no edge; edges are not merged.
    EXPECT_EQ(edges(*index, "main", Direction::Callees),
              (std::vector<std::string>{"parse@app/main.py:5", "helper@app/util.py:6", "parse@app/main.py:8"}));
    EXPECT_EQ(edges(*index, "helper", Direction::Callees), (std::vector<std::string>{"shared@lib/a.py:2"}));
    EXPECT_EQ(edges(*index, "draw", Direction::Callers), (std::vector<std::string>{"render@web/ui.js:2"}));
    // An exported function is two symbols with one id: listed twice under its name.
    std::vector<IndexedSymbol const*> const run = index->symbols_named("run");
    ASSERT_EQ(run.size(), 2u);
    EXPECT_EQ(run[0], run[1]);
    EXPECT_EQ(kind_text(run[0]->kind), "Function"); // the declaration, inserted after the export
    // render is called from run only (the arrow function's call has no caller).
    std::vector<IndexedSymbol const*> const render = index->symbols_named("render");
    ASSERT_EQ(render.size(), 1u);
    ASSERT_NE(index->callers_of(render[0]->id), nullptr);
    EXPECT_EQ(index->callers_of(render[0]->id)->size(), 1u);
}

TEST_F(IndexBuildTest, TheWalkTakesOnlySourceFilesOutsideSkippedFolders) {
    write_file(dir.path(), "build/keep.rs", "fn keep() {}\n");
    write_file(dir.path(), "node_modules/dep/index.js", "function dep() {}\n");
    write_file(dir.path(), "src/.nimbrell/x.py", "def hidden(): pass\n");
    write_file(dir.path(), "Main.RS", "fn upper() {}\n");
    write_file(dir.path(), "a.pyi", "def stub(): ...\n");
    write_file(dir.path(), "page.html", "<div></div>\n");
    write_file(dir.path(), "ignored.go", "package x\nfunc Ignored() {}\n");
    write_file(dir.path(), ".gitignore", "ignored.go\n");
    ASSERT_EQ(::system(("git init -q " + dir.path().string()).c_str()), 0);
    auto const index = build();
    ASSERT_TRUE(index);
    // "build" is skipped below the root, but a root named build is walked.
    EXPECT_TRUE(index->symbols_named("keep").empty());
    for (std::string const name : {"dep", "hidden", "upper", "stub", "div", "Ignored"})
        EXPECT_TRUE(index->symbols_named(name).empty()) << name;
    CodeIndexCache build_cache(walk_skip::make_skip_filter(".nimbrell"), nullptr, world::GitEnvironment{});
    auto const inside = build_index(build_cache, dir / "build", tool_budget);
    ASSERT_TRUE(inside);
    EXPECT_EQ((*inside)->symbols_named("keep").size(), 1u);
    // A folder that does not exist gives an empty index.
    auto const none = build_index(build_cache, dir / "missing", tool_budget);
    ASSERT_TRUE(none);
    EXPECT_EQ((*none)->symbol_count(), 0u);
}

TEST_F(IndexBuildTest, BudgetRefusals) {
    write_file(dir.path(), "a.rs", "fn a() {}\n"); // 10 bytes
    write_file(dir.path(), "b.rs", "fn b() {}\n"); // 10 bytes
    write_file(dir.path(), "c.rs", "fn c() {}\n"); // 10 bytes
    std::string const tail = " - start Nimbrell from a project subdirectory such as the repository root";
    EXPECT_TRUE(build_index(cache, dir.path(), {3, 30}));
    auto const files = build_index(cache, dir.path(), {2, 30});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "working directory too large to index (2 source files so far, limit 2)" + tail);
    auto const bytes = build_index(cache, dir.path(), {3, 29});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(),
              "working directory too large to index (over 0.0 MiB of source in 2 files, limit 0.0 MiB)" + tail);
    // A sparse file one byte over 256 MiB is refused before anything is read.
    korvane::testing::TempDir big;
    { std::ofstream(big / "huge.c"); }
    ASSERT_EQ(::truncate((big / "huge.c").c_str(), 268'435'457), 0);
    auto const huge = build_index(cache, big.path(), tool_budget);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(),
              "working directory too large to index (over 256.0 MiB of source in 0 files, limit 256.0 MiB)" + tail);
    // A refusal keeps the index cached before it.
    auto const again = build_index(cache, dir.path(), {3, 30});
    ASSERT_TRUE(again);
    EXPECT_TRUE(cache.last_build().cache_hit);
}

TEST_F(IndexBuildTest, UnchangedFilesAreNotReadAgain) {
    write_file(dir.path(), "a.py", "def alpha():\n    beta()\n");
    write_file(dir.path(), "b.py", "def beta():\n    pass\n");
    auto const first = build();
    ASSERT_TRUE(first);
    EXPECT_EQ(cache.last_build().files_parsed, 2u);
    // Nothing changed: the same index, nothing read.
    EXPECT_EQ(build(), first);
    EXPECT_TRUE(cache.last_build().cache_hit);

    // b.py gets new text of the same size and its old time back; a.py is touched. Only a.py is
    // read again, so b.py still shows what it held when it was read.
    struct stat before {};
    ASSERT_EQ(::stat((dir / "b.py").c_str(), &before), 0);
    write_file(dir.path(), "b.py", "def zeta():\n    pass\n");
    timespec const times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.py").c_str(), times, 0), 0);
    write_file(dir.path(), "a.py", "def alpha():\n    beta()\n    beta()\n");
    timespec const later[2] = {{before.st_mtim.tv_sec + 5, 0}, {before.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "a.py").c_str(), later, 0), 0);
    auto const second = build();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(cache.last_build().files_parsed, 1u);
    EXPECT_EQ(second->symbols_named("beta").size(), 1u);
    EXPECT_TRUE(second->symbols_named("zeta").empty());
    EXPECT_EQ(edges(*second, "alpha", Direction::Callees), (std::vector<std::string>{"beta@b.py:2", "beta@b.py:3"}));
    // The first index is still whole for whoever holds it.
    EXPECT_EQ(edges(*first, "alpha", Direction::Callees), (std::vector<std::string>{"beta@b.py:2"}));

    // A removed file leaves the index.
    fs::remove(dir / "b.py");
    auto const third = build();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->symbols_named("beta").empty());
    EXPECT_EQ(cache.last_build().files_parsed, 0u);
}

TEST_F(IndexBuildTest, GraphQueries) {
    // f0 calls f1 ... calls f11; g calls f0 from another file.
    std::string chain;
    for (int i = 0; i <= 11; ++i) {
        chain += "def f" + std::to_string(i) + "():\n";
        chain += i < 11 ? "    f" + std::to_string(i + 1) + "()\n" : "    pass\n";
    }
    write_file(dir.path(), "chain.py", chain);
    write_file(dir.path(), "other/g.py", "def g():\n    f0()\n    h()\n\ndef h():\n    g()\n");
    write_file(dir.path(), "third/t.py", "def t():\n    g()\n");
    auto const index = build();
    ASSERT_TRUE(index);
    auto id = [&](std::string const& name) { return index->symbols_named(name).at(0)->id; };
    // Ten calls are found, eleven are not.
    std::optional<std::vector<std::uint64_t>> const ten = index->call_chain(id("f0"), id("f10"));
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->size(), 11u);
    EXPECT_EQ(ten->back(), id("f10"));
    EXPECT_FALSE(index->call_chain(id("f0"), id("f11")));
    EXPECT_EQ(index->call_chain(id("g"), id("g")), std::vector<std::uint64_t>{id("g")});
    // Breadth first with the smallest depth; a cycle (g, h) shows each once; depth 0 gives nothing.
    using Reached = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    EXPECT_EQ(index->reachable(id("g"), 2, Direction::Callees), (Reached{{id("f0"), 1}, {id("h"), 1}, {id("f1"), 2}}));
    EXPECT_EQ(index->reachable(id("f0"), 3, Direction::Callers), (Reached{{id("g"), 1}, {id("h"), 2}, {id("t"), 2}}));
    EXPECT_TRUE(index->reachable(id("g"), 0, Direction::Callees).empty());
    // Files holding callers of chain.py's symbols, without chain.py itself.
    std::vector<fs::path> files = index->dependent_files(root() / "chain.py", 3);
    std::set<fs::path> const got(files.begin(), files.end());
    EXPECT_EQ(got, (std::set<fs::path>{root() / "other/g.py", root() / "third/t.py"}));
    EXPECT_TRUE(index->dependent_files(root() / "nothing.py", 3).empty());
}

// Every table of an index as text, reached from the symbols of `files`: each file's ids, each
// name's list, and the callee and caller lists of every symbol, edges with their lines.
std::string dump(CodeIndex const& index, std::vector<fs::path> const& files, fs::path const& root) {
    std::string out;
    std::set<std::string> names;
    auto show = [&](std::uint64_t id) {
        IndexedSymbol const* s = index.symbol(id);
        if (s == nullptr) return std::string("?");
        return s->name + "@" + relative_display_path(s->file, root) + ":" + std::to_string(s->start_line) + "-" +
               std::to_string(s->end_line) + " " + kind_text(s->kind);
    };
    for (fs::path const& file : files) {
        out += "file " + relative_display_path(file, root) + ":";
        if (std::vector<std::uint64_t> const* ids = index.file_symbol_ids(file))
            for (std::uint64_t const id : *ids) {
                out += " " + show(id);
                names.insert(index.symbol(id)->name);
            }
        out += "\n";
    }
    for (std::string const& name : names) {
        out += "name " + name + ":";
        for (IndexedSymbol const* s : index.symbols_named(name)) {
            out += " " + show(s->id);
            for (auto [list, arrow] : {std::pair{index.callees_of(s->id), " ->"}, {index.callers_of(s->id), " <-"}})
                if (list != nullptr)
                    for (CallEdge const& e : *list) out += arrow + show(e.id) + "#" + std::to_string(e.line);
        }
        out += "\n";
    }
    out += "count " + std::to_string(index.symbol_count()) + "\n";
    return out;
}

// Edits that change the candidates of called names in other files, applied one after another to a
// cached index: after each, the index equals a build from scratch, whether the previous index is
// still held (the update works on a copy) or not (in place), and a held index stays as it was.
TEST(IndexBuildUpdate, EqualsAFullBuildAfterEveryEdit) {
    struct Edit {
        std::string what;
        std::string file;
        std::optional<std::string> text; // none: remove the file
    };
    std::vector<Edit> const edits = {
        {"lines shift under the callers of b", "lib/b.py", "\n\ndef beta():\n    gamma()\n\ndef gamma():\n    pass\n"},
        {"a nearer namesake appears", "app/beta.py", "def beta():\n    gamma()\n"},
        {"a caller in the middle calls more", "app/m.py", "def mid():\n    beta()\n    gamma()\n    beta()\n"},
        {"the nearer namesake is renamed", "app/beta.py", "def zeta():\n    gamma()\n"},
        {"the callee's own file goes", "lib/b.py", std::nullopt},
        {"it comes back with the export twice", "lib/b.js",
         "export function beta() { gamma(); }\nfunction gamma() {}\n"},
        {"a file of callers goes", "app/m.py", std::nullopt},
        {"a new caller file sorts first", "app/0.py", "def first():\n    beta()\n    zeta()\n"},
        {"text unchanged, time new", "app/0.py", "def first():\n    beta()\n    zeta()\n"},
    };
    for (bool const hold : {false, true}) {
        SCOPED_TRACE(hold ? "previous index held" : "previous index released");
        korvane::testing::TempDir dir;
        korvane::async::Runtime runtime;
        write_file(dir.path(), "app/a.py", "def alpha():\n    beta()\n    gamma()\n");
        write_file(dir.path(), "app/m.py", "def mid():\n    beta()\n");
        write_file(dir.path(), "lib/b.py", "def beta():\n    gamma()\n\ndef gamma():\n    pass\n");
        write_file(dir.path(), "z/late.py", "def late():\n    beta()\n    mid()\n");
        fs::path const root = canonicalize_or_self(dir.path());
        CodeIndexCache cache(nullptr, &runtime, world::GitEnvironment{});
        auto held = build_index(cache, dir.path(), tool_budget);
        ASSERT_TRUE(held);
        std::time_t stamp = 1'000'000;
        auto const files_now = [&] {
            std::vector<fs::path> files;
            for (auto const& entry : fs::recursive_directory_iterator(dir.path()))
                if (entry.is_regular_file()) files.push_back(root / fs::relative(entry.path(), dir.path()));
            std::sort(files.begin(), files.end());
            return files;
        };
        for (Edit const& edit : edits) {
            SCOPED_TRACE(edit.what);
            std::vector<fs::path> const files_before = files_now();
            std::string const held_text = dump(**held, files_before, root);
            if (!hold) held->reset();
            if (edit.text) {
                write_file(dir.path(), edit.file, *edit.text);
                timespec const times[2] = {{++stamp, 0}, {stamp, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, (dir / edit.file).c_str(), times, 0), 0);
            } else {
                fs::remove(dir / edit.file);
            }
            std::vector<fs::path> const files = files_now();
            auto const updated = build_index(cache, dir.path(), tool_budget);
            ASSERT_TRUE(updated);
            EXPECT_FALSE(cache.last_build().cache_hit);
            CodeIndexCache fresh(nullptr, nullptr, world::GitEnvironment{});
            auto const full = build_index(fresh, dir.path(), tool_budget);
            ASSERT_TRUE(full);
            EXPECT_EQ(dump(**updated, files, root), dump(**full, files, root));
            if (hold) {
                EXPECT_EQ(dump(**held, files_before, root), held_text);
            }
            held = updated;
        }
    }
}

// A tree of some hundreds of files of four languages and of sizes that do not follow their paths,
// whose calls cross folders and whose names recur: built on the building thread alone, with one
// helper and with a helper per core (the files parsed and resolved in whatever order the workers
// come to them), the index is the same.
TEST(IndexBuildParallel, TheIndexIsTheSameWhateverTheWorkers) {
    korvane::testing::TempDir dir;
    constexpr int count = 480;
    for (int i = 0; i < count; ++i) {
        std::string const folder = "d" + std::to_string(i % 7) + "/";
        std::string const me = "f" + std::to_string(i);
        std::string const next = "f" + std::to_string((i * 7 + 3) % count);
        int const filler = (i * 37) % 23;
        std::string text;
        switch (i % 4) {
            case 0:
                text = "def " + me + "():\n    " + next + "()\n    helper()\n\ndef helper():\n    run()\n";
                for (int k = 0; k < filler; ++k) text += "\ndef run():\n    helper()\n    " + next + "()\n";
                write_file(dir.path(), folder + me + ".py", text);
                break;
            case 1:
                text = "function " + me + "() { " + next + "(); helper(); }\nexport function helper() { run(); }\n";
                for (int k = 0; k < filler; ++k)
                    text += "class C" + std::to_string(k) + " { run() { " + next + "(); } }\n";
                write_file(dir.path(), folder + me + ".js", text);
                break;
            case 2:
                text = "fn " + me + "() { " + next + "(); helper(); }\nfn helper() { run(); }\n";
                for (int k = 0; k < filler; ++k) text += "fn run() { s.helper(); " + next + "(); }\n";
                write_file(dir.path(), folder + me + ".rs", text);
                break;
            default:
                text = "package p\nfunc " + me + "() { " + next + "(); helper() }\nfunc helper() { run() }\n";
                for (int k = 0; k < filler; ++k) text += "func run() { x.helper(); " + next + "() }\n";
                write_file(dir.path(), folder + me + ".go", text);
                break;
        }
    }
    fs::path const root = canonicalize_or_self(dir.path());
    std::vector<fs::path> files;
    for (auto const& entry : fs::recursive_directory_iterator(dir.path()))
        if (entry.is_regular_file()) files.push_back(root / fs::relative(entry.path(), dir.path()));
    std::sort(files.begin(), files.end());
    CodeIndexCache alone(nullptr, nullptr, world::GitEnvironment{});
    auto const expected = build_index(alone, dir.path(), tool_budget);
    ASSERT_TRUE(expected);
    std::string const text = dump(**expected, files, root);
    EXPECT_EQ(alone.last_build().files_parsed, static_cast<std::uint64_t>(count));
    EXPECT_NE(text.find(" ->"), std::string::npos);
    for (std::size_t const threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " blocking threads");
        korvane::async::RuntimeOptions options;
        options.blocking_threads = threads;
        korvane::async::Runtime runtime(options);
        for (int round = 0; round < 2; ++round) {
            CodeIndexCache cache(nullptr, &runtime, world::GitEnvironment{});
            auto const built = build_index(cache, dir.path(), tool_budget);
            ASSERT_TRUE(built);
            EXPECT_EQ(dump(**built, files, root), text);
        }
    }
}

TEST(IndexPaths, DisplayAndComponents) {
    EXPECT_EQ(relative_display_path("/w/src/a.rs", "/w"), "src/a.rs");
    EXPECT_EQ(relative_display_path("/w", "/w"), "");
    EXPECT_EQ(relative_display_path("/elsewhere/x/y/z.rs", "/w"), ".../x/y/z.rs");
    EXPECT_EQ(relative_display_path("/x/z.rs", "/w"), "/x/z.rs");
    EXPECT_EQ(relative_display_path("/wx/a.rs", "/w"), "/wx/a.rs");
    EXPECT_EQ(first_component_under("/w/src/a.rs", "/w"), "src");
    EXPECT_EQ(first_component_under("/w/a.rs", "/w"), "a.rs");
    EXPECT_EQ(first_component_under("/v/a.rs", "/w"), std::nullopt);
    EXPECT_EQ(first_component_under("/w", "/w"), std::nullopt);
}

TEST(IndexPaths, EnclosingSymbolIsTheInnermostFunction) {
    using symbols::ExtractedSymbol;
    std::vector<ExtractedSymbol> const symbols = {
        {"Box", "class_declaration", 1, 100, 0, 0},     {"open", "method_definition", 10, 20, 0, 0},
        {"first", "function_item", 30, 40, 0, 0},       {"second", "function_item", 30, 40, 0, 0},
        {"inner", "function_definition", 35, 36, 0, 0},
    };
    EXPECT_EQ(enclosing_symbol(symbols, 15)->name, "open");
    EXPECT_EQ(enclosing_symbol(symbols, 50), nullptr); // a class is no caller
    EXPECT_EQ(enclosing_symbol(symbols, 10)->name, "open");
    EXPECT_EQ(enclosing_symbol(symbols, 31)->name, "second"); // same start: the later one
    EXPECT_EQ(enclosing_symbol(symbols, 35)->name, "inner");
    // The sweep over many lines at once chooses the same, on every line.
    std::vector<std::uint64_t> lines;
    for (std::uint64_t line = 111; line-- > 0;) lines.push_back(line); // in no particular order
    auto const swept = enclosing_callables(symbols, lines);
    for (std::uint64_t const line : lines) EXPECT_EQ(swept.at(line), enclosing_symbol(symbols, line)) << line;
}

} // namespace
} // namespace nimbrell::index
