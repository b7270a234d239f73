// The parking lot under every waiting primitive (channels, one-shots, semaphores, locks, tokens).
//
// A WaitList is a FIFO of coroutines suspended until some condition of their owner holds. The owner
// keeps its own mutex and state; the list is always touched under that mutex, so the check "is it
// ready?" and the decision to park are one atomic step and no wake-up can slip between them.
// Waking never runs a coroutine inline: the resumption is queued on the waiter's own executor (as a
// continuation of the waker, so that it stays on the waker's task thread), and a waker may wake while
// holding its lock. A parked waiter honours Asio per-operation cancellation:
// it leaves the list and throws operation_aborted, taking nothing. Waiters still parked when their
// execution context shuts down are destroyed with it, as Asio's own pending operations are.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/async/task.hpp"

namespace korvane::async::detail {

struct WaitNode;

// What a wake-up means for the woken waiter.
enum class WakeMode {
    // "Look again": the waiter re-checks its owner's state itself. If its coroutine was cancelled by
    // the time it resumes, it throws operation_aborted instead, so that nothing is taken (a value
    // stays queued for the next receive).
    Notify,
    // The waker handed something to this waiter (a permit, a lock): it always returns normally and
    // owns what it was given, even when cancellation arrives at the same moment.
    Handoff,
};

// FIFO of parked coroutines. Every member except wait() must be called with the owner's mutex held.
class WaitList {
public:
    WaitList() = default;
    WaitList(WaitList const&) = delete;
    WaitList& operator=(WaitList const&) = delete;
    ~WaitList();

    // Parks the calling coroutine until wake_front()/wake_all() picks it, unless ready() (called with
    // mutex held, and free to claim what it finds) returns true first. owner keeps the state holding
    // mutex and this list alive while parked. tag is the owner's label for the waiter (front_tag()).
    // Throws boost::system::system_error(operation_aborted) when cancelled while parked.
    Task<void> wait(std::mutex& mutex, std::shared_ptr<void> owner, std::function<bool()> ready,
                    WakeMode mode = WakeMode::Notify, int tag = 0);

    // As wait() in Notify mode, but a cancelled waiter returns false instead of throwing: for waits
    // that are cancelled far more often than they are woken (a race's contender), where unwinding
    // an exception through every frame would cost more than the whole wait.
    Task<bool> wait_unless_cancelled(std::mutex& mutex, std::shared_ptr<void> owner, std::function<bool()> ready);

    // Whether no coroutine is parked.
    [[nodiscard]] bool empty() const { return nodes_.empty(); }

    // Number of parked coroutines.
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

    // Tag of the longest-parked coroutine; the list must not be empty.
    [[nodiscard]] int front_tag() const;

    // Resumes the longest-parked coroutine (queued on its executor); false when none is parked.
    bool wake_front();

    // Resumes every parked coroutine.
    void wake_all();

    // Sets a hook run (with the owner's mutex held) after a cancelled waiter left the list, for owners
    // whose head-of-line waiter may have been holding others back.
    void on_cancelled(std::function<void()> hook) { on_cancelled_ = std::move(hook); }

private:
    friend struct WaitNode;

    std::list<std::shared_ptr<WaitNode>> nodes_;
    std::function<void()> on_cancelled_;
};

} // namespace korvane::async::detail
