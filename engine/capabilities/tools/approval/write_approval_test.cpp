/*
 * Tests the gate's path helpers without running the gate: the targets each write tool names,
 * lexical folding, containment judged by the nearest existing ancestor in a real temporary tree
 * with a symbolic link, folder versus tool grant scopes, and the temporary root list.
 */
#include "engine/capabilities/tools/approval/write_approval.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace nimbrell::write_approval {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(WriteTargets, ThePathsEachWriteToolIsAboutToChange) {
    // A missing file_path gives no target, while search_replace falls back to "." both when path
    // is absent and when it is null.
    EXPECT_EQ(write_targets("write_file", R"({"file_path":"a.txt","content":"x"})"), Strings{"a.txt"});
    EXPECT_EQ(write_targets("edit_file", R"({"old_string":"a"})"), Strings{});
    EXPECT_EQ(write_targets("search_replace", R"({"pattern":"a"})"), Strings{"."});
    EXPECT_EQ(write_targets("search_replace", R"({"path":null})"), Strings{"."});
    EXPECT_EQ(write_targets("parallel_edit_files", R"({"files":[{"path":"a","instruction":"i"},{"path":"b"}]})"),
              (Strings{"a", "b"}));
    EXPECT_EQ(write_targets("read_file", R"({"file_path":"a"})"), Strings{});
    EXPECT_EQ(write_targets("write_file", "not json"), Strings{});
}

TEST(WriteTargets, LexicalFolding) {
    EXPECT_EQ(lexically_folded("/w/src/new/../../x"), fs::path("/w/x"));
    EXPECT_EQ(lexically_folded("/w/./a//b/"), fs::path("/w/a/b"));
    // Surplus ".." at the root are dropped, but in a relative path the unmatched one is kept.
    EXPECT_EQ(lexically_folded("/../../etc"), fs::path("/etc"));
    EXPECT_EQ(lexically_folded("a/../../b"), fs::path("../b"));
}

TEST(Containment, TheNearestExistingAncestorDecidesAfterFolding) {
    korvane::testing::TempDir dir;
    // The root is made canonical, as the gate requires; the sibling proj-other and a link to it
    // inside the root test a prefix lookalike and an escape by link.
    fs::path const root = fs::canonical(dir.path()) / "proj";
    fs::create_directories(root / "src");
    fs::create_directories(root.parent_path() / "proj-other");
    fs::create_symlink(root.parent_path() / "proj-other", root / "link-out");
    std::vector<fs::path> const roots{root};
    struct Case {
        char const* path;
        bool inside;
    };
    Case const cases[] = {
        {"src/new/deep/file.rs", true},
        {"src/new/../x.txt", true},
        {"src/new/../../../escaped.txt", false}, // "src" exists and is inside, the target is not
        {"../other/file.txt", false},
        {"../proj-other/file.txt", false}, // a sibling whose name begins with the root's
        {"link-out/file.txt", false},      // through a link that leaves the workspace
        {".", true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(is_inside_roots(c.path, root, roots, std::nullopt), c.inside) << c.path;
        // With empty roots is_inside_workspace falls back to the canonical working folder, which
        // is the same root here, so both calls must agree.
        EXPECT_EQ(is_inside_workspace(c.path, root, {}, std::nullopt), c.inside) << c.path << " (no roots)";
    }
    EXPECT_FALSE(is_inside_roots("src/a", root, {}, std::nullopt));
    // A missing working folder cannot be made canonical, so nothing is inside.
    EXPECT_FALSE(is_inside_workspace("a", root / "missing", {}, std::nullopt));
}

TEST(GrantScope, FolderScopesForSingleFileWritesAndToolScopesOtherwise) {
    korvane::testing::TempDir dir;
    fs::path const root = fs::canonical(dir.path());
    fs::create_directories(root / "out");
    EXPECT_EQ(approval::write_grant_scope("write_file", {"out/a.txt"}, root, std::nullopt),
              "writedir::" + (root / "out").string());
    // The scope names the target's parent folder even when that folder does not exist yet.
    EXPECT_EQ(approval::write_grant_scope("edit_file", {"out/new/a.txt"}, root, std::nullopt),
              "writedir::" + (root / "out/new").string());
    // Several targets, a multi-file tool, or search_replace all fall back to a tool-wide scope.
    EXPECT_EQ(approval::write_grant_scope("write_file", {"a", "b"}, root, std::nullopt), "write_file::");
    EXPECT_EQ(approval::write_grant_scope("parallel_edit_files", {"a"}, root, std::nullopt), "parallel_edit_files::");
    EXPECT_EQ(approval::write_grant_scope("search_replace", {"."}, root, std::nullopt), "search_replace::");
}

TEST(TempRoots, MissingCandidatesAreLeftOutAndTheListIsBuiltOnce) {
    korvane::testing::TempDir dir;
    fs::path const real = fs::canonical(dir.path());
    EXPECT_EQ(approval::canonical_roots({real / "missing", real}), std::vector<fs::path>{real});
    EXPECT_TRUE(approval::canonical_roots({real / "missing"}).empty());
    // Both calls return the same address: the list is built once and kept.
    EXPECT_EQ(&approval::temp_roots(), &approval::temp_roots());
    ASSERT_FALSE(approval::temp_roots().empty());
    // The last root is the canonical /tmp, so the test expects that folder to exist.
    EXPECT_EQ(approval::temp_roots().back(), fs::canonical("/tmp"));
}

} // namespace
} // namespace nimbrell::write_approval
