// The runtime: one task pool for coroutines, one blocking pool for blocking calls, and a clock.
//
// Every command body, turn, tool call and reader runs as a task on the task pool; each spawned task
// gets its own strand, so a task's own steps (and the races it runs) never execute concurrently.
// Blocking work (database steps, file walks, process waits) goes through run_blocking so that no
// task thread is ever held. Children belong to a TaskGroup that can cancel and await them; nothing
// in base/ or engine/ is spawned detached.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/blocking_pool.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"
#include "base/async/join_handle.hpp"
#include "base/async/task.hpp"

namespace korvane::async {

// How a Runtime is sized and which clock its timers use.
struct RuntimeOptions {
    std::size_t task_threads = 0; // 0 = one thread: hand-offs between tasks then wake no other thread
    std::size_t blocking_threads = 8;
    std::shared_ptr<Clock> clock = nullptr; // null = a SystemClock on the task pool
};

namespace detail {

// Where run_blocking leaves the function's outcome for the awaiting coroutine.
template <class R>
struct BlockingOutcome {
    std::optional<R> value;
    std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

// Spawns task on its own strand of executor; the handle reports how it ended.
template <class T>
JoinHandle<T> spawn_on(Executor const& executor, Task<T> task) {
    auto state = std::make_shared<JoinState<T>>();
    boost::asio::co_spawn(
        boost::asio::make_strand(executor), run_joined(std::move(task), JoinFinisher<T>(state)),
        [state](std::exception_ptr const& error) {
            // run_joined catches everything; this only sees an allocation failure.
            if (error) state->finish(std::unexpected(JoinError{describe_exception(error), JoinErrorKind::Exception}));
        });
    return JoinHandle<T>(std::move(state));
}

} // namespace detail

// Owns the thread pools. Non-copyable; the destructor stops both pools and joins their threads
// (tasks still pending are destroyed, and their join handles report it).
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;
    ~Runtime();

    // The task pool's executor.
    [[nodiscard]] Executor executor();

    // The clock every timer of this runtime uses.
    [[nodiscard]] Clock& clock() { return *clock_; }
    [[nodiscard]] std::shared_ptr<Clock> clock_ptr() { return clock_; }

    // Starts task on its own strand of the task pool.
    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        return detail::spawn_on(executor(), std::move(task));
    }

    // Runs f on the blocking pool and resumes the awaiting coroutine on its own executor with f's
    // result; an exception thrown by f is rethrown here. f always runs to its end (a blocking call
    // cannot be interrupted), so this is not cancellable.
    template <class F>
    auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
        // Named, not a temporary inside the co_await: g++ 12 destroys lambda temporaries of a co_await
        // expression twice, which would release outcome once too often.
        auto initiate = [this, &f, outcome](auto handler) {
            Executor resume_on = boost::asio::get_associated_executor(handler);
            blocking_pool_.post([f = std::move(f), outcome, resume_on, handler = std::move(handler)]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                    } else {
                        outcome->value.emplace(f());
                    }
                } catch (...) {
                    outcome->error = std::current_exception();
                }
                boost::asio::post(resume_on, std::move(handler));
            });
        };
        co_await boost::asio::async_initiate<boost::asio::use_awaitable_t<> const, void()>(std::move(initiate),
                                                                                           boost::asio::use_awaitable);
        if (outcome->error) std::rethrow_exception(outcome->error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
    }

    // Runs f on the blocking pool and does not wait for it: for blocking work that shares itself
    // out among helpers (the file searches of a grep run), which the work waits for on its own.
    // f must not throw; it is destroyed unrun when the runtime stops first.
    void post_blocking(std::function<void()> f) { blocking_pool_.post(std::move(f)); }

    // Spawns task and blocks until it ends. For main and tests; never call it on a task thread.
    template <class T>
    [[nodiscard]] std::expected<T, JoinError> block_on(Task<T> task) {
        return spawn(std::move(task)).wait();
    }

private:
    // Declared first so that it outlives the pools: tasks destroyed at shutdown may still use it.
    std::shared_ptr<Clock> clock_;
    boost::asio::thread_pool task_pool_;
    BlockingPool blocking_pool_;
};

namespace detail {
struct TaskGroupState;
} // namespace detail

// A scope for child tasks: spawn children, cancel them together, await them all. No child is
// detached. Destroying the group cancels its token, so children still running are told to stop.
class TaskGroup {
public:
    // Children run on strands of runtime's task pool; the group's token is a child of parent.
    TaskGroup(Runtime& runtime, CancellationToken const& parent);
    // Children run on strands of executor.
    TaskGroup(Executor executor, CancellationToken const& parent);
    TaskGroup(TaskGroup const&) = delete;
    TaskGroup& operator=(TaskGroup const&) = delete;
    ~TaskGroup();

    // Starts child on its own strand; an exception escaping it is kept as a JoinError.
    void spawn(Task<void> child);

    // The group's token (a child of the parent): children watch it to stop when the group is cancelled.
    [[nodiscard]] CancellationToken token() const { return token_; }

    // Cancels the group's token.
    void cancel() { token_.cancel(); }

    // Completes when every child spawned so far (and any spawned while waiting) has ended.
    Task<void> join_all();

    // The errors of the children that ended with an exception, in the order they ended.
    [[nodiscard]] std::vector<JoinError> errors() const;

private:
    Executor executor_;
    CancellationToken token_;
    std::shared_ptr<detail::TaskGroupState> state_;
};

} // namespace korvane::async
