// Cancellation tokens with a parent chain, and subscriptions that unregister when destroyed.
//
// A token is a cheap copyable handle to shared state. Cancelling is cooperative: code either polls
// is_cancelled(), subscribes a callback with on_cancel(), or awaits cancelled() (usually through
// race(), which turns a cancellation into a clean loss of the work). Child tokens let a turn, a
// tool call or a task group be cancelled on its own or together with everything above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/async/task.hpp"

namespace korvane::async {

namespace detail {
struct CancellationState;
} // namespace detail

// Keeps a cancellation callback registered; destroying it unregisters the callback. Once the
// destructor returns the callback is neither running on another thread nor going to run.
class CancellationSubscription {
public:
    // An empty subscription (nothing registered).
    CancellationSubscription() = default;
    CancellationSubscription(CancellationSubscription&& other) noexcept;
    CancellationSubscription& operator=(CancellationSubscription&& other) noexcept;
    CancellationSubscription(CancellationSubscription const&) = delete;
    CancellationSubscription& operator=(CancellationSubscription const&) = delete;
    ~CancellationSubscription();

    // Unregisters now (same guarantees as the destructor).
    void reset();

private:
    friend class CancellationToken;
    CancellationSubscription(std::weak_ptr<detail::CancellationState> state, std::uint64_t id);

    std::weak_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// Handle to a cancellation source. A default-constructed token is a new root that is not cancelled.
class CancellationToken {
public:
    CancellationToken();

    // Cancels this token and its children; idempotent and thread-safe. Subscribers run once, on the
    // calling thread, outside the token's lock.
    void cancel() const;

    // True once cancel() ran here or on an ancestor.
    [[nodiscard]] bool is_cancelled() const;

    // A new token cancelled with this one (at once if this one already is) or on its own; cancelling
    // the child never touches the parent. A child whose handles are all gone leaves the parent's list.
    [[nodiscard]] CancellationToken child() const;

    // Runs fn once when the token is cancelled; at once on the calling thread if it already is (the
    // returned subscription is then empty). Destroying the subscription unregisters fn.
    [[nodiscard]] CancellationSubscription on_cancel(std::function<void()> fn) const;

    // Completes when the token is cancelled. Honours Asio per-operation cancellation (it then throws
    // operation_aborted), so it can lose a race without leaving anything behind.
    Task<void> cancelled() const;

    // As cancelled(), but a per-operation cancellation of the wait returns false instead of throwing
    // (true: the token was cancelled). For a race's contender, which is cancelled whenever the work
    // wins.
    Task<bool> until_cancelled() const;

    // Callbacks registered and not yet run, live children included (for diagnostics and tests).
    [[nodiscard]] std::size_t subscriber_count() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);

    std::shared_ptr<detail::CancellationState> state_;
};

} // namespace korvane::async
