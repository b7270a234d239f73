#include "desktop/forms/project_folders.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::workspace {
namespace {

// What a command prints (the git program, as the oracle of a repository's root commit).
std::string output_of(std::string const& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::size_t const n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(ProjectFolders, FindFolderById) {
    std::vector<forms::StoredWorkspaceFolder> const folders = {
        {"f-1", "/a", "a", 1, std::nullopt}, {"f-2", "/b", "b", 2, std::nullopt}, {"f-2", "/c", "c", 3, std::nullopt}};
    ASSERT_NE(find_folder_by_id(folders, "f-2"), nullptr);
    EXPECT_EQ(find_folder_by_id(folders, "f-2")->path, "/b");
    EXPECT_EQ(find_folder_by_id(folders, "F-2"), nullptr);
    EXPECT_EQ(find_folder_by_id(folders, ""), nullptr);
    EXPECT_EQ(find_folder_by_id({}, "f-1"), nullptr);
}

TEST(ProjectFolders, DroppedAndRelocatedFolders) {
    testing::TempDir const dir;
    std::filesystem::create_directories(dir / "App");
    std::filesystem::create_directories(dir / "other");
    std::string const app = std::filesystem::canonical(dir / "App").string();
    std::string const other = std::filesystem::canonical(dir / "other").string();
    std::string const lower = std::filesystem::canonical(dir.path()).string() + "/app";

    forms::WorkspaceProjectView project;
    project.primary_folder_id = "f-primary";
    forms::WorkspaceFolderView const folder{"f-2", app, "App", 1, false, false};
    forms::WorkspaceFolderView const primary{"f-primary", app, "App", 1, false, true};

    struct Case {
        std::vector<std::string> new_paths;
        bool dropped;
        bool relocated; // for the folder that is not the primary one
    };
    std::vector<Case> const cases = {
        {{app}, false, false},
        // The new paths are normalised first: blanks, a trailing "/", "." and a link all resolve.
        {{"  " + app + "/ "}, false, false},
        {{app + "/./"}, false, false},
        {{other + "/../App"}, false, false},
        {{other}, true, true},
        {{}, true, true},
        // Another letter case is another folder here.
        {{lower}, true, true},
        {{other, app}, false, false},
    };
    for (auto const& c : cases) {
        std::string const label = c.new_paths.empty() ? "(none)" : c.new_paths.front();
        EXPECT_EQ(is_dropped_folder(c.new_paths, folder), c.dropped) << label;
        EXPECT_EQ(needs_relocation(c.new_paths, project, folder), c.relocated) << label;
        // The former primary folder's sessions always follow the new primary folder.
        EXPECT_TRUE(needs_relocation(c.new_paths, project, primary)) << label;
    }
}

TEST(ProjectFolders, GitIdentityOfARepository) {
    testing::TempDir const dir;
    std::string const repo = (dir / "repo").string();
    std::string const git = "git -C '" + repo + "' -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false ";
    ASSERT_EQ(std::system(("git init -q '" + repo + "' && " + git + "commit -q --allow-empty -m one && " + git +
                           "commit -q --allow-empty -m two")
                              .c_str()),
              0);
    std::string const root = output_of("git -C '" + repo + "' rev-list --max-parents=0 HEAD");
    ASSERT_EQ(root.size(), 40u);
    // The folder itself must be the repository: no search upwards.
    RootCommitId const lookup = [&](std::string_view path) -> std::optional<std::string> {
        if (!std::filesystem::exists(std::filesystem::path(path) / ".git")) return std::nullopt;
        std::string const found =
            output_of("git -C '" + std::string(path) + "' rev-list --max-parents=0 HEAD 2>/dev/null");
        if (found.empty()) return std::nullopt;
        return found;
    };
    EXPECT_EQ(with_git_identity("p-1", "f-1", repo, lookup), (FolderGitIdentity{"p-1", "f-1", repo, root}));
    EXPECT_EQ(with_git_identity("p-1", "f-2", dir.path().string(), lookup), std::nullopt);
}

} // namespace
} // namespace korvane::workspace
