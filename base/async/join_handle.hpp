// Join handles: how the spawner of a task learns its result, or the exception that ended it.
//
// A task's escaped exception never crosses the task boundary as an exception; the handle reports it
// as a JoinError of kind `Exception` holding the exception's what() text. Dropping a handle does not cancel the task
// (cancellation goes through a CancellationToken).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/async/task.hpp"
#include "base/async/wait_list.hpp"

namespace korvane::async {

// Why a join gave no value.
enum class JoinErrorKind : std::uint8_t {
    Exception,   // an exception escaped the task
    Destroyed,   // the task was destroyed before it finished (its runtime shut down under it)
    ResultTaken, // the result was taken by an earlier join()/wait()
};

// A join that gave no value: what happened, and a text for people (an escaped exception's what()
// text, or "task ended with an unknown exception").
struct JoinError {
    std::string message;
    JoinErrorKind kind = JoinErrorKind::Exception;
    friend bool operator==(JoinError const&, JoinError const&) = default;
};

namespace detail {

// The JoinError text for an escaped exception.
[[nodiscard]] std::string describe_exception(std::exception_ptr const& error);

// Text for a task destroyed before it finished (its runtime shut down under it).
inline constexpr char const* kTaskDestroyed = "task was destroyed before it finished";
// Text for a second join()/wait() on the same handle.
inline constexpr char const* kResultTaken = "the task's result was already taken";

template <class T>
struct JoinState {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<T, JoinError>> result;
    bool finished = false;
    WaitList joiners;

    void finish(std::expected<T, JoinError> outcome) {
        std::lock_guard lock(mutex);
        if (finished) return;
        result.emplace(std::move(outcome));
        finished = true;
        joiners.wake_all();
        done.notify_all();
    }

    // Moves the result out; called with mutex held, once finished.
    std::expected<T, JoinError> take() {
        if (!result) return std::unexpected(JoinError{kResultTaken, JoinErrorKind::ResultTaken});
        std::expected<T, JoinError> out = std::move(*result);
        result.reset();
        return out;
    }
};

// Finishes the state when the task's frame is destroyed without having finished it (its runtime
// shut down under it, even before it started), so that no joiner waits forever. It is a parameter
// of the task's frame, not a local, precisely so that an unstarted frame destroys it too.
template <class T>
class JoinFinisher {
public:
    explicit JoinFinisher(std::shared_ptr<JoinState<T>> state) : state_(std::move(state)) {}
    JoinFinisher(JoinFinisher&& other) noexcept = default;
    JoinFinisher& operator=(JoinFinisher&&) = delete;
    ~JoinFinisher() {
        if (state_) state_->finish(std::unexpected(JoinError{kTaskDestroyed, JoinErrorKind::Destroyed}));
    }
    JoinState<T>& state() { return *state_; }

private:
    std::shared_ptr<JoinState<T>> state_;
};

// Runs task and records its outcome; never throws.
template <class T>
Task<void> run_joined(Task<T> task, JoinFinisher<T> finisher) {
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            finisher.state().finish({});
        } else {
            finisher.state().finish(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) finisher.state().finish(std::unexpected(JoinError{describe_exception(error), JoinErrorKind::Exception}));
}

} // namespace detail

// The result of a spawned task. Move-only; the result can be taken once (join() or wait()).
template <class T>
class JoinHandle {
public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(JoinHandle const&) = delete;
    JoinHandle& operator=(JoinHandle const&) = delete;

    // Waits for the task; its value, or the JoinError of the exception that ended it. Cancellable
    // through Asio per-operation cancellation (the task keeps running).
    [[nodiscard]] Task<std::expected<T, JoinError>> join() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->finished) co_return state->take();
            }
            detail::JoinState<T>* raw = state.get();
            co_await state->joiners.wait(state->mutex, state, [raw] { return raw->finished; });
        }
    }

    // Blocks the calling thread until the task ends. For main and tests: never call it on a task
    // thread (it would hold that thread, possibly the one the task needs).
    [[nodiscard]] std::expected<T, JoinError> wait() {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [this] { return state_->finished; });
        return state_->take();
    }

    // Blocks the calling thread until the task ends or `real_limit` of real time has passed;
    // whether it ended (the result is still there for wait()). For tests, as wait().
    [[nodiscard]] bool wait_for(std::chrono::milliseconds real_limit) const {
        std::unique_lock lock(state_->mutex);
        return state_->done.wait_for(lock, real_limit, [this] { return state_->finished; });
    }

    // Whether the task has ended.
    [[nodiscard]] bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Creates the handle for state (used by the spawners).
    explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::JoinState<T>> state_;
};

} // namespace korvane::async
