#include "engine/capabilities/world/ignore_file_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "engine/capabilities/world/run_program_test_util.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::world {
namespace {

namespace fs = std::filesystem;
using test_util::write_file;

// A work tree below a folder with an ignore file of its own, with a global excludes file named by
// ~/.gitconfig and a repository exclude file: one file of the tree is left out by each.
struct Tree {
    korvane::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path outer = dir / "outer";
    fs::path root = outer / "repo";
    GitEnvironment env{home, std::nullopt};

    Tree() {
        write_file(home, ".gitconfig", "[core]\n\texcludesFile = ~/ignore_a\n");
        write_file(home, "ignore_a", "*.one\n");
        write_file(home, "ignore_b", "*.two\n");
        write_file(outer, ".ignore", "*.three\n");
        write_file(root, ".git/info/exclude", "*.four\n");
        for (char const* name : {"a.one", "b.two", "c.three", "d.four", "e.five"}) write_file(root, name, "x\n");
    }

    // The files a walk lists, by name.
    std::set<std::string> walk(std::shared_ptr<IgnoreFileCache> cache) const {
        std::set<std::string> files;
        SearchWalker walker = build_search_walker(root, nullptr, env, std::move(cache));
        while (std::optional<WalkEntry> entry = walker.next()) {
            if (entry->kind == EntryKind::File) files.insert(fs::path(entry->path).filename().string());
        }
        return files;
    }
};

// Sets the modification time of `path` to `seconds` past the epoch.
void set_modified(fs::path const& path, std::int64_t seconds) {
    timespec const times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs `change`, then gives `target` the modification time `source` had before it: an edit that
// the time alone would not tell.
template <class Change>
void with_time_of(fs::path const& source, fs::path const& target, Change change) {
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    change();
    timespec const times[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
}

// An edit of any file the cache holds is seen by the next walk, whichever of the file's inode,
// size and modification time it changed: each walk lists what a walk without a cache lists.
TEST(IgnoreFileCache, AWalkFollowsAnEditMadeSinceTheLastOne) {
    struct Case {
        char const* what;
        std::function<void(Tree&)> edit;
        std::set<std::string> listed_after;
    };
    Case const cases[] = {
        {"global excludes file rewritten in place, same size, later time",
         [](Tree& t) {
             write_file(t.home, "ignore_a", "*.two\n");
             set_modified(t.home / "ignore_a", 2'000'000'000);
         },
         {"a.one", "e.five"}},
        {"global excludes file grown", [](Tree& t) { write_file(t.home, "ignore_a", "*.one\n*.five\n"); }, {"b.two"}},
        {"global excludes file grown in place, time kept",
         [](Tree& t) {
             with_time_of(t.home / "ignore_a", t.home / "ignore_a",
                          [&] { write_file(t.home, "ignore_a", "*.one\n*.five\n"); });
         },
         {"b.two"}},
        {"global excludes file replaced by another of the same size and time",
         [](Tree& t) {
             with_time_of(t.home / "ignore_a", t.home / "replacement",
                          [&] { write_file(t.home, "replacement", "*.two\n"); });
             ASSERT_EQ(std::rename((t.home / "replacement").c_str(), (t.home / "ignore_a").c_str()), 0);
         },
         {"a.one", "e.five"}},
        {"global excludes file removed",
         [](Tree& t) { fs::remove(t.home / "ignore_a"); },
         {"a.one", "b.two", "e.five"}},
        {"~/.gitconfig names another file",
         [](Tree& t) { write_file(t.home, ".gitconfig", "[core]\n\texcludesFile = ~/ignore_b\n"); },
         {"a.one", "e.five"}},
        {"~/.gitconfig removed, ~/.config/git/ignore created",
         [](Tree& t) {
             fs::remove(t.home / ".gitconfig");
             write_file(t.home, ".config/git/ignore", "*.five\n");
         },
         {"a.one", "b.two"}},
        {"ignore file of a folder above the root edited",
         [](Tree& t) { write_file(t.outer, ".ignore", "*.five\n"); },
         {"b.two", "c.three"}},
        {"ignore file created in a folder above the root",
         [](Tree& t) { write_file(t.dir.path(), ".ignore", "*.two\n"); },
         {"e.five"}},
        {"repository exclude file edited",
         [](Tree& t) { write_file(t.root, ".git/info/exclude", "*.five\n"); },
         {"b.two", "d.four"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        auto const cache = std::make_shared<IgnoreFileCache>();
        std::set<std::string> const before{"b.two", "e.five"};
        ASSERT_EQ(tree.walk(cache), before);
        ASSERT_EQ(tree.walk(cache), before); // from the cache
        c.edit(tree);
        EXPECT_EQ(tree.walk(nullptr), c.listed_after);
        EXPECT_EQ(tree.walk(cache), c.listed_after);
    }
}

// A broken line of a file that the cache holds is reported by every walk, as a fresh read
// reports it, and a file that cannot be read is reported again once it is readable.
TEST(IgnoreFileCache, ReportsProblemsToEveryWalk) {
    Tree tree;
    write_file(tree.home, "ignore_a", "[abc\n*.one\n");
    auto const cache = std::make_shared<IgnoreFileCache>();
    std::string const expected =
        (tree.home / "ignore_a").string() + ": line 1: unclosed character class; missing ']': [abc";
    for (int walk = 0; walk < 3; ++walk) {
        SearchWalker walker = build_search_walker(tree.root, nullptr, tree.env, cache);
        std::optional<WalkEntry> const root = walker.next();
        ASSERT_TRUE(root);
        ASSERT_EQ(root->errors.size(), 1u) << "walk " << walk;
        EXPECT_EQ(root->errors[0].message, expected);
    }
    fs::remove(tree.home / "ignore_a");
    fs::create_directories(tree.home / "ignore_a");
    for (int walk = 0; walk < 2; ++walk) {
        SearchWalker walker = build_search_walker(tree.root, nullptr, tree.env, cache);
        std::optional<WalkEntry> const root = walker.next();
        ASSERT_TRUE(root);
        ASSERT_EQ(root->errors.size(), 1u) << "walk " << walk;
        EXPECT_EQ(root->errors[0].error_number, EISDIR);
    }
}

} // namespace
} // namespace nimbrell::world
