// Unbounded multi-producer single-consumer channel.
//
// The engine streams its events to the host through one of these: sending never blocks and never
// fails, so a producer (a turn, a tool, a reader) can never be stalled by a slow consumer. Values
// from one sender arrive in the order sent. The stream ends when every sender is gone (or the
// receiver closed it) and the queue has been drained; nothing queued is ever dropped by closing.
// A recv() cancelled while waiting takes nothing: a value is either returned or stays queued.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/async/wait_list.hpp"

namespace korvane::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool closed = false; // receiver closed or gone: sends hand their value back
    WaitList receivers;  // the consumer, when it waits
};
} // namespace detail

// A new channel with one sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

// Producer end; copyable, and each copy counts as a sender.
template <class T>
class Sender {
public:
    Sender(Sender const& other) : state_(other.state_) { add_ref(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender const& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            Sender moved(std::move(other));
            swap(moved);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues value; never blocks. Returns nullopt when delivered, or the value itself when the
    // receiver is gone or closed (or this sender was moved from).
    [[nodiscard]] std::optional<T> send(T value) const {
        if (!state_) return std::optional<T>(std::move(value));
        std::lock_guard lock(state_->mutex);
        if (state_->closed) return std::optional<T>(std::move(value));
        state_->queue.push_back(std::move(value));
        state_->receivers.wake_front();
        return std::nullopt;
    }

    // Whether the receiver is gone or closed, so that sends hand their values back.
    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { add_ref(); }
    void swap(Sender& other) noexcept { state_.swap(other.state_); }
    void add_ref() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        // The last sender gone ends the stream: a waiting receiver must see it.
        if (--state_->senders == 0) state_->receivers.wake_all();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Consumer end; move-only. Destroying it drops whatever is still queued.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { drop(); }

    // The next value in send order, or nullopt once the queue is empty and no value can come any more
    // (every sender gone, or the channel closed). Cancellable through Asio per-operation
    // cancellation without losing a value.
    Task<std::optional<T>> recv() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (auto value = take(*state)) co_return value;
                if (finished(*state)) co_return std::nullopt;
            }
            // Woken means "something changed"; the value is taken above, on this coroutine, so that a
            // cancellation arriving in between leaves it queued.
            detail::ChannelState<T>* raw = state.get();
            co_await state->receivers.wait(state->mutex, state,
                                           [raw] { return !raw->queue.empty() || finished(*raw); });
        }
    }

    // The next value if one is queued.
    [[nodiscard]] std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return take(*state_);
    }

    // Refuses further sends (they hand their values back); queued values can still be received.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->receivers.wake_all();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static std::optional<T> take(detail::ChannelState<T>& state) {
        if (state.queue.empty()) return std::nullopt;
        std::optional<T> value(std::move(state.queue.front()));
        state.queue.pop_front();
        return value;
    }
    static bool finished(detail::ChannelState<T> const& state) { return state.senders == 0 || state.closed; }
    void drop() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
            dropped.swap(state_->queue);
        }
        // Values are destroyed outside the lock: their destructors may use the channel (a reply
        // sender inside an event, say).
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace korvane::async
