/*
 * Keeps approval requests in `pending_` by call id until one of three paths extracts them:
 * `resolve_request`, `expire_undelivered` or `resolve_all_pending`. Each path hands the entry to
 * `settle`, which writes the audit row, emits the event and moves the entry into
 * `resolved_calls_`. `resolved_calls_` is what lets a later answer for the same call be recognised
 * and audited as superseded rather than treated as unknown. The two text tables supply the strings
 * used in both the audit rows and the events.
 */
#include "desktop/driver/approval_store.hpp"

#include <array>
#include <utility>

#include "desktop/workspace/clock.hpp"

namespace korvane::approval_store {
namespace {

// Indexed by the enum's underlying value, so the order must match `ApprovalState`: TimedOut is 4,
// which gives "timed_out".
constexpr std::array<std::string_view, 7> kStates = {"pending",   "approved_once", "approved_always", "denied",
                                                     "timed_out", "superseded",    "cancelled"};
// Same rule for `ApprovalResolver`: DeliveryTimeout is 4, which gives "delivery_timeout".
constexpr std::array<std::string_view, 5> kResolvers = {"user", "permission_mode", "goal_whitelist", "runtime_cancel",
                                                        "delivery_timeout"};

} // namespace

std::string_view state_text(ApprovalState state) {
    return kStates[static_cast<std::size_t>(state)];
}
std::string_view resolver_text(ApprovalResolver resolver) {
    return kResolvers[static_cast<std::size_t>(resolver)];
}

// The match is exact and case-sensitive, so "Allow", "ALLOW" or an empty decision all deny.
ApprovalState decision_state(std::string_view decision) {
    if (decision == "allow_always") return ApprovalState::ApprovedAlways;
    if (decision == "allow") return ApprovalState::ApprovedOnce;
    return ApprovalState::Denied;
}

ApprovalStore::ApprovalStore(std::string session_id, driver::EmitterPtr emitter,
                             std::shared_ptr<driver::ApprovalAudit> audit)
    : session_id_(std::move(session_id)), emitter_(std::move(emitter)), audit_(std::move(audit)) {}

void ApprovalStore::write_audit_row(std::string const& call_id, PendingApproval const& entry, ApprovalState state,
                                    std::optional<ApprovalResolver> resolver, std::optional<std::int64_t> wait_ms) {
    // With no audit attached, the row is not built at all, so the clock is not read either.
    if (!audit_) return;
    telemetry_db::ApprovalAuditRow row;
    row.session_id = session_id_;
    row.call_id = call_id;
    row.request_id = entry.request_id;
    row.tool = entry.tool;
    row.command_name = entry.command_name;
    row.state = std::string(state_text(state));
    if (resolver) row.resolved_by = std::string(resolver_text(*resolver));
    row.wait_ms = wait_ms;
    // `ts` is the time the row is written, not `requested_at`; a settled row carries the wait
    // separately.
    row.ts = clock::now_unix_millis();
    audit_->write(std::move(row));
}

void ApprovalStore::emit_resolved(std::string const& call_id, PendingApproval const& entry, ApprovalState state,
                                  ApprovalResolver resolver) {
    if (!emitter_) return;
    emitter_->emit("agent-approval-resolved", json::Value{{"call_id", call_id},
                                                          {"tool_name", entry.tool},
                                                          {"state", state_text(state)},
                                                          {"resolved_by", resolver_text(resolver)}});
}

void ApprovalStore::register_pending(std::string const& call_id, std::uint64_t request_id, std::string_view tool,
                                     std::optional<std::string> command_name) {
    PendingApproval entry;
    entry.tool = std::string(tool);
    entry.command_name = std::move(command_name);
    entry.request_id = request_id;
    // This is the start of the wait that `settle` later measures.
    entry.requested_at = clock::now_unix_millis();
    // Re-registering an id drops its earlier settled record, so only settling this new request can
    // make later answers count as superseded.
    resolved_calls_.erase(call_id);
    // The pending row is written before the entry is moved into the map, while `entry` is still
    // intact.
    write_audit_row(call_id, entry, ApprovalState::Pending, std::nullopt, std::nullopt);
    pending_.insert_or_assign(call_id, std::move(entry));
}

ResolveOutcome ApprovalStore::settle(std::string const& call_id, PendingApproval entry, ApprovalState state,
                                     ApprovalResolver resolver) {
    entry.state = state;
    // The wait is measured at settle time; e.g. a request at 10000 ms settled at 12500 ms records
    // `wait_ms` 2500.
    write_audit_row(call_id, entry, state, resolver, clock::now_unix_millis() - entry.requested_at);
    emit_resolved(call_id, entry, state, resolver);
    ResolveOutcome outcome{ResolveOutcome::Kind::Resolved, state, entry.request_id};
    // The outcome is built first because `entry` is moved here; the kept entry is what a late
    // answer is checked against.
    resolved_calls_.insert_or_assign(call_id, std::move(entry));
    return outcome;
}

ResolveOutcome ApprovalStore::resolve_request(std::string const& call_id, std::string_view decision,
                                              ApprovalResolver resolver) {
    // Extracting removes the request, so a second call with the same id falls through to the
    // settled branch.
    auto node = pending_.extract(call_id);
    if (node.empty()) {
        auto const settled = resolved_calls_.find(call_id);
        // An id that was never registered, or was re-registered and is still pending elsewhere,
        // yields the default Unknown outcome.
        if (settled == resolved_calls_.end()) return {};
        // The superseded row reuses the settled entry's tool and request id but records the late
        // answer's resolver and no wait.
        write_audit_row(call_id, settled->second, ApprovalState::Superseded, resolver, std::nullopt);
        return {ResolveOutcome::Kind::AlreadyResolved, ApprovalState::Pending, 0};
    }
    return settle(call_id, std::move(node.mapped()), decision_state(decision), resolver);
}

ResolveOutcome ApprovalStore::expire_undelivered(std::string const& call_id) {
    auto node = pending_.extract(call_id);
    if (node.empty()) {
        // Unlike `resolve_request`, a late watchdog expiry leaves no superseded audit row.
        if (resolved_calls_.contains(call_id))
            return {ResolveOutcome::Kind::AlreadyResolved, ApprovalState::Pending, 0};
        return {};
    }
    return settle(call_id, std::move(node.mapped()), ApprovalState::TimedOut, ApprovalResolver::DeliveryTimeout);
}

std::vector<std::string> ApprovalStore::resolve_all_pending(ApprovalResolver resolver) {
    std::unordered_map<std::string, PendingApproval> taken;
    // Swapping empties `pending_` before any settling, so `is_pending` is false for every taken
    // id.
    taken.swap(pending_);
    std::vector<std::string> settled;
    settled.reserve(taken.size());
    // The ids come out in hash-map iteration order, not registration order.
    for (auto& [call_id, entry] : taken) {
        (void)settle(call_id, std::move(entry), ApprovalState::Cancelled, resolver);
        settled.push_back(call_id);
    }
    return settled;
}

} // namespace korvane::approval_store
