// One-shot reply: a single value sent once from one task to another.
//
// Used wherever a request carries its own answer path (an approval, a host question, a command's
// result). The sender is consumed by send(); dropping it unsent tells the receiver that no answer
// will come, so a waiter can never hang on a reply that was forgotten.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/async/wait_list.hpp"

namespace korvane::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;   // sent, or dropped unsent
    bool receiver_gone = false; // sends hand their value back
    WaitList waiters;
};
} // namespace detail

// A new one-shot pair.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// Sending end; move-only, consumed by send().
template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& other) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotSender(OneshotSender const&) = delete;
    OneshotSender& operator=(OneshotSender const&) = delete;
    ~OneshotSender() { finish(); }

    // Delivers value; returns nullopt when delivered, or the value itself when the receiver is gone
    // (or this sender was already used or moved from).
    [[nodiscard]] std::optional<T> send(T value) && {
        auto state = std::move(state_);
        if (!state) return std::optional<T>(std::move(value));
        std::lock_guard lock(state->mutex);
        state->sender_done = true;
        state->waiters.wake_all();
        if (state->receiver_gone) return std::optional<T>(std::move(value));
        state->value.emplace(std::move(value));
        return std::nullopt;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    // Dropped unsent: the receiver learns that no value will come.
    void finish() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_done = true;
            state_->waiters.wake_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receiving end; move-only.
template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& other) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneshotReceiver(OneshotReceiver const&) = delete;
    OneshotReceiver& operator=(OneshotReceiver const&) = delete;
    ~OneshotReceiver() { drop(); }

    // The value, or nullopt when the sender was dropped unsent (or the value was already taken).
    // Cancellable through Asio per-operation cancellation without losing the value.
    Task<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->value || state->sender_done) co_return take(*state);
            }
            detail::OneshotState<T>* raw = state.get();
            co_await state->waiters.wait(state->mutex, state,
                                         [raw] { return raw->value.has_value() || raw->sender_done; });
        }
    }

    // The value if it has arrived.
    [[nodiscard]] std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return take(*state_);
    }

    // Whether recv() would complete without waiting (a value arrived, or the sender is gone).
    [[nodiscard]] bool ready() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value() || state_->sender_done;
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

    static std::optional<T> take(detail::OneshotState<T>& state) {
        std::optional<T> value = std::move(state.value);
        state.value.reset();
        return value;
    }
    void drop() {
        if (!state_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
            dropped = std::move(state_->value);
            state_->value.reset();
        }
        state_.reset();
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace korvane::async
