// The load-change-write cycle of the session store: every change that reads stored state and
// writes it back runs inside one "BEGIN IMMEDIATE" ... "COMMIT" on a connection of its own.
// "BEGIN IMMEDIATE" takes the database's write lock before anything is read, so two cycles never
// interleave their read and write (a second writer waits up to the busy time-out), while readers
// outside a transaction go on unblocked under the write-ahead log. Any failure rolls back, so
// either the whole change is stored or none of it.
#pragma once

#include "desktop/store/database.hpp"
#include "desktop/store/store.hpp"

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::session_store {

// An immediate transaction; rolls back when destroyed before commit (only when the connection is
// still inside a transaction; a failing ROLLBACK is ignored).
class ImmediateTransaction {
public:
    [[nodiscard]] static std::expected<ImmediateTransaction, std::string> begin(Connection& db);

    ImmediateTransaction(ImmediateTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
    ImmediateTransaction(ImmediateTransaction const&) = delete;
    ~ImmediateTransaction();

    // "COMMIT"; afterwards the guard does nothing.
    [[nodiscard]] std::expected<void, std::string> commit();

private:
    explicit ImmediateTransaction(Connection& db) : db_(&db) {}
    Connection* db_;
};

} // namespace korvane::session_store

namespace korvane::sessions {

// Opens a connection, begins an immediate transaction, runs change(db) (which returns
// std::expected<T, std::string>) and commits; any failure rolls back and comes back as its text.
// The connection is closed last, whatever the outcome.
template <class F>
[[nodiscard]] auto in_immediate_transaction(Store const& store, F&& change)
    -> std::invoke_result_t<F, session_store::Connection&> {
    using Result = std::invoke_result_t<F, session_store::Connection&>;
    auto db = store.open_default();
    if (!db) return std::unexpected(std::move(db.error()));
    auto transaction = session_store::ImmediateTransaction::begin(*db);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    Result result = std::forward<F>(change)(*db);
    if (!result) return result;
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
    return result;
}

} // namespace korvane::sessions
