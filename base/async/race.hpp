// Races with a fixed order, and timeouts (which are races against the clock).
//
// A race runs the work beside a second contender (the token's cancellation, or a timer) and ends
// when the first of the two completes; the loser is cancelled through Asio per-operation
// cancellation and awaited, so no work is left running behind the answer. The order decides ties:
// with CancellationFirst a token that is cancelled when the race is decided wins even if the work
// completed too (a turn that was cancelled reports Cancelled, however its last step ended), and the
// work's result is then dropped; with WorkFirst a completed work's value always wins, which is the
// order for work whose result must not be lost (a received message, an acquired permit is released
// again either way). Timeouts keep a result that completed alongside the timer.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"
#include "base/async/task.hpp"

namespace korvane::async {

// The token won the race.
struct Cancelled {};

// The deadline passed before the work completed.
struct TimedOut {};

// Who wins when the token is cancelled and the work has completed as well.
enum class RaceOrder { CancellationFirst, WorkFirst };

namespace detail {

// How the work of a race ended, and whether the token was cancelled at that moment.
template <class T>
struct WorkOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool token_cancelled = false;
    bool completed() const { return value.has_value(); }
    T take() { return std::move(*value); }
};
template <>
struct WorkOutcome<void> {
    bool done = false;
    std::exception_ptr error;
    bool token_cancelled = false;
    bool completed() const { return done; }
    void take() {}
};

// Shared by the two children of one race.
//
// Boost 1.81's co_spawn ends a child that never suspended with one more co_await, outside its own
// try block; when the child was cancelled before it could start, that co_await throws and the
// program terminates. So no cancellation may reach a child that has not started: the race cancels
// its children with cancellation_type::partial only, which a freshly spawned coroutine ignores (it
// accepts terminal cancellation alone), and each child, once started, opts in to partial
// cancellation and first checks `decided`, which is set as soon as the race no longer needs it.
struct RaceGate {
    std::atomic<bool> decided{false};
};

// Passes any cancellation on as a terminal one: inside a race child, the operations see the kind
// every Asio operation honours.
struct AsTerminal {
    boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const {
        return type == boost::asio::cancellation_type::none ? boost::asio::cancellation_type::none
                                                            : boost::asio::cancellation_type::terminal;
    }
};

// Clears a cancellation slot when the scope ends, so that a handler pointing into this frame
// never outlives it (an early exit by exception included).
struct SlotClearer {
    boost::asio::cancellation_slot slot;
    ~SlotClearer() { slot.clear(); }
};

// Runs work to its end without letting an exception out, noting the token's state right as the
// work ends: that is the moment a race decided by the work is decided.
template <class T>
Task<WorkOutcome<T>> run_work(Task<T> work, CancellationToken const* token, std::shared_ptr<RaceGate> gate) {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_partial_cancellation(), AsTerminal{});
    // Settled before this child could start (see RaceGate).
    bool const runs = !gate->decided.load();
    WorkOutcome<T> outcome;
    if (!runs) {
        outcome.error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
        co_return outcome;
    }
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.done = true;
        } else {
            outcome.value.emplace(co_await std::move(work));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    if (token != nullptr) outcome.token_cancelled = token->is_cancelled();
    gate->decided = true;
    co_return outcome;
}

// Runs a race's contender, which says whether it completed (false: it was cancelled) rather than
// throwing, as it loses most races; true when it completed, false when it was cancelled (or failed).
inline Task<bool> run_contender(Task<bool> contender, std::shared_ptr<RaceGate> gate) {
    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::enable_partial_cancellation(), AsTerminal{});
    // Settled before this child could start (see RaceGate).
    bool const runs = !gate->decided.load();
    bool completed = false;
    if (runs) {
        try {
            completed = co_await std::move(contender);
        } catch (...) {
        }
    }
    gate->decided = true;
    co_return completed;
}

// Installed in the racing coroutine's own cancellation slot: a cancellation of the race from
// outside becomes a partial cancellation of both children (see RaceGate).
class ForwardAsPartial {
public:
    ForwardAsPartial(RaceGate* gate, boost::asio::cancellation_signal* children) : gate_(gate), children_(children) {}
    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        gate_->decided = true;
        children_->emit(boost::asio::cancellation_type::partial);
    }

private:
    RaceGate* gate_;
    boost::asio::cancellation_signal* children_;
};

// The strand a race's two children run on: the racing coroutine's own when it runs on one (it is
// suspended while they run, so they share it safely, and starting and finishing them then stays on
// this thread instead of waking another for each step), a new one otherwise (races on a bare pool
// would touch the group's state from two threads).
inline Executor race_strand(Executor const& current) {
    namespace asio = boost::asio;
    if (current.target<asio::strand<Executor>>() != nullptr ||
        current.target<asio::strand<asio::thread_pool::executor_type>>() != nullptr)
        return current;
    return asio::make_strand(current);
}

// Runs work and a contender side by side on one strand; returns which finished first, the work's
// outcome and whether the contender completed.
template <class T>
Task<std::tuple<bool, WorkOutcome<T>, bool>> run_race(Task<T> work, CancellationToken const* token,
                                                      Task<bool> contender) {
    namespace asio = boost::asio;
    Executor const strand = race_strand(co_await asio::this_coro::executor);
    auto gate = std::make_shared<RaceGate>();
    asio::cancellation_signal children;
    asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    SlotClearer clearer{own.slot()};
    if (clearer.slot.is_connected()) {
        clearer.slot.template emplace<ForwardAsPartial>(gate.get(), &children);
    }
    auto [order, work_error, outcome, contender_error, contender_completed] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(strand, run_work(std::move(work), token, gate), asio::deferred),
            asio::co_spawn(strand, run_contender(std::move(contender), gate), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(asio::cancellation_type::partial),
                        asio::bind_cancellation_slot(children.slot(), asio::use_awaitable));
    // The wrappers catch everything; an error here is a failure to start them (allocation).
    if (work_error) std::rethrow_exception(work_error);
    if (contender_error) std::rethrow_exception(contender_error);
    co_return std::tuple<bool, WorkOutcome<T>, bool>(order[0] == 0, std::move(outcome), contender_completed);
}

template <class T, class E>
[[nodiscard]] std::expected<T, E> unwrap(WorkOutcome<T>& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return outcome.take();
    }
}

} // namespace detail

// Races work against token (see the file comment for the two orders). CancellationFirst does not
// start the work when the token is already cancelled. An exception from the work is rethrown when
// the work's outcome is the answer.
template <class T>
[[nodiscard]] Task<std::expected<T, Cancelled>> race(CancellationToken const& token, Task<T> work,
                                                     RaceOrder order = RaceOrder::CancellationFirst) {
    // Copied: the caller's token may be a temporary that ends before the race does.
    CancellationToken watched = token;
    if (order == RaceOrder::CancellationFirst && watched.is_cancelled()) co_return std::unexpected(Cancelled{});
    auto [work_first, outcome, token_fired] =
        co_await detail::run_race(std::move(work), &watched, watched.until_cancelled());
    if (order == RaceOrder::CancellationFirst) {
        // Decided by whoever completed first: the work (with the token's state at that moment), or the
        // token. A contender that failed was cancelled from outside, not by the token.
        if (work_first ? outcome.token_cancelled : token_fired) co_return std::unexpected(Cancelled{});
    } else {
        if (outcome.completed()) co_return detail::unwrap<T, Cancelled>(outcome);
        if (token_fired || watched.is_cancelled()) co_return std::unexpected(Cancelled{});
    }
    co_return detail::unwrap<T, Cancelled>(outcome);
}

// Runs work until deadline. The timer's win is TimedOut, unless the work had completed as well: a
// finished result is never thrown away. time_point::max() means no deadline.
template <class T>
[[nodiscard]] Task<std::expected<T, TimedOut>> with_deadline(Clock& clock, Clock::time_point deadline, Task<T> work) {
    if (deadline == Clock::time_point::max()) {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            co_return std::expected<void, TimedOut>{};
        } else {
            co_return co_await std::move(work);
        }
    }
    auto [work_first, outcome, timer_fired] =
        co_await detail::run_race(std::move(work), nullptr, clock.sleep_until_or_cancelled(deadline));
    if (!work_first && timer_fired && !outcome.completed()) co_return std::unexpected(TimedOut{});
    co_return detail::unwrap<T, TimedOut>(outcome);
}

// Runs work for at most limit of clock time; a limit whose deadline overflows means no limit.
template <class T>
[[nodiscard]] Task<std::expected<T, TimedOut>> with_timeout(Clock& clock, Clock::duration limit, Task<T> work) {
    auto deadline = detail::deadline_after(clock, limit);
    co_return co_await with_deadline(clock, deadline.value_or(Clock::time_point::max()), std::move(work));
}

} // namespace korvane::async
