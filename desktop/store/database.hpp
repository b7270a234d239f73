// The session database "korvane.db": opening a connection and creating or upgrading the session
// tables. Every operation of the store opens its own connection, uses it on one thread and closes
// it when it ends; the costly part of an opening (the write-ahead log and the schema) runs once per
// database path and process, under the lock of the set of initialised paths.
//
// Everything here blocks on SQLite: call it from the runtime's blocking pool, never from a task
// thread. Errors are SQLite's own message texts.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace korvane::session_store {

// One open connection; move-only, closed when destroyed.
using Connection = SQLite::Database;

// How long a connection waits for another connection's lock before it fails with "database is locked".
inline constexpr int busy_timeout_ms = 5000;

// The database paths whose journal mode and schema this process has set up.
class InitializedPaths {
public:
    // Whether `path` is in the set (for tests).
    [[nodiscard]] bool contains(std::string const& path) const;

private:
    friend std::expected<Connection, std::string> open_database(std::filesystem::path const&, InitializedPaths&);
    mutable std::mutex lock_;
    std::set<std::string> paths_;
};

// Opens `path` (created when missing) with the busy time-out and foreign keys on; the first opening
// of a path in `initialized` also sets the write-ahead log and runs create_schema. A failure of
// either takes the path out of the set again, so that the next opening retries them.
[[nodiscard]] std::expected<Connection, std::string> open_database(std::filesystem::path const& path,
                                                                   InitializedPaths& initialized);

// Creates the session tables and indexes and adds the columns an older database lacks; safe to run
// again at any time.
[[nodiscard]] std::expected<void, std::string> create_schema(Connection& db);

// Removes the legacy top-level keys "local_agent" and "executor_locked" from stored display sidecars.
[[nodiscard]] std::expected<void, std::string> strip_legacy_display_keys(Connection& db);

// Whether `sessions` has a column named exactly `name`.
[[nodiscard]] std::expected<bool, std::string> column_exists(Connection& db, std::string_view name);

// "ALTER TABLE sessions ADD COLUMN <name> <declaration>" unless the column exists.
[[nodiscard]] std::expected<void, std::string> add_column_if_missing(Connection& db, std::string_view name,
                                                                     std::string_view declaration);

// The database's user version, which counts the store's one-off data sweeps.
[[nodiscard]] std::expected<std::int64_t, std::string> user_version(Connection& db);
[[nodiscard]] std::expected<void, std::string> set_user_version(Connection& db, std::int64_t version);

} // namespace korvane::session_store
