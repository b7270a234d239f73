#include "base/async/cancellation.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/async/wait_list.hpp"

namespace korvane::async {

namespace detail {

struct CancellationState {
    std::mutex mutex;
    std::atomic<bool> cancelled{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> subscribers;
    // The subscriber cancel() is running right now, so that unsubscribing from another thread can
    // wait for it to finish (a destroyed subscription must not leave its callback running).
    std::uint64_t running_id = 0;
    std::thread::id running_thread;
    std::condition_variable callback_finished;
    WaitList waiters; // coroutines in cancelled()
    // A child keeps its ancestors alive, so that a grandchild still hears the root; the parent only
    // holds a weak reference back, and parent_link leaves the parent's list when the child dies.
    // parent_link is declared after parent so that it is destroyed first.
    std::shared_ptr<CancellationState> parent;
    CancellationSubscription parent_link;

    void unsubscribe(std::uint64_t id) {
        std::unique_lock lock(mutex);
        if (subscribers.erase(id) > 0) return;
        // Already taken by cancel(): wait unless it is running on this very thread (a callback that
        // drops its own subscription).
        if (running_id == id && running_thread != std::this_thread::get_id())
            callback_finished.wait(lock, [&] { return running_id != id; });
    }
};

namespace {

void cancel_state(CancellationState& state) {
    {
        std::lock_guard lock(state.mutex);
        if (state.cancelled.exchange(true)) return;
        state.waiters.wake_all();
    }
    // Subscribers run one at a time outside the lock: a callback may subscribe, unsubscribe or
    // cancel other tokens without deadlocking. One that throws does not stop the others.
    std::exception_ptr first_error;
    for (;;) {
        std::function<void()> callback;
        {
            std::lock_guard lock(state.mutex);
            if (state.subscribers.empty()) break;
            auto first = state.subscribers.begin();
            state.running_id = first->first;
            state.running_thread = std::this_thread::get_id();
            callback = std::move(first->second);
            state.subscribers.erase(first);
        }
        try {
            callback();
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
        // Destroyed before waiters are released: its captures must not outlive the subscription.
        callback = nullptr;
        {
            std::lock_guard lock(state.mutex);
            state.running_id = 0;
        }
        state.callback_finished.notify_all();
    }
    if (first_error) std::rethrow_exception(first_error);
}

} // namespace
} // namespace detail

CancellationSubscription::CancellationSubscription(std::weak_ptr<detail::CancellationState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CancellationSubscription::CancellationSubscription(CancellationSubscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationSubscription& CancellationSubscription::operator=(CancellationSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

CancellationSubscription::~CancellationSubscription() {
    reset();
}

void CancellationSubscription::reset() {
    if (id_ == 0) return;
    if (auto state = state_.lock()) state->unsubscribe(id_);
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}

void CancellationToken::cancel() const {
    detail::cancel_state(*state_);
}

bool CancellationToken::is_cancelled() const {
    return state_->cancelled.load();
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<detail::CancellationState>();
    child->parent = state_;
    std::weak_ptr<detail::CancellationState> weak = child;
    child->parent_link = on_cancel([weak] {
        if (auto alive = weak.lock()) detail::cancel_state(*alive);
    });
    return CancellationToken(std::move(child));
}

CancellationSubscription CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled.load()) {
            std::uint64_t id = state_->next_id++;
            state_->subscribers.emplace(id, std::move(fn));
            return CancellationSubscription(state_, id);
        }
    }
    fn();
    return {};
}

std::size_t CancellationToken::subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribers.size();
}

Task<void> CancellationToken::cancelled() const {
    auto state = state_;
    if (state->cancelled.load()) co_return;
    detail::CancellationState* raw = state.get();
    co_await state->waiters.wait(state->mutex, state, [raw] { return raw->cancelled.load(); });
}

Task<bool> CancellationToken::until_cancelled() const {
    auto state = state_;
    if (state->cancelled.load()) co_return true;
    detail::CancellationState* raw = state.get();
    co_return co_await state->waiters.wait_unless_cancelled(state->mutex, state,
                                                            [raw] { return raw->cancelled.load(); });
}

} // namespace korvane::async
