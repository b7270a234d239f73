// The approval audit: one row in the `approval_audit` table of the application database for every
// step of every approval (registered, settled, superseded). Rows are queued in the order the
// approval store writes them and inserted on the blocking pool, so the store's callers, who hold
// the approvals lock, never wait for the database. A failed insert is written to standard error
// and swallowed: the audit describes the work and never changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/driver/ordered_writer.hpp"
#include "desktop/store/database.hpp"
#include "desktop/store/store.hpp"

namespace korvane::telemetry_db {

// One audit row: the nine columns after `id`, in table order.
struct ApprovalAuditRow {
    std::string session_id;
    std::string call_id;
    std::uint64_t request_id = 0;
    std::string tool;
    std::optional<std::string> command_name;
    std::string state;                      // `ApprovalState` text
    std::optional<std::string> resolved_by; // none for "pending" rows
    std::optional<std::int64_t> wait_ms;    // none for "pending" and "superseded" rows
    std::int64_t ts = 0;                    // Unix milliseconds when the row was made
    friend bool operator==(ApprovalAuditRow const&, ApprovalAuditRow const&) = default;
};

// Creates `approval_audit` and its index `idx_approval_audit_session` unless they exist.
[[nodiscard]] std::expected<void, std::string> create_approval_audit_table(session_store::Connection& db);

// Opens the database, makes sure the table exists and inserts the row; failures go to standard
// error as "[telemetry] 打开库失败：", "[telemetry] 建表失败：" or "[telemetry] approval_audit 写入失败："
// with the error. Blocks: run it on the blocking pool.
void insert_approval_audit(sessions::Store const& store, ApprovalAuditRow const& row);

} // namespace korvane::telemetry_db

namespace korvane::driver {

// Where an approval store's rows go: queued, then inserted in order off the caller's thread.
class ApprovalAudit {
public:
    ApprovalAudit(std::shared_ptr<sessions::Store const> store, std::shared_ptr<OrderedWriter> writer)
        : store_(std::move(store)), writer_(std::move(writer)) {}

    // Queues the row; never blocks, never fails.
    void write(telemetry_db::ApprovalAuditRow row);

    // Blocks until every row queued so far was inserted (tests, shutdown).
    void wait_idle() { writer_->wait_idle(); }

private:
    std::shared_ptr<sessions::Store const> store_;
    std::shared_ptr<OrderedWriter> writer_;
};

} // namespace korvane::driver
