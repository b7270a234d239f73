// A watched value: one sender, any number of receivers. Each receiver sees the latest value and
// can wait for the next change; values in between may be skipped, so a watch suits state (a
// status, a catalogue) rather than a stream of events. Dropping the sender closes the watch: every
// waiting receiver wakes and learns that no further change will come.
//
// Each receiver remembers the version it saw last. `changed()` completes at once when the value
// moved on since then, so a change sent between two waits is never missed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/task.hpp"
#include "base/async/wait_list.hpp"

namespace korvane::async {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaitList waiters;
};
} // namespace detail

// The sending end; move-only. Dropping it closes the watch.
template <class T>
class WatchSender {
public:
    // A watch holding `initial` (version 0).
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&& other) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    WatchSender(WatchSender const&) = delete;
    WatchSender& operator=(WatchSender const&) = delete;
    ~WatchSender() { close(); }

    // Replaces the value and wakes every waiting receiver; nothing once closed.
    void send(T value) {
        modify([&value](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the watch's lock (`change` must not wait) and wakes every
    // waiting receiver; nothing once closed.
    template <class F>
    void modify(F&& change) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return;
        change(state_->value);
        ++state_->version;
        state_->waiters.wake_all();
    }

    // A copy of the current value.
    [[nodiscard]] T current() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        return WatchReceiver<T>(state_, state_->version);
    }

    // Closes the watch: receivers keep the last value, and their waits end.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

private:
    std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving end; copyable (a copy starts from the same seen version).
template <class T>
class WatchReceiver {
public:
    // A copy of the current value, now marked as seen.
    [[nodiscard]] T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Whether the value moved on since this receiver saw it last.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Completes with true once the value moved on since it was seen last (the new value is not
    // marked as seen), or with false once the watch is closed without such a change. Cancellable
    // through Asio per-operation cancellation.
    Task<bool> changed() {
        auto state = state_;
        std::uint64_t const seen = seen_;
        detail::WatchState<T>* raw = state.get();
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != seen) co_return true;
                if (state->closed) co_return false;
            }
            co_await state->waiters.wait(state->mutex, state,
                                         [raw, seen] { return raw->version != seen || raw->closed; });
        }
    }

private:
    friend class WatchSender<T>;
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

} // namespace korvane::async
