// Session operations behind the session list and metadata commands that the store does not
// already offer: creating a session in a folder, pinning, asking whether a session's folder could
// get a git worktree, and the diagnostic line of the session edit log. Everything here blocks on
// SQLite or the file system.
#pragma once

#include "desktop/forms/session_records.hpp"
#include "desktop/store/session_store.hpp"
#include "desktop/store/store.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::sessions {

// The error of a working folder that is not an existing folder.
inline constexpr std::string_view invalid_working_dir = "工作区路径无效或不是目录";
// The name every new session starts with.
inline constexpr std::string_view new_session_name = "新会话";

// A fresh stored session for `working_dir`: a new id, the default name, no messages, now as both times.
[[nodiscard]] forms::StoredSession new_stored_session(std::string_view working_dir);

// What the caller of store_new_session decides about the row; an absent optional is not stored.
struct NewSessionColumns {
    forms::SessionKind kind = forms::SessionKind::Project;
    std::optional<std::string> model;
    forms::PermissionMode permission = forms::PermissionMode::AcceptEdits;
    std::optional<std::string> provider;
    std::optional<std::string> group_dir;
    std::optional<std::string> project_id;
};

// Writes the row and full-text row of `session` on `db` (no transaction of its own); columns the
// caller does not decide keep the values of a row already stored under the id.
[[nodiscard]] std::expected<forms::SessionSummary, std::string>
store_new_session(session_store::Connection& db, forms::StoredSession const& session, NewSessionColumns const& columns);

// Creates a session in the canonical form of `working_dir`, which must be an existing folder (a
// link to one does not count): "工作区路径无效或不是目录" otherwise.
[[nodiscard]] std::expected<forms::SessionSummary, std::string>
create_session_in_dir(Store const& store, std::string_view working_dir, NewSessionColumns const& columns);

// Pins the session at the current time or unpins it; its summary after the change ("会话不存在"
// for an unknown id).
[[nodiscard]] std::expected<forms::SessionSummary, std::string>
set_session_pinned(Store const& store, std::string_view session_id, bool pinned);

// Whether `folder` or one of the folders above it holds ".git".
[[nodiscard]] bool inside_git_repository(std::filesystem::path const& folder);
// Whether the stored session's working folder lies inside a git repository.
[[nodiscard]] std::expected<bool, std::string> session_worktree_available(Store const& store,
                                                                          std::string_view session_id);

// The line the session edit log stores for `text` at `time`: "[<local time
// %Y-%m-%d %H:%M:%S.mmm>] <escaped text>\n".
[[nodiscard]] std::string edit_log_line(std::chrono::system_clock::time_point time, std::string_view text);
// Appends the line for `text` at the current time to "<home>/logs/session-edit.log"; never fails.
void append_edit_log_line(std::filesystem::path const& home, std::string_view text) noexcept;

} // namespace korvane::sessions
