// Rules over a project's folders that the workspace registry applies when a project is updated,
// a folder relocated or git identities filled in: which stored folder an id names, which folders an
// update drops, which need their sessions moved, and a folder's git identity. Paths compare
// case-sensitively, byte for byte: on Linux "/work/App" and "/work/app" are two folders.
#pragma once

#include "desktop/forms/workspace_records.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::workspace {

// The first stored folder, in list order, whose id is `id` byte for byte; null when none is.
[[nodiscard]] forms::StoredWorkspaceFolder const*
find_folder_by_id(std::span<forms::StoredWorkspaceFolder const> folders, std::string_view id);

// Whether an update whose folders are `new_paths` drops `folder`: no new path, normalised
// (`normalize_path`), is the folder's path. With no new paths every folder is dropped.
[[nodiscard]] bool is_dropped_folder(std::span<std::string const> new_paths, forms::WorkspaceFolderView const& folder);

// Whether the sessions recorded under `folder` of `project` must follow the update to the new
// primary folder: no new path, normalised, is the folder's path, or the folder was the primary one.
[[nodiscard]] bool needs_relocation(std::span<std::string const> new_paths, forms::WorkspaceProjectView const& project,
                                    forms::WorkspaceFolderView const& folder);

// A folder with the identity of its git repository.
struct FolderGitIdentity {
    std::string project_id;
    std::string folder_id;
    std::string path;
    std::string git_root; // the id of the repository's root commit
    friend bool operator==(FolderGitIdentity const&, FolderGitIdentity const&) = default;
};

// Gives a folder's git identity (the root commit reached from HEAD), nothing when it has none.
using RootCommitId = std::function<std::optional<std::string>(std::string_view path)>;

// The folder with its git identity as `root_commit_id` gives it for `path`; nothing when it gives
// none.
[[nodiscard]] std::optional<FolderGitIdentity> with_git_identity(std::string project_id, std::string folder_id,
                                                                 std::string path, RootCommitId const& root_commit_id);

} // namespace korvane::workspace
