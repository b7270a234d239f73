// Host requests: the one way anything inside an engine asks its host and waits for the answer
// (approvals, questions to the user, the turn loop's checkpoints). The asker emits
// `EngineEvent::HostRequest` with a fresh id and waits; the turn task's control loop routes the
// host's `TurnControl::HostReply` with that id back to it. The answer is always a JSON value, and
// JSON null stands for "no answer": a timeout, a release by cancellation and an explicit null
// cannot be told apart, so every asker treats null as its own fallback.
//
// The request is registered before its event is emitted, so a host that answers the moment it sees
// the event always reaches it. The map lock is held for one insert, removal or drain, never across
// a wait or a send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/async/clock.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/events.hpp"

namespace nimbrell {

// The host-request state of one turn task, shared (through `std::shared_ptr`) by the turn, the
// tool calls that ask the host and the control loop that answers and releases.
class PendingRequests {
public:
    using Duration = korvane::async::Clock::duration;

    // The waiting askers by id; shared with the askers themselves through weak references, so a
    // request that times out can withdraw itself even if the turn task is gone meanwhile.
    struct Waiting {
        std::mutex lock; // held for one insert, removal or drain
        std::unordered_map<std::uint64_t, korvane::async::OneshotSender<korvane::json::Value>> senders;
    };

    // `clock` measures the timeout; null means the steady clock.
    PendingRequests(EngineEventSender events, std::optional<Duration> timeout,
                    std::shared_ptr<korvane::async::Clock> clock);
    // Dropping the state drops every waiting sender, which answers those askers with null.
    ~PendingRequests();

    PendingRequests(PendingRequests const&) = delete;
    PendingRequests& operator=(PendingRequests const&) = delete;

    // Where `EngineEvent::HostRequest` goes.
    [[nodiscard]] EngineEventSender const& events() const { return events_; }
    // How long a request waits before it answers null by itself; absent: until answered or released.
    [[nodiscard]] std::optional<Duration> timeout() const { return timeout_; }
    // The clock the timeout is measured on; null for the steady clock.
    [[nodiscard]] std::shared_ptr<korvane::async::Clock> const& clock() const { return clock_; }
    // The waiting map.
    [[nodiscard]] std::shared_ptr<Waiting> const& waiting() const { return waiting_; }
    // Takes the id of the next request: 1, 2, 3... per turn task, distinct across concurrent askers.
    [[nodiscard]] std::uint64_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
    // How many requests wait right now (for diagnostics and tests).
    [[nodiscard]] std::size_t waiting_count() const;

private:
    EngineEventSender events_;
    std::shared_ptr<Waiting> waiting_;
    std::atomic<std::uint64_t> next_id_{1};
    std::optional<Duration> timeout_;
    std::shared_ptr<korvane::async::Clock> clock_;
};

namespace request {

// A fresh request state for one turn task: no waiting requests, next id 1. Without a clock the
// timeout is measured on the system's steady clock; the engine passes the runtime's clock.
[[nodiscard]] std::shared_ptr<PendingRequests>
new_pending_requests(EngineEventSender events, std::optional<PendingRequests::Duration> timeout,
                     std::shared_ptr<korvane::async::Clock> clock = nullptr);

// Asks the host: registers a new id, emits `EngineEvent::HostRequest` {kind, payload, id} and
// waits for the reply. Yields the host's value, or null on timeout, release or a dropped state,
// and at once when the host no longer reads its events (it could never see the request).
// Like every task, nothing happens until it is awaited. `pending` must be alive when the task starts;
// it is not used once the event is out, so it need not outlive the wait.
[[nodiscard]] korvane::async::Task<korvane::json::Value> await_host_reply(PendingRequests& pending, std::string kind,
                                                                          korvane::json::Value payload);

// Delivers the host's answer to the request waiting under `id`; an unknown, answered, timed-out
// or released id drops the answer.
void resolve_host_request(PendingRequests& pending, std::uint64_t id, korvane::json::Value answer);

// Releases every waiting request with null and leaves the map empty; later requests wait as usual.
void cancel_host_requests(PendingRequests& pending);

} // namespace request

// What a host or runner answers to an approval request on the user's behalf (a decision byte on the
// wire: 1 denies, any other value allows).
enum class ApprovalDecision : std::uint8_t {
    Allow = 0,
    Deny = 1,
};

namespace engine {

// The answer to an approval request given on the user's behalf: {"decision":"deny"} for `Deny`,
// {"decision":"allow"} for anything else.
[[nodiscard]] korvane::json::Value approval_decision_value(ApprovalDecision decision);

} // namespace engine
} // namespace nimbrell
