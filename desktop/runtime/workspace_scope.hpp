// A session's folder scope: the folder it works in (its task root) first, then the other folders
// of its project that it may reach, each with whether it exists and is a git repository, and
// whether the task root still belongs to its project. Paths compare case-sensitively, byte for
// byte, after normalising (on Linux "/work/App" and "/work/app" are two folders). Beside it, a
// project's primary folder and the order of the folder picker's entries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/forms/workspace_records.hpp"

namespace korvane::workspace_scope {

// Finds a stored project by id (a copy, read under the project store's own lock); none when gone.
using ProjectLookup = std::function<std::optional<forms::StoredWorkspaceProject>(std::string const& id)>;

// The scope of a session with the optional project id, its working folder and the optional folder
// it was made from (a worktree's source). Never fails: a vanished project gives the single-folder
// scope, a missing folder is listed unavailable.
[[nodiscard]] forms::SessionProjectScope resolve_session_scope(ProjectLookup const& projects,
                                                               std::optional<std::string> const& project_id,
                                                               std::string_view working_dir,
                                                               std::optional<std::string> const& source_dir);

} // namespace korvane::workspace_scope

namespace korvane::workspace {

// The folder named by `primary_folder_id`, else the first folder; null without folders.
[[nodiscard]] forms::StoredWorkspaceFolder const* find_folder(forms::StoredWorkspaceProject const& project);
// The primary folder's path, or empty text.
[[nodiscard]] std::string folder_path(forms::StoredWorkspaceProject const& project);

} // namespace korvane::workspace

namespace korvane::folder_picker {

// One entry of a folder listing.
struct ListingEntry {
    std::string path;
    forms::EntryType kind = forms::EntryType::File;
};

// Folders before files; otherwise by the lower-cased paths, byte by byte.
[[nodiscard]] bool entry_order(ListingEntry const& a, ListingEntry const& b);

} // namespace korvane::folder_picker
