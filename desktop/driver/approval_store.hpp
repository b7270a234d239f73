// The approval store of one engine run: every approval request the run asks of its host waits here
// until somebody settles it (the user, the session's permission mode, the goal whitelist, a cancel,
// or the delivery watchdog). Each request is settled exactly once; a late or second answer is
// recorded as "superseded" and ignored. Every step leaves a row in the approval audit, and every
// settlement is announced to the front end as "agent-approval-resolved".
//
// The store is not thread-safe: the driver keeps it behind its approvals lock and calls one
// operation per locked step. Nothing here blocks: audit rows are only queued (approval_audit.hpp)
// and the emitter only queues the event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/driver/approval_audit.hpp"
#include "desktop/driver/emitter.hpp"

namespace korvane::approval_store {

enum class ApprovalState : std::uint8_t {
    Pending,
    ApprovedOnce,
    ApprovedAlways,
    Denied,
    TimedOut,   // the approval prompt never reached the window
    Superseded, // an answer for a call already settled (audit only)
    Cancelled,
};

enum class ApprovalResolver : std::uint8_t {
    User,
    PermissionMode,
    GoalWhitelist,
    RuntimeCancel,
    DeliveryTimeout,
};

// "pending", "approved_once", "approved_always", "denied", "timed_out", "superseded", "cancelled".
[[nodiscard]] std::string_view state_text(ApprovalState state);
// "user", "permission_mode", "goal_whitelist", "runtime_cancel", "delivery_timeout".
[[nodiscard]] std::string_view resolver_text(ApprovalResolver resolver);

// One request.
struct PendingApproval {
    std::string tool;
    std::optional<std::string> command_name;
    std::uint64_t request_id = 0;
    std::int64_t requested_at = 0; // Unix milliseconds
    ApprovalState state = ApprovalState::Pending;
};

// The result of settling one call.
struct ResolveOutcome {
    enum class Kind : std::uint8_t { Resolved, AlreadyResolved, Unknown };
    Kind kind = Kind::Unknown;
    ApprovalState state = ApprovalState::Pending; // for Resolved
    std::uint64_t request_id = 0;                 // for Resolved
    friend bool operator==(ResolveOutcome const&, ResolveOutcome const&) = default;
};

class ApprovalStore {
public:
    // An empty store for `session_id`; `audit` may be null (no rows are written).
    ApprovalStore(std::string session_id, driver::EmitterPtr emitter, std::shared_ptr<driver::ApprovalAudit> audit);

    // Adds a waiting request; a request already pending under the same id is replaced silently.
    void register_pending(std::string const& call_id, std::uint64_t request_id, std::string_view tool,
                          std::optional<std::string> command_name);
    // Settles a pending call with the decision text: exactly "allow_always" or "allow" approve,
    // any other text denies.
    [[nodiscard]] ResolveOutcome resolve_request(std::string const& call_id, std::string_view decision,
                                                 ApprovalResolver resolver);
    // Settles a still-pending call as timed out by the delivery watchdog.
    [[nodiscard]] ResolveOutcome expire_undelivered(std::string const& call_id);
    // Cancels every pending call with `resolver`; the call ids settled.
    std::vector<std::string> resolve_all_pending(ApprovalResolver resolver);

    // Whether `call_id` waits for a decision.
    [[nodiscard]] bool is_pending(std::string const& call_id) const { return pending_.contains(call_id); }

private:
    void write_audit_row(std::string const& call_id, PendingApproval const& entry, ApprovalState state,
                         std::optional<ApprovalResolver> resolver, std::optional<std::int64_t> wait_ms);
    void emit_resolved(std::string const& call_id, PendingApproval const& entry, ApprovalState state,
                       ApprovalResolver resolver);
    ResolveOutcome settle(std::string const& call_id, PendingApproval entry, ApprovalState state,
                          ApprovalResolver resolver);

    std::string session_id_;
    std::unordered_map<std::string, PendingApproval> pending_;
    std::unordered_map<std::string, PendingApproval> resolved_calls_;
    driver::EmitterPtr emitter_;
    std::shared_ptr<driver::ApprovalAudit> audit_;
};

// The state a decision text settles a call in.
[[nodiscard]] ApprovalState decision_state(std::string_view decision);

} // namespace korvane::approval_store
