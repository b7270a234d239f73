// The workspace records: the project store "projects.json" and the older single-folder list
// "workspaces.json" written beside it as a projection of the projects (both in the pretty form),
// the project, folder, scope and claim views, the file-listing, file-search and file-content
// replies, the git replies, and the two argument records naming files a session touched. Keys
// are fixed per record: the stores, the workspace views and the diff reply use lower case with
// underscores; the git status, branch status, host status, file-content and file-data replies and
// the argument records use camel case. Times are Unix milliseconds; paths are text, and a path that
// is not valid UTF-8 cannot be put into a reply (`path_text`).
#pragma once

#include "base/json/record.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The failure of a reply that would carry a path that is not valid UTF-8.
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// `path` as reply text, or `kInvalidPathText` when it is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> path_text(std::filesystem::path const& path);

// One folder of a stored project.
struct StoredWorkspaceFolder {
    std::string id;
    std::string path; // absolute
    std::string name;
    std::uint64_t added_at = 0;
    std::optional<std::string> git_root; // the repository's identity when known; left out when not
    friend bool operator==(StoredWorkspaceFolder const&, StoredWorkspaceFolder const&) = default;
};

// One project: a named set of folders with one primary folder.
struct StoredWorkspaceProject {
    std::string id;
    std::vector<StoredWorkspaceFolder> folders;
    std::string primary_folder_id; // one of `folders`
    std::string name;
    std::uint64_t last_opened_at = 0;
    std::uint64_t added_at = 0;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> sort_order; // none until reordered
    bool is_permanent_worktree = false;
    bool hidden = false;
    std::optional<std::uint64_t> removed_at; // none for a live project
    std::uint64_t revision = 0;              // the update command names the revision it is based on
    friend bool operator==(StoredWorkspaceProject const&, StoredWorkspaceProject const&) = default;
};

// The whole of "projects.json".
struct ProjectStore {
    std::vector<StoredWorkspaceProject> projects; // in the user's order
    // Paths of "removed_paths" of "workspaces.json" already taken over into the projects.
    std::vector<std::string> absorbed_legacy_removed_paths;
    friend bool operator==(ProjectStore const&, ProjectStore const&) = default;
};

// One entry of "workspaces.json".
struct LegacyWorkspaceEntry {
    std::string path;
    std::string name;
    std::uint64_t last_opened_at = 0;
    std::uint64_t added_at = 0;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> sort_order;
    bool is_worktree = false;
    friend bool operator==(LegacyWorkspaceEntry const&, LegacyWorkspaceEntry const&) = default;
};

// The whole of "workspaces.json".
struct LegacyWorkspaceStore {
    std::vector<LegacyWorkspaceEntry> recent;
    std::vector<std::string> removed_paths;
    friend bool operator==(LegacyWorkspaceStore const&, LegacyWorkspaceStore const&) = default;
};

// "workspaces.json" as a projection of the projects, in project order: a project whose primary
// folder is not among its folders is left out; a removed project (hidden or not) adds its primary
// path to "removed_paths" once; a hidden one is left out; every other becomes one entry.
[[nodiscard]] LegacyWorkspaceStore legacy_projection(ProjectStore const& store);

// One folder of a project view.
struct WorkspaceFolderView {
    std::string id;
    std::string path;
    std::string name;
    std::uint64_t added_at = 0;
    bool available = false; // the folder exists as a directory
    bool is_primary = false;
    friend bool operator==(WorkspaceFolderView const&, WorkspaceFolderView const&) = default;
};

// A project as the page sees it.
struct WorkspaceProjectView {
    std::string id;
    std::string path; // the primary folder's
    std::string name;
    std::uint64_t last_opened_at = 0;
    std::uint64_t added_at = 0;
    std::optional<std::string> display_name;
    std::optional<std::uint64_t> sort_order;
    bool is_worktree = false;
    std::vector<WorkspaceFolderView> folders;
    std::string primary_folder_id;
    bool available = false; // the primary folder exists as a directory
    std::uint64_t revision = 0;
    friend bool operator==(WorkspaceProjectView const&, WorkspaceProjectView const&) = default;
};

// How many sessions work in one folder of a project.
struct ProjectFolderUsage {
    std::string folder_id;
    std::string path;
    std::uint64_t session_count = 0;
    friend bool operator==(ProjectFolderUsage const&, ProjectFolderUsage const&) = default;
};

// A project whose primary folder is one of the paths a request named.
struct PrimaryFolderClaim {
    std::string path; // as the request named it
    std::string project_id;
    std::string project_name; // the display name, else the name
    bool visible = false;     // neither hidden nor removed
    friend bool operator==(PrimaryFolderClaim const&, PrimaryFolderClaim const&) = default;
};

// How a moved folder was recognised.
enum class FolderMatch : std::uint8_t {
    Git,  // "git": by its repository's identity
    Name, // "name": by its folder name
};
inline constexpr std::array<std::string_view, 2> kFolderMatchNames = {"git", "name"};

// A stored folder that may be the one the user moved.
struct MovedFolderCandidate {
    std::string project_id;
    std::string project_name;
    std::string folder_id;
    std::string folder_path;
    std::string folder_name;
    bool is_primary = false;
    FolderMatch matched_by = FolderMatch::Name;
    friend bool operator==(MovedFolderCandidate const&, MovedFolderCandidate const&) = default;
};

// One root a session of a project may reach.
struct ScopeRootView {
    std::string folder_id;
    std::string path;
    std::string name;
    bool available = false;
    bool is_task_root = false;
    bool is_git_repo = false; // false for a folder that does not exist
    friend bool operator==(ScopeRootView const&, ScopeRootView const&) = default;
};

// What a session of a project works in.
struct SessionProjectScope {
    std::string project_id;
    std::string task_root; // the folder the session works in
    std::optional<std::string> source_dir;
    std::vector<ScopeRootView> accessible_roots; // the task root first
    std::uint64_t revision = 0;
    bool task_root_detached = false; // the task root is none of the project's folders
    friend bool operator==(SessionProjectScope const&, SessionProjectScope const&) = default;
};

// The folder of chats outside any project.
struct GeneralWorkspaceInfo {
    std::string root;
    std::string default_root; // used when the user chose none
    bool is_custom = false;
    friend bool operator==(GeneralWorkspaceInfo const&, GeneralWorkspaceInfo const&) = default;
};

// What a listed path is.
enum class EntryType : std::uint8_t { File, Directory };
inline constexpr std::array<std::string_view, 2> kEntryTypeNames = {"file", "directory"};

// One listed or found path.
struct DirEntryView {
    std::string path;
    EntryType type = EntryType::File;
    friend bool operator==(DirEntryView const&, DirEntryView const&) = default;
};

// One listed or found path of a project folder.
struct ProjectFileEntry {
    std::string folder_id;
    std::string folder_name;
    std::string relative_path; // to that folder
    EntryType type = EntryType::File;
    friend bool operator==(ProjectFileEntry const&, ProjectFileEntry const&) = default;
};

// A project folder left out of a search because it is unavailable.
struct UnavailableFolder {
    std::string folder_id;
    std::string folder_name;
    friend bool operator==(UnavailableFolder const&, UnavailableFolder const&) = default;
};

// The reply of `workspace_search_project_files`.
struct ProjectFileSearchResult {
    std::vector<ProjectFileEntry> results;
    std::vector<UnavailableFolder> unavailable_folders;
    std::uint64_t generation = 0; // as the request carried it
    bool cancelled = false;
    friend bool operator==(ProjectFileSearchResult const&, ProjectFileSearchResult const&) = default;
};

// The reply of `workspace_read_file`.
struct FileContentView {
    std::string path;
    std::string content;
    bool binary = false;
    bool too_large = false; // "tooLarge"
    bool is_dir = false;    // "isDir"
    friend bool operator==(FileContentView const&, FileContentView const&) = default;
};

// The reply of `workspace_read_image` and `workspace_read_pdf`.
struct FileDataView {
    std::string path;
    std::string media_type; // "mediaType"
    std::string data;       // base64
    std::uint64_t size = 0; // bytes
    friend bool operator==(FileDataView const&, FileDataView const&) = default;
};

// One commit of `git_list_commits`.
struct GitCommitEntry {
    std::string sha;
    std::string subject; // the summary line
    friend bool operator==(GitCommitEntry const&, GitCommitEntry const&) = default;
};

// One branch of `git_list_branches`.
struct GitBranchEntry {
    std::string name;
    bool current = false;
    bool remote = false;
    friend bool operator==(GitBranchEntry const&, GitBranchEntry const&) = default;
};

// The reply of `git_repo_status`.
struct GitBranchStatus {
    std::string branch;
    std::optional<std::string> upstream_branch;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    bool has_staged = false;
    bool has_unstaged = false;
    std::vector<std::string> staged_paths;
    std::vector<std::string> unstaged_paths;
    friend bool operator==(GitBranchStatus const&, GitBranchStatus const&) = default;
};

// The state of one path in the file tree.
enum class GitTreeStatus : std::uint8_t { Added, Modified, Deleted, Renamed, Untracked, Ignored };
inline constexpr std::array<std::string_view, 6> kGitTreeStatusNames = {"added",   "modified",  "deleted",
                                                                        "renamed", "untracked", "ignored"};

struct GitTreeEntry {
    std::string path;
    GitTreeStatus status = GitTreeStatus::Modified;
    friend bool operator==(GitTreeEntry const&, GitTreeEntry const&) = default;
};

// The reply of `git_tree_statuses`.
struct GitTreeStatuses {
    std::string repo_root;
    std::vector<GitTreeEntry> entries;
    friend bool operator==(GitTreeStatuses const&, GitTreeStatuses const&) = default;
};

// The reply of `git_gh_status`.
struct GitHostStatus {
    bool is_repo = false;
    bool installed = false;     // the gh tool is present
    bool authenticated = false; // gh reports a signed-in account
    bool has_origin = false;
    std::optional<std::string> origin_host;
    std::optional<std::string> origin_web_url;
    std::optional<std::string> current_branch;
    bool on_default_branch = false;
    friend bool operator==(GitHostStatus const&, GitHostStatus const&) = default;
};

// How a file changed in a diff.
enum class GitDiffStatus : std::uint8_t { Added, Modified, Deleted, Renamed, Untracked, Typechange, Other };
inline constexpr std::array<std::string_view, 7> kGitDiffStatusNames = {"added",     "modified",   "deleted", "renamed",
                                                                        "untracked", "typechange", "other"};

// One file of a diff.
struct GitDiffFile {
    std::string path;
    std::optional<std::string> old_path; // before a rename
    GitDiffStatus status = GitDiffStatus::Modified;
    std::uint32_t added = 0;   // lines
    std::uint32_t removed = 0; // lines
    bool binary = false;
    std::string diff_text;  // the file's unified diff
    bool truncated = false; // `diff_text` was cut short
    friend bool operator==(GitDiffFile const&, GitDiffFile const&) = default;
};

// The reply of `git_diff`.
struct GitDiffView {
    bool is_repo = false;
    std::optional<std::string> head_label;
    std::vector<GitDiffFile> files;
    friend bool operator==(GitDiffView const&, GitDiffView const&) = default;
};

// A file a session touched, as `review_start` names it ("sessionFiles").
struct SessionFileRef {
    std::string rel_path;
    std::string kind; // as the page reports the change ("created" for a new file)
    std::optional<std::string> folder_id;
    friend bool operator==(SessionFileRef const&, SessionFileRef const&) = default;
};

// A file a session touched, as `git_diff` names it ("sessionFiles").
struct DiffSessionFileRef {
    std::string rel_path;
    std::string kind;
    friend bool operator==(DiffSessionFileRef const&, DiffSessionFileRef const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<FolderMatch> const& json_kind(std::type_identity<FolderMatch>);
[[nodiscard]] json::KindOf<EntryType> const& json_kind(std::type_identity<EntryType>);
[[nodiscard]] json::KindOf<GitTreeStatus> const& json_kind(std::type_identity<GitTreeStatus>);
[[nodiscard]] json::KindOf<GitDiffStatus> const& json_kind(std::type_identity<GitDiffStatus>);
[[nodiscard]] json::Record<StoredWorkspaceFolder> const& json_record(std::type_identity<StoredWorkspaceFolder>);
[[nodiscard]] json::Record<StoredWorkspaceProject> const& json_record(std::type_identity<StoredWorkspaceProject>);
[[nodiscard]] json::Record<ProjectStore> const& json_record(std::type_identity<ProjectStore>);
[[nodiscard]] json::Record<LegacyWorkspaceEntry> const& json_record(std::type_identity<LegacyWorkspaceEntry>);
[[nodiscard]] json::Record<LegacyWorkspaceStore> const& json_record(std::type_identity<LegacyWorkspaceStore>);
[[nodiscard]] json::Record<WorkspaceFolderView> const& json_record(std::type_identity<WorkspaceFolderView>);
[[nodiscard]] json::Record<WorkspaceProjectView> const& json_record(std::type_identity<WorkspaceProjectView>);
[[nodiscard]] json::Record<ProjectFolderUsage> const& json_record(std::type_identity<ProjectFolderUsage>);
[[nodiscard]] json::Record<PrimaryFolderClaim> const& json_record(std::type_identity<PrimaryFolderClaim>);
[[nodiscard]] json::Record<MovedFolderCandidate> const& json_record(std::type_identity<MovedFolderCandidate>);
[[nodiscard]] json::Record<ScopeRootView> const& json_record(std::type_identity<ScopeRootView>);
[[nodiscard]] json::Record<SessionProjectScope> const& json_record(std::type_identity<SessionProjectScope>);
[[nodiscard]] json::Record<GeneralWorkspaceInfo> const& json_record(std::type_identity<GeneralWorkspaceInfo>);
[[nodiscard]] json::Record<DirEntryView> const& json_record(std::type_identity<DirEntryView>);
[[nodiscard]] json::Record<ProjectFileEntry> const& json_record(std::type_identity<ProjectFileEntry>);
[[nodiscard]] json::Record<UnavailableFolder> const& json_record(std::type_identity<UnavailableFolder>);
[[nodiscard]] json::Record<ProjectFileSearchResult> const& json_record(std::type_identity<ProjectFileSearchResult>);
[[nodiscard]] json::Record<FileContentView> const& json_record(std::type_identity<FileContentView>);
[[nodiscard]] json::Record<FileDataView> const& json_record(std::type_identity<FileDataView>);
[[nodiscard]] json::Record<GitCommitEntry> const& json_record(std::type_identity<GitCommitEntry>);
[[nodiscard]] json::Record<GitBranchEntry> const& json_record(std::type_identity<GitBranchEntry>);
[[nodiscard]] json::Record<GitBranchStatus> const& json_record(std::type_identity<GitBranchStatus>);
[[nodiscard]] json::Record<GitTreeEntry> const& json_record(std::type_identity<GitTreeEntry>);
[[nodiscard]] json::Record<GitTreeStatuses> const& json_record(std::type_identity<GitTreeStatuses>);
[[nodiscard]] json::Record<GitHostStatus> const& json_record(std::type_identity<GitHostStatus>);
[[nodiscard]] json::Record<GitDiffFile> const& json_record(std::type_identity<GitDiffFile>);
[[nodiscard]] json::Record<GitDiffView> const& json_record(std::type_identity<GitDiffView>);
[[nodiscard]] json::Record<SessionFileRef> const& json_record(std::type_identity<SessionFileRef>);
[[nodiscard]] json::Record<DiffSessionFileRef> const& json_record(std::type_identity<DiffSessionFileRef>);

} // namespace korvane::forms
