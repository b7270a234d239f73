/*
 * Opens a default connection, reads the session's row and returns the goal generation and goal
 * parsed from its stored body.
 */
#include "desktop/store/session_goal.hpp"

#include "desktop/store/session_body.hpp"
#include "desktop/store/session_mutation.hpp"

namespace korvane::goal {

std::expected<SessionGoal, std::string> load_session_goal(sessions::Store const& store, std::string_view session_id) {
    TRY_ASSIGN(session_store::Connection db, store.open_default());
    TRY_ASSIGN(session_store::SessionRow row, sessions::get_session(db, session_id));
    sessions::ParsedBody parsed = sessions::parse_session_body(row);
    // The goal is moved out of the parsed body, which is discarded on return.
    return SessionGoal{parsed.session.goal_generation, std::move(parsed.session.goal)};
}

} // namespace korvane::goal
