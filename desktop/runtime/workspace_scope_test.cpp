// A session's folder scope over real folders, a project's primary folder and the picker's order.
#include "desktop/runtime/workspace_scope.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace korvane::workspace_scope {
namespace {

// Builds a stored folder record from an id, a path and a display name; the path is kept as the
// string of the path given, with no normalising here.
forms::StoredWorkspaceFolder folder(std::string id, std::filesystem::path const& path, std::string name) {
    forms::StoredWorkspaceFolder f;
    f.id = std::move(id);
    f.path = path.string();
    f.name = std::move(name);
    return f;
}

// Fixture over a temporary root with "app" (it holds a ".git" folder, so it counts as a git
// repository), "lib" and "wt"; project p1 at revision 7 lists app as primary, then lib, then a
// "deleted" folder that is never created.
class Scope : public ::testing::Test {
protected:
    void SetUp() override {
        // Canonical, so that the project's folder paths built from root_ match, byte for byte, the
        // normalised paths the scope compares them with.
        root_ = std::filesystem::canonical(dir_.path());
        std::filesystem::create_directories(root_ / "app" / ".git");
        std::filesystem::create_directories(root_ / "lib");
        std::filesystem::create_directories(root_ / "wt");
        project_.id = "p1";
        project_.revision = 7;
        project_.primary_folder_id = "f1";
        project_.folders = {folder("f1", root_ / "app", "App"), folder("f2", root_ / "lib", "Lib"),
                            folder("f3", root_ / "deleted", "Gone")};
    }
    // The lookup copies project_ at each call, so changes made to project_ between resolutions are
    // seen by later ones; any other id gives none, like a vanished project.
    ProjectLookup lookup() {
        return [this](std::string const& id) -> std::optional<forms::StoredWorkspaceProject> {
            if (id == project_.id) return project_;
            return std::nullopt;
        };
    }
    testing::TempDir dir_;
    std::filesystem::path root_;
    forms::StoredWorkspaceProject project_;
};

// With lib as the working folder, f2 comes first as the task root; the other folders follow in
// project order: f1 is a git repository, and f3, which does not exist, is still listed, as
// unavailable.
TEST_F(Scope, TheTaskRootFirstThenTheProjectsOtherFolders) {
    auto scope = resolve_session_scope(lookup(), "p1", (root_ / "lib").string(), std::nullopt);
    EXPECT_EQ(scope.project_id, "p1");
    EXPECT_EQ(scope.revision, 7u);
    EXPECT_FALSE(scope.task_root_detached);
    ASSERT_EQ(scope.accessible_roots.size(), 3u);
    EXPECT_EQ(scope.accessible_roots[0].folder_id, "f2");
    EXPECT_TRUE(scope.accessible_roots[0].is_task_root);
    EXPECT_FALSE(scope.accessible_roots[0].is_git_repo);
    EXPECT_EQ(scope.accessible_roots[1].folder_id, "f1");
    EXPECT_TRUE(scope.accessible_roots[1].is_git_repo);
    EXPECT_EQ(scope.accessible_roots[2].folder_id, "f3");
    EXPECT_FALSE(scope.accessible_roots[2].available);
    EXPECT_FALSE(scope.accessible_roots[2].is_git_repo);

    // Another letter case is another folder here: the task root matches none of the project's.
    auto other_case = resolve_session_scope(lookup(), "p1", (root_ / "LIB").string(), std::nullopt);
    EXPECT_TRUE(other_case.task_root_detached);
    EXPECT_EQ(other_case.accessible_roots[0].folder_id, "");
}

// The worktree "wt" is no project folder, so it leads with no folder id and its folder's name; its
// source, app, is omitted, and because that source belongs to the project the task root is not
// detached.
TEST_F(Scope, AWorktreeWithItsSourceFolderAndSessionsWithoutAProject) {
    auto scope = resolve_session_scope(lookup(), "p1", (root_ / "wt").string(), (root_ / "app").string());
    ASSERT_EQ(scope.accessible_roots.size(), 3u);
    EXPECT_EQ(scope.accessible_roots[0].folder_id, "");
    EXPECT_EQ(scope.accessible_roots[0].name, "wt");
    EXPECT_EQ(scope.accessible_roots[1].folder_id, "f2") << "the source folder is left out";
    EXPECT_FALSE(scope.task_root_detached);
    // Dropping f1 removes the worktree's source from the project, so the next resolution reports
    // the task root as detached.
    project_.folders.erase(project_.folders.begin());
    EXPECT_TRUE(
        resolve_session_scope(lookup(), "p1", (root_ / "wt").string(), (root_ / "app").string()).task_root_detached);

    // An absent, a blank and an unknown project id each give the single-folder scope: no project
    // id, revision 0, no source dir even though an empty source text is passed, and only the task
    // root.
    for (std::optional<std::string> id :
         {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>("vanished")}) {
        auto single = resolve_session_scope(lookup(), id, (root_ / "app").string(), "");
        EXPECT_EQ(single.project_id, "");
        EXPECT_EQ(single.revision, 0u);
        EXPECT_FALSE(single.task_root_detached);
        EXPECT_EQ(single.source_dir, std::nullopt);
        ASSERT_EQ(single.accessible_roots.size(), 1u);
        EXPECT_EQ(single.accessible_roots[0].name, "app");
        EXPECT_TRUE(single.accessible_roots[0].is_git_repo);
    }
}

TEST_F(Scope, PrimaryFolderAndPickerOrder) {
    EXPECT_EQ(workspace::folder_path(project_), (root_ / "app").string());
    // An unknown primary id falls back to the first folder, f1.
    project_.primary_folder_id = "nothing";
    EXPECT_EQ(workspace::find_folder(project_)->id, "f1");
    // With no folders, find_folder gives null and folder_path gives empty text.
    project_.folders.clear();
    EXPECT_EQ(workspace::find_folder(project_), nullptr);
    EXPECT_EQ(workspace::folder_path(project_), "");

    using folder_picker::ListingEntry;
    // The directory "zdir" sorts first despite its letter; then "b.txt" before "C.txt" because the
    // lower-cased "b" and "c" are compared, where raw bytes would put "C" (0x43) before "b"
    // (0x62).
    std::vector<ListingEntry> entries = {
        {"C.txt", forms::EntryType::File}, {"b.txt", forms::EntryType::File}, {"zdir", forms::EntryType::Directory}};
    std::stable_sort(entries.begin(), entries.end(), folder_picker::entry_order);
    EXPECT_EQ(entries[0].path, "zdir");
    EXPECT_EQ(entries[1].path, "b.txt");
    EXPECT_EQ(entries[2].path, "C.txt");
}

} // namespace
} // namespace korvane::workspace_scope
