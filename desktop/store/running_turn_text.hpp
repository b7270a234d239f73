// The running turn text: while a turn streams its answer, the whole assistant text so far is kept
// in `running_turn_text` (one row per session), so that a window reopened during a long turn, or
// after the program stopped in the middle of one, still shows what the assistant had written. The
// text is written at most once per 1,500 new characters or 2 seconds (checked when a piece of text
// arrives; there is no timer) and removed when the turn starts and when it ends.
//
// The statements and the sessions:: operations block on SQLite (blocking pool); the buffers never
// touch the database, and their lock is held for the map operation only.
#pragma once

#include "desktop/store/database.hpp"
#include "desktop/store/store.hpp"

#include "base/async/clock.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::running_turn_text {

// Characters (not bytes) after which the gathered text is written.
inline constexpr std::uint64_t flush_characters = 1500;
// Time after which a new piece of text is written with everything before it.
inline constexpr std::chrono::seconds flush_interval{2};

// The stored (turn start, text) of the session, absent when there is none.
[[nodiscard]] std::expected<std::optional<std::pair<std::int64_t, std::string>>, std::string>
load(session_store::Connection& db, std::string_view session_id);
[[nodiscard]] std::expected<void, std::string> upsert(session_store::Connection& db, std::string_view session_id,
                                                      std::int64_t turn_started_at, std::string_view text,
                                                      std::int64_t updated_at);
[[nodiscard]] std::expected<void, std::string> remove(session_store::Connection& db, std::string_view session_id);

// What to store now: the whole text of the turn so far and the turn's start.
struct Flush {
    std::string text;
    std::int64_t turn_started_at = 0;
    friend bool operator==(Flush const&, Flush const&) = default;
};

// The text buffers of the running turns, one per session, behind one lock.
class Buffers {
public:
    explicit Buffers(std::shared_ptr<async::Clock> clock);

    // A turn starts: a fresh buffer for the session (replacing any earlier one), started at
    // `turn_started_at` (Unix ms).
    void start_turn(std::string const& session_id, std::int64_t turn_started_at);

    // A turn ends: the session's buffer goes.
    void end_turn(std::string const& session_id);

    // Adds a piece of streamed text; gives what to store when more than 1,499 characters or 2
    // seconds have gathered since the last hand-out. A piece for a session without a running turn
    // is dropped.
    [[nodiscard]] std::optional<Flush> accumulate_delta(std::string const& session_id, std::string_view delta);

private:
    struct Buffer {
        std::string text;
        async::Clock::time_point last_flush;
        std::int64_t turn_started_at = 0;
        std::uint64_t received = 0;
        std::uint64_t flushed = 0;
    };
    std::shared_ptr<async::Clock> clock_;
    std::mutex lock_;
    std::map<std::string, Buffer, std::less<>> buffers_;
};

} // namespace korvane::running_turn_text

namespace korvane::sessions {

// Stores the session's running text with the current time as its update time.
[[nodiscard]] std::expected<void, std::string> save_running_turn_text(Store const& store, std::string_view session_id,
                                                                      std::string_view text,
                                                                      std::int64_t turn_started_at);
// Removes the session's running text (a missing row is no error).
[[nodiscard]] std::expected<void, std::string> delete_running_turn_text(Store const& store,
                                                                        std::string_view session_id);

} // namespace korvane::sessions
