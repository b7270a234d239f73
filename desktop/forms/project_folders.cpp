#include "desktop/forms/project_folders.hpp"

#include "desktop/forms/path_helpers.hpp"

#include <algorithm>

namespace korvane::workspace {

namespace {

bool names_folder(std::span<std::string const> new_paths, std::string_view folder_path) {
    return std::ranges::any_of(new_paths, [&](std::string const& path) { return normalize_path(path) == folder_path; });
}

} // namespace

forms::StoredWorkspaceFolder const* find_folder_by_id(std::span<forms::StoredWorkspaceFolder const> folders,
                                                      std::string_view id) {
    auto const found = std::ranges::find(folders, id, &forms::StoredWorkspaceFolder::id);
    return found == folders.end() ? nullptr : &*found;
}

bool is_dropped_folder(std::span<std::string const> new_paths, forms::WorkspaceFolderView const& folder) {
    return !names_folder(new_paths, folder.path);
}

bool needs_relocation(std::span<std::string const> new_paths, forms::WorkspaceProjectView const& project,
                      forms::WorkspaceFolderView const& folder) {
    // Compared exactly, as every path here: a path that differs in letter case alone is another
    // folder on this system, so the sessions under the old one have to move.
    return !names_folder(new_paths, folder.path) || folder.id == project.primary_folder_id;
}

std::optional<FolderGitIdentity> with_git_identity(std::string project_id, std::string folder_id, std::string path,
                                                   RootCommitId const& root_commit_id) {
    std::optional<std::string> root = root_commit_id(path);
    if (!root) return std::nullopt;
    return FolderGitIdentity{std::move(project_id), std::move(folder_id), std::move(path), std::move(*root)};
}

} // namespace korvane::workspace
