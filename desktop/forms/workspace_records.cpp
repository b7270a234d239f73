/*
 * Describes the JSON shape of workspace, project, file, session and git records, and adds two
 * helpers. path_text turns a path into UTF-8 text or an error. legacy_projection derives the older
 * flat list of recent workspaces from the project store. Each json_kind and json_record overload
 * is chosen by a std::type_identity tag. Each builds its descriptor in a function-local static on
 * first call and returns it by reference, so all callers share one instance. Each record's label
 * string repeats its C++ type name.
 */
#include "desktop/forms/workspace_records.hpp"

#include "base/json/unit_enum.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>

namespace korvane::forms {

using json::field;
using json::Record;

// Returns the path's narrow string only when it is valid UTF-8. Otherwise the error holds
// kInvalidPathText, so a caller gets either usable text or that fixed message, never the raw
// bytes.
std::expected<std::string, std::string> path_text(std::filesystem::path const& path) {
    std::string text = path.string();
    if (!text::is_valid_utf8(text)) return std::unexpected(std::string(kInvalidPathText));
    return text;
}

// Builds both legacy lists in store order from each project's primary folder alone. Removed
// projects add their primary path to removed_paths, visible ones add an entry to recent, and
// hidden ones add nothing. Project id, folders and revision are not carried over. Example: A
// (primary /a, removed), B (primary /a, removed) and C (primary /c, visible) give removed_paths
// [/a] and recent [C].
LegacyWorkspaceStore legacy_projection(ProjectStore const& store) {
    LegacyWorkspaceStore out;
    for (StoredWorkspaceProject const& project : store.projects) {
        // Looks up the folder whose id equals primary_folder_id through the member projection; if
        // ids repeat, the first folder wins.
        auto const primary = std::ranges::find(project.folders, project.primary_folder_id, &StoredWorkspaceFolder::id);
        // A project whose primary id names none of its folders has no path to report, so it is
        // left out of both lists, even when it is removed.
        if (primary == project.folders.end()) continue;
        // A removed project is remembered as removed even when it is also hidden, so that the
        // older list does not bring it back.
        if (project.removed_at) {
            // A linear scan with == keeps removed_paths free of duplicates when several removed
            // projects share one primary path.
            if (std::ranges::find(out.removed_paths, primary->path) == out.removed_paths.end())
                out.removed_paths.push_back(primary->path);
            continue;
        }
        // A project that is hidden but not removed is dropped from recent without being recorded
        // as removed.
        if (project.hidden) continue;
        LegacyWorkspaceEntry entry;
        entry.path = primary->path;
        entry.name = project.name;
        entry.last_opened_at = project.last_opened_at;
        entry.added_at = project.added_at;
        entry.display_name = project.display_name;
        entry.sort_order = project.sort_order;
        // The legacy flag has a different name and is set only from the permanent-worktree flag.
        entry.is_worktree = project.is_permanent_worktree;
        out.recent.push_back(std::move(entry));
    }
    return out;
}

// Function-local statics are initialized once, even if several threads make the first call
// together, so the enum kind built from the names table is shared afterwards.
json::KindOf<FolderMatch> const& json_kind(std::type_identity<FolderMatch>) {
    static json::KindOf<FolderMatch> const k = json::unit_enum_kind<FolderMatch>(kFolderMatchNames);
    return k;
}

json::KindOf<EntryType> const& json_kind(std::type_identity<EntryType>) {
    static json::KindOf<EntryType> const k = json::unit_enum_kind<EntryType>(kEntryTypeNames);
    return k;
}

json::KindOf<GitTreeStatus> const& json_kind(std::type_identity<GitTreeStatus>) {
    static json::KindOf<GitTreeStatus> const k = json::unit_enum_kind<GitTreeStatus>(kGitTreeStatusNames);
    return k;
}

json::KindOf<GitDiffStatus> const& json_kind(std::type_identity<GitDiffStatus>) {
    static json::KindOf<GitDiffStatus> const k = json::unit_enum_kind<GitDiffStatus>(kGitDiffStatusNames);
    return k;
}

// git_root is the only field in this file chained with omit_when_absent(); every other field here
// is declared without it.
Record<StoredWorkspaceFolder> const& json_record(std::type_identity<StoredWorkspaceFolder>) {
    using R = StoredWorkspaceFolder;
    static Record<R> const record{"StoredWorkspaceFolder",
                                  {
                                      field("id", &R::id),
                                      field("path", &R::path),
                                      field("name", &R::name),
                                      field("added_at", &R::added_at),
                                      field("git_root", &R::git_root).omit_when_absent(),
                                  }};
    return record;
}

// is_permanent_worktree, hidden and revision are chained with or_default(), unlike removed_at and
// the identity fields. Each key string, not the member name, is what the JSON carries, so renaming
// a key changes the format while the C++ member keeps its name.
Record<StoredWorkspaceProject> const& json_record(std::type_identity<StoredWorkspaceProject>) {
    using R = StoredWorkspaceProject;
    static Record<R> const record{"StoredWorkspaceProject",
                                  {
                                      field("id", &R::id),
                                      field("folders", &R::folders),
                                      field("primary_folder_id", &R::primary_folder_id),
                                      field("name", &R::name),
                                      field("last_opened_at", &R::last_opened_at),
                                      field("added_at", &R::added_at),
                                      field("display_name", &R::display_name),
                                      field("sort_order", &R::sort_order),
                                      field("is_permanent_worktree", &R::is_permanent_worktree).or_default(),
                                      field("hidden", &R::hidden).or_default(),
                                      field("removed_at", &R::removed_at),
                                      field("revision", &R::revision).or_default(),
                                  }};
    return record;
}

// Both members are chained with or_default(). legacy_projection above reads only projects, never
// absorbed_legacy_removed_paths.
Record<ProjectStore> const& json_record(std::type_identity<ProjectStore>) {
    using R = ProjectStore;
    static Record<R> const record{
        "ProjectStore",
        {
            field("projects", &R::projects).or_default(),
            field("absorbed_legacy_removed_paths", &R::absorbed_legacy_removed_paths).or_default(),
        }};
    return record;
}

// The legacy entry has no id, folders or revision, and it uses is_worktree where the stored
// project uses is_permanent_worktree. added_at is chained with or_default() here, although the
// stored project's added_at is not.
Record<LegacyWorkspaceEntry> const& json_record(std::type_identity<LegacyWorkspaceEntry>) {
    using R = LegacyWorkspaceEntry;
    static Record<R> const record{"LegacyWorkspaceEntry",
                                  {
                                      field("path", &R::path),
                                      field("name", &R::name),
                                      field("last_opened_at", &R::last_opened_at),
                                      field("added_at", &R::added_at).or_default(),
                                      field("display_name", &R::display_name),
                                      field("sort_order", &R::sort_order),
                                      field("is_worktree", &R::is_worktree).or_default(),
                                  }};
    return record;
}

// recent and removed_paths are the two vectors that legacy_projection fills, one entry per visible
// project and one path per distinct removed primary.
Record<LegacyWorkspaceStore> const& json_record(std::type_identity<LegacyWorkspaceStore>) {
    using R = LegacyWorkspaceStore;
    static Record<R> const record{"LegacyWorkspaceStore",
                                  {
                                      field("recent", &R::recent).or_default(),
                                      field("removed_paths", &R::removed_paths).or_default(),
                                  }};
    return record;
}

// From this record on, no field carries or_default() or omit_when_absent(). The folder view adds
// available and is_primary and has no git_root key.
Record<WorkspaceFolderView> const& json_record(std::type_identity<WorkspaceFolderView>) {
    using R = WorkspaceFolderView;
    static Record<R> const record{"WorkspaceFolderView",
                                  {
                                      field("id", &R::id),
                                      field("path", &R::path),
                                      field("name", &R::name),
                                      field("added_at", &R::added_at),
                                      field("available", &R::available),
                                      field("is_primary", &R::is_primary),
                                  }};
    return record;
}

// Compared with the stored project, the view adds path and available, uses is_worktree instead of
// is_permanent_worktree, and has no hidden or removed_at keys. It keeps folders, primary_folder_id
// and revision.
Record<WorkspaceProjectView> const& json_record(std::type_identity<WorkspaceProjectView>) {
    using R = WorkspaceProjectView;
    static Record<R> const record{"WorkspaceProjectView",
                                  {
                                      field("id", &R::id),
                                      field("path", &R::path),
                                      field("name", &R::name),
                                      field("last_opened_at", &R::last_opened_at),
                                      field("added_at", &R::added_at),
                                      field("display_name", &R::display_name),
                                      field("sort_order", &R::sort_order),
                                      field("is_worktree", &R::is_worktree),
                                      field("folders", &R::folders),
                                      field("primary_folder_id", &R::primary_folder_id),
                                      field("available", &R::available),
                                      field("revision", &R::revision),
                                  }};
    return record;
}

// session_count gives the number attached to one folder of a project, keyed by folder_id together
// with its path.
Record<ProjectFolderUsage> const& json_record(std::type_identity<ProjectFolderUsage>) {
    using R = ProjectFolderUsage;
    static Record<R> const record{"ProjectFolderUsage",
                                  {
                                      field("folder_id", &R::folder_id),
                                      field("path", &R::path),
                                      field("session_count", &R::session_count),
                                  }};
    return record;
}

// visible is a separate key from project_id, so a claim carries the claiming project's visibility
// alongside its identity.
Record<PrimaryFolderClaim> const& json_record(std::type_identity<PrimaryFolderClaim>) {
    using R = PrimaryFolderClaim;
    static Record<R> const record{"PrimaryFolderClaim",
                                  {
                                      field("path", &R::path),
                                      field("project_id", &R::project_id),
                                      field("project_name", &R::project_name),
                                      field("visible", &R::visible),
                                  }};
    return record;
}

// Each candidate names both the project and the folder, plus is_primary and matched_by, so one
// project can produce several candidates, one per folder.
Record<MovedFolderCandidate> const& json_record(std::type_identity<MovedFolderCandidate>) {
    using R = MovedFolderCandidate;
    static Record<R> const record{"MovedFolderCandidate",
                                  {
                                      field("project_id", &R::project_id),
                                      field("project_name", &R::project_name),
                                      field("folder_id", &R::folder_id),
                                      field("folder_path", &R::folder_path),
                                      field("folder_name", &R::folder_name),
                                      field("is_primary", &R::is_primary),
                                      field("matched_by", &R::matched_by),
                                  }};
    return record;
}

// is_task_root and is_git_repo are independent flags on the same root, alongside available.
Record<ScopeRootView> const& json_record(std::type_identity<ScopeRootView>) {
    using R = ScopeRootView;
    static Record<R> const record{"ScopeRootView",
                                  {
                                      field("folder_id", &R::folder_id),
                                      field("path", &R::path),
                                      field("name", &R::name),
                                      field("available", &R::available),
                                      field("is_task_root", &R::is_task_root),
                                      field("is_git_repo", &R::is_git_repo),
                                  }};
    return record;
}

// revision appears here as well as on stored projects and project views, next to the task root and
// the accessible roots.
Record<SessionProjectScope> const& json_record(std::type_identity<SessionProjectScope>) {
    using R = SessionProjectScope;
    static Record<R> const record{"SessionProjectScope",
                                  {
                                      field("project_id", &R::project_id),
                                      field("task_root", &R::task_root),
                                      field("source_dir", &R::source_dir),
                                      field("accessible_roots", &R::accessible_roots),
                                      field("revision", &R::revision),
                                      field("task_root_detached", &R::task_root_detached),
                                  }};
    return record;
}

Record<GeneralWorkspaceInfo> const& json_record(std::type_identity<GeneralWorkspaceInfo>) {
    using R = GeneralWorkspaceInfo;
    static Record<R> const record{"GeneralWorkspaceInfo",
                                  {
                                      field("root", &R::root),
                                      field("default_root", &R::default_root),
                                      field("is_custom", &R::is_custom),
                                  }};
    return record;
}

// type is serialized through the EntryType kind defined above, under the key "type".
Record<DirEntryView> const& json_record(std::type_identity<DirEntryView>) {
    using R = DirEntryView;
    static Record<R> const record{"DirEntryView",
                                  {
                                      field("path", &R::path),
                                      field("type", &R::type),
                                  }};
    return record;
}

// Files are identified by folder_id plus relative_path rather than by an absolute path;
// folder_name travels with each entry.
Record<ProjectFileEntry> const& json_record(std::type_identity<ProjectFileEntry>) {
    using R = ProjectFileEntry;
    static Record<R> const record{"ProjectFileEntry",
                                  {
                                      field("folder_id", &R::folder_id),
                                      field("folder_name", &R::folder_name),
                                      field("relative_path", &R::relative_path),
                                      field("type", &R::type),
                                  }};
    return record;
}

Record<UnavailableFolder> const& json_record(std::type_identity<UnavailableFolder>) {
    using R = UnavailableFolder;
    static Record<R> const record{"UnavailableFolder",
                                  {
                                      field("folder_id", &R::folder_id),
                                      field("folder_name", &R::folder_name),
                                  }};
    return record;
}

// generation and cancelled are sent with every result, next to the matches and the folders that
// were unavailable.
Record<ProjectFileSearchResult> const& json_record(std::type_identity<ProjectFileSearchResult>) {
    using R = ProjectFileSearchResult;
    static Record<R> const record{"ProjectFileSearchResult",
                                  {
                                      field("results", &R::results),
                                      field("unavailable_folders", &R::unavailable_folders),
                                      field("generation", &R::generation),
                                      field("cancelled", &R::cancelled),
                                  }};
    return record;
}

// Keys now switch to camelCase for multi-word names (tooLarge, isDir) while the members stay
// snake_case, so the key string is the one to change for the wire name.
Record<FileContentView> const& json_record(std::type_identity<FileContentView>) {
    using R = FileContentView;
    static Record<R> const record{"FileContentView",
                                  {
                                      field("path", &R::path),
                                      field("content", &R::content),
                                      field("binary", &R::binary),
                                      field("tooLarge", &R::too_large),
                                      field("isDir", &R::is_dir),
                                  }};
    return record;
}

// mediaType is camelCase while media_type is the member; size is carried as its own key beside
// data.
Record<FileDataView> const& json_record(std::type_identity<FileDataView>) {
    using R = FileDataView;
    static Record<R> const record{"FileDataView",
                                  {
                                      field("path", &R::path),
                                      field("mediaType", &R::media_type),
                                      field("data", &R::data),
                                      field("size", &R::size),
                                  }};
    return record;
}

Record<GitCommitEntry> const& json_record(std::type_identity<GitCommitEntry>) {
    using R = GitCommitEntry;
    static Record<R> const record{"GitCommitEntry",
                                  {
                                      field("sha", &R::sha),
                                      field("subject", &R::subject),
                                  }};
    return record;
}

Record<GitBranchEntry> const& json_record(std::type_identity<GitBranchEntry>) {
    using R = GitBranchEntry;
    static Record<R> const record{"GitBranchEntry",
                                  {
                                      field("name", &R::name),
                                      field("current", &R::current),
                                      field("remote", &R::remote),
                                  }};
    return record;
}

// Every multi-word key here is camelCase (upstreamBranch, hasStaged, stagedPaths), unlike the
// snake_case records earlier in the file.
Record<GitBranchStatus> const& json_record(std::type_identity<GitBranchStatus>) {
    using R = GitBranchStatus;
    static Record<R> const record{"GitBranchStatus",
                                  {
                                      field("branch", &R::branch),
                                      field("upstreamBranch", &R::upstream_branch),
                                      field("ahead", &R::ahead),
                                      field("behind", &R::behind),
                                      field("hasStaged", &R::has_staged),
                                      field("hasUnstaged", &R::has_unstaged),
                                      field("stagedPaths", &R::staged_paths),
                                      field("unstagedPaths", &R::unstaged_paths),
                                  }};
    return record;
}

Record<GitTreeEntry> const& json_record(std::type_identity<GitTreeEntry>) {
    using R = GitTreeEntry;
    static Record<R> const record{"GitTreeEntry",
                                  {
                                      field("path", &R::path),
                                      field("status", &R::status),
                                  }};
    return record;
}

// repoRoot is camelCase, and each entry's status uses the GitTreeStatus kind defined above.
Record<GitTreeStatuses> const& json_record(std::type_identity<GitTreeStatuses>) {
    using R = GitTreeStatuses;
    static Record<R> const record{"GitTreeStatuses",
                                  {
                                      field("repoRoot", &R::repo_root),
                                      field("entries", &R::entries),
                                  }};
    return record;
}

// This record spells the repository flag isRepo, while GitDiffView below spells it is_repo, so
// each record's own spelling has to be matched.
Record<GitHostStatus> const& json_record(std::type_identity<GitHostStatus>) {
    using R = GitHostStatus;
    static Record<R> const record{"GitHostStatus",
                                  {
                                      field("isRepo", &R::is_repo),
                                      field("installed", &R::installed),
                                      field("authenticated", &R::authenticated),
                                      field("hasOrigin", &R::has_origin),
                                      field("originHost", &R::origin_host),
                                      field("originWebUrl", &R::origin_web_url),
                                      field("currentBranch", &R::current_branch),
                                      field("onDefaultBranch", &R::on_default_branch),
                                  }};
    return record;
}

// The diff records go back to snake_case keys (old_path, diff_text); status uses the GitDiffStatus
// kind defined above.
Record<GitDiffFile> const& json_record(std::type_identity<GitDiffFile>) {
    using R = GitDiffFile;
    static Record<R> const record{"GitDiffFile",
                                  {
                                      field("path", &R::path),
                                      field("old_path", &R::old_path),
                                      field("status", &R::status),
                                      field("added", &R::added),
                                      field("removed", &R::removed),
                                      field("binary", &R::binary),
                                      field("diff_text", &R::diff_text),
                                      field("truncated", &R::truncated),
                                  }};
    return record;
}

Record<GitDiffView> const& json_record(std::type_identity<GitDiffView>) {
    using R = GitDiffView;
    static Record<R> const record{"GitDiffView",
                                  {
                                      field("is_repo", &R::is_repo),
                                      field("head_label", &R::head_label),
                                      field("files", &R::files),
                                  }};
    return record;
}

// relPath and folderId are camelCase; DiffSessionFileRef below shares relPath and kind but has no
// folderId.
Record<SessionFileRef> const& json_record(std::type_identity<SessionFileRef>) {
    using R = SessionFileRef;
    static Record<R> const record{"SessionFileRef",
                                  {
                                      field("relPath", &R::rel_path),
                                      field("kind", &R::kind),
                                      field("folderId", &R::folder_id),
                                  }};
    return record;
}

Record<DiffSessionFileRef> const& json_record(std::type_identity<DiffSessionFileRef>) {
    using R = DiffSessionFileRef;
    static Record<R> const record{"DiffSessionFileRef",
                                  {
                                      field("relPath", &R::rel_path),
                                      field("kind", &R::kind),
                                  }};
    return record;
}
} // namespace korvane::forms
