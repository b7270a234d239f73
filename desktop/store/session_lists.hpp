// The session summary (the record by which every operation returns a session to the front end)
// and the list, read, count, search and rename operations on sessions. Each opens its own
// connection; all block on SQLite: call them from the runtime's blocking pool.
#pragma once

#include "desktop/forms/session_records.hpp"
#include "desktop/store/session_store.hpp"
#include "desktop/store/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sessions {

// The summary of a row: kind and permission read with their fallbacks (project, accept edits),
// plan_ready when a plan generation above 0 is the ready one, is_worktree when group_dir is set.
[[nodiscard]] forms::SessionSummary session_row_to_summary(session_store::SessionRow const& row);

[[nodiscard]] std::expected<std::vector<forms::SessionSummary>, std::string> list_pinned_sessions(Store const& store);
// The general (no-project) sessions.
[[nodiscard]] std::expected<std::vector<forms::SessionSummary>, std::string> list_sessions_by_kind(Store const& store);
[[nodiscard]] std::expected<std::vector<forms::SessionSummary>, std::string>
list_sessions_for_project(Store const& store, std::string_view project_id);
[[nodiscard]] std::expected<std::vector<forms::SessionSummary>, std::string>
list_sessions_for_dir(Store const& store, std::string_view folder);
[[nodiscard]] std::expected<std::int64_t, std::string> count_sessions_for_dir(Store const& store,
                                                                              std::string_view folder);
[[nodiscard]] std::expected<std::int64_t, std::string>
count_sessions_by_project(Store const& store, std::string_view project_id, std::string_view folder);

// One session's summary ("会话不存在" for an unknown one).
[[nodiscard]] std::expected<forms::SessionSummary, std::string> load_session_meta(Store const& store,
                                                                                  std::string_view session_id);

// The search hits for the query, newest first, at most `limit`.
[[nodiscard]] std::expected<std::vector<forms::SessionSearchHit>, std::string>
search_sessions(Store const& store, std::string_view query, std::int64_t limit,
                std::optional<std::string_view> working_dir);

// Renames the session (the name stored as given, not trimmed) and returns its summary. The body
// keeps its stored bytes when it cannot be read. Once the change is committed the call succeeds:
// when reading the row back fails, the summary of the row as written is returned.
[[nodiscard]] std::expected<forms::SessionSummary, std::string>
set_session_name(Store const& store, std::string_view session_id, std::string_view name);

// The summary to report after a change was committed: the row as read back, or, when the read-back
// fails, the row as written (the change is stored; an error would make the page retry it).
[[nodiscard]] forms::SessionSummary summary_after_write(Store const& store, session_store::SessionRow const& written);

// The origin of a forked session: the source's summary (none when it was deleted) and the fork's record.
struct ForkInfo {
    std::optional<forms::SessionSummary> parent;
    std::uint64_t boundary = 0;
    bool is_worktree = false;
    std::optional<std::string> worktree_log;
};
// None when the session was not forked (or its body cannot be read).
[[nodiscard]] std::expected<std::optional<ForkInfo>, std::string> forked_from_info(Store const& store,
                                                                                   std::string_view session_id);

} // namespace korvane::sessions
