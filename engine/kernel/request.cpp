#include "engine/kernel/request.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/async/race.hpp"

namespace nimbrell {

namespace {

using korvane::json::Value;
using Waiting = PendingRequests::Waiting;

// Withdraws a request from the waiting map when its asker stops waiting for any reason (timeout,
// or the asker's own task dropped mid-wait), so abandoned entries do not pile up until the next
// release. The map is reached through a weak reference: the turn task may be gone already.
class Registration {
public:
    Registration(std::weak_ptr<Waiting> waiting, std::uint64_t id) : waiting_(std::move(waiting)), id_(id) {}
    Registration(Registration const&) = delete;
    Registration& operator=(Registration const&) = delete;
    ~Registration() { (void)withdraw(); }

    // Removes the entry; true when it was still there, i.e. nobody has answered or released it.
    [[nodiscard]] bool withdraw() {
        auto waiting = waiting_.lock();
        if (!waiting) return false;
        decltype(waiting->senders)::node_type node;
        {
            std::lock_guard guard(waiting->lock);
            node = waiting->senders.extract(id_);
        }
        // The sender (if any) is destroyed here, outside the lock: closing a one-shot may resume
        // its receiver, and nothing that resumes may find the map locked by us.
        return !node.empty();
    }

private:
    std::weak_ptr<Waiting> waiting_;
    std::uint64_t id_;
};

Value or_null(std::optional<Value> reply) {
    return reply ? std::move(*reply) : Value(nullptr);
}

} // namespace

PendingRequests::PendingRequests(EngineEventSender events, std::optional<Duration> timeout,
                                 std::shared_ptr<korvane::async::Clock> clock)
    : events_(std::move(events)), waiting_(std::make_shared<Waiting>()), timeout_(timeout), clock_(std::move(clock)) {}

PendingRequests::~PendingRequests() {
    decltype(waiting_->senders) taken;
    {
        std::lock_guard guard(waiting_->lock);
        taken.swap(waiting_->senders);
    }
    // `taken` goes out of scope here: every dropped sender answers its asker with null.
}

std::size_t PendingRequests::waiting_count() const {
    std::lock_guard guard(waiting_->lock);
    return waiting_->senders.size();
}

namespace request {

std::shared_ptr<PendingRequests> new_pending_requests(EngineEventSender events,
                                                      std::optional<PendingRequests::Duration> timeout,
                                                      std::shared_ptr<korvane::async::Clock> clock) {
    return std::make_shared<PendingRequests>(std::move(events), timeout, std::move(clock));
}

korvane::async::Task<Value> await_host_reply(PendingRequests& pending, std::string kind, Value payload) {
    std::uint64_t const id = pending.take_id();
    auto [reply_tx, reply_rx] = korvane::async::oneshot<Value>();

    // Everything needed while waiting is copied now; `pending` is not touched after the emit.
    std::optional<PendingRequests::Duration> const timeout = pending.timeout();
    std::shared_ptr<korvane::async::Clock> clock = pending.clock();
    Registration registration(pending.waiting(), id);

    // Registered before the event goes out, so a reply sent the moment the host sees the event
    // always finds its request.
    {
        decltype(pending.waiting()->senders)::node_type displaced;
        {
            std::lock_guard guard(pending.waiting()->lock);
            displaced = pending.waiting()->senders.extract(id);
            pending.waiting()->senders.emplace(id, std::move(reply_tx));
        }
    }
    // A host that no longer reads its events can never see this request, so it can never answer it:
    // waiting would hang the asker (and its turn) for good when no timeout is set. The request ends
    // at once with the "no answer" value instead.
    if (unbounded_send_engine_event(pending.events(),
                                    EngineEvent::HostRequest{std::move(kind), std::move(payload), id})) {
        if (registration.withdraw()) co_return Value(nullptr);
        // A release took the entry between the registration and the send: take what it delivered.
        co_return or_null(co_await reply_rx.recv());
    }

    if (!timeout) co_return or_null(co_await reply_rx.recv());

    // Without a clock of its own the request times out on the steady clock, with its timer on the
    // executor this request runs on.
    if (!clock) clock = std::make_shared<korvane::async::SystemClock>(co_await boost::asio::this_coro::executor);
    // A deadline past what the clock can represent means the request waits as if untimed.
    auto outcome = co_await korvane::async::with_timeout(*clock, *timeout, reply_rx.recv());
    if (outcome) co_return or_null(std::move(*outcome));

    // The deadline passed. If the entry is still registered nobody answered: withdraw and give up.
    if (registration.withdraw()) co_return Value(nullptr);
    // Otherwise a reply or a release took the entry at this same wake and has delivered (or is
    // delivering) into our one-shot: the reply wins over the deadline.
    co_return or_null(co_await reply_rx.recv());
}

void resolve_host_request(PendingRequests& pending, std::uint64_t id, Value answer) {
    auto const& waiting = pending.waiting();
    decltype(waiting->senders)::node_type node;
    {
        std::lock_guard guard(waiting->lock);
        node = waiting->senders.extract(id);
    }
    // Unknown, already answered, timed out or released: the answer is dropped.
    if (node.empty()) return;
    // The asker may have been dropped meanwhile; its answer is then dropped too.
    (void)std::move(node.mapped()).send(std::move(answer));
}

void cancel_host_requests(PendingRequests& pending) {
    auto const& waiting = pending.waiting();
    decltype(waiting->senders) taken;
    {
        std::lock_guard guard(waiting->lock);
        taken.swap(waiting->senders);
    }
    for (auto& [id, sender] : taken) (void)std::move(sender).send(Value(nullptr));
}

} // namespace request

namespace engine {

korvane::json::Value approval_decision_value(ApprovalDecision decision) {
    Value answer = Value::object();
    answer["decision"] = decision == ApprovalDecision::Deny ? "deny" : "allow";
    return answer;
}

} // namespace engine
} // namespace nimbrell
