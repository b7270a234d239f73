// The stored goal of a session, as the goal guards read it before a turn. Blocks on SQLite.
#pragma once

#include "desktop/store/store.hpp"

#include "base/json/raw.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::goal {

struct SessionGoal {
    std::uint64_t generation = 0;
    std::optional<json::RawJson> goal; // the stored goal record, as stored, absent when the session has none
};

// The session's goal generation and goal ("会话不存在" for an unknown session); a body that cannot
// be read gives generation 0 and no goal.
[[nodiscard]] std::expected<SessionGoal, std::string> load_session_goal(sessions::Store const& store,
                                                                        std::string_view session_id);

} // namespace korvane::goal
