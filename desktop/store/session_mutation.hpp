// The session lookup with which most load-change-write cycles start, and the cycle that records
// the start of a turn in the stored body (turn_started_at gets the start of the turn in progress).
// Both block on SQLite: call them from the runtime's blocking pool.
#pragma once

#include "desktop/store/session_store.hpp"
#include "desktop/store/store.hpp"

#include "base/try.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::sessions {

// The error of an operation on a session that does not exist.
inline constexpr std::string_view session_not_found = "会话不存在";

// The session's row, or "会话不存在", or the database error.
[[nodiscard]] std::expected<session_store::SessionRow, std::string> get_session(session_store::Connection& db,
                                                                                std::string_view session_id);

// The turn-start times after a turn started, given the stored completion and start times and now.
[[nodiscard]] std::vector<std::uint64_t> turn_started_after_start(std::vector<std::uint64_t> const& completed,
                                                                  std::vector<std::uint64_t> started,
                                                                  std::uint64_t now);

// Records the start of a turn in the session's body. A missing session, or one whose body cannot
// be read, is left alone (and the call succeeds): an unreadable body is never written back.
[[nodiscard]] std::expected<void, std::string> update_session_body_tx(Store const& store, std::string_view session_id);

} // namespace korvane::sessions
