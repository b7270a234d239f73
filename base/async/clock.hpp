// Clocks: the runtime's source of time and timers, real or driven by hand.
//
// Every timeout and sleep in Korvane goes through a Clock so that tests can replace the steady
// clock with a ManualClock and move time forward instantly and deterministically: a test waits until
// the code under test has gone to sleep (wait_for_timers), then advances past the deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/task.hpp"

namespace korvane::async {

// Abstract time source; shared through std::shared_ptr<Clock>.
class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;

    // The current time of this clock.
    virtual time_point now() const = 0;

    // Completes handler with success at or after deadline, or with operation_aborted when its
    // associated cancellation slot fires first. The handler is invoked through its associated
    // executor and never inside this call. Give the handler a never-blocking executor (sleep_until
    // does): a clock that has no timer queue of its own completes through that executor directly.
    virtual void async_wait_until(time_point deadline,
                                  boost::asio::any_completion_handler<void(boost::system::error_code)> handler) = 0;

    // Suspends until deadline; throws operation_aborted when cancelled through Asio per-operation
    // cancellation (so a sleep can lose a race).
    Task<void> sleep_until(time_point deadline);

    // As sleep_until, but a cancelled sleep returns false instead of throwing (true: the deadline
    // passed). For a deadline race's timer, which is cancelled whenever the work ends in time.
    Task<bool> sleep_until_or_cancelled(time_point deadline);

    // Suspends for d (saturating: a sleep past the end of time never ends); cancellable likewise.
    Task<void> sleep_for(duration d);
};

namespace detail {
// now() + d without overflow; nullopt when the sum cannot be represented (a deadline of never).
[[nodiscard]] std::optional<Clock::time_point> deadline_after(Clock const& clock, Clock::duration d);
struct ManualClockState;
} // namespace detail

// The steady clock; timers are asio::steady_timer objects in the execution context of the executor
// given at construction, and complete on each handler's own executor.
class SystemClock final : public Clock {
public:
    // timer_executor: where the timers live (the runtime passes its task pool).
    explicit SystemClock(Executor timer_executor);

    time_point now() const override;
    void async_wait_until(time_point deadline,
                          boost::asio::any_completion_handler<void(boost::system::error_code)> handler) override;

private:
    Executor timer_executor_;
};

// A clock that moves only when told to; for tests. Thread-safe.
class ManualClock final : public Clock {
public:
    // Starts at a fixed, arbitrary time point far from both ends of the representable range.
    ManualClock();
    ~ManualClock() override;
    ManualClock(ManualClock const&) = delete;
    ManualClock& operator=(ManualClock const&) = delete;

    time_point now() const override;
    void async_wait_until(time_point deadline,
                          boost::asio::any_completion_handler<void(boost::system::error_code)> handler) override;

    // Moves time forward by d and completes every timer now due, in deadline order (ties in the
    // order they were registered).
    void advance(duration d);

    // Jumps to the earliest pending deadline (if any) and completes the timers due then.
    void advance_to_next();

    // Number of timers registered and neither fired nor cancelled.
    [[nodiscard]] std::size_t pending_timers() const;

    // Earliest pending deadline.
    [[nodiscard]] std::optional<time_point> next_deadline() const;

    // Blocks the calling (test) thread until at least n timers are pending or real_limit of real
    // time has passed; returns whether n timers are pending. Never call it from a task thread.
    [[nodiscard]] bool wait_for_timers(std::size_t n, std::chrono::milliseconds real_limit);

    // Blocks the calling (test) thread until a pending timer is due within `within` of now (a
    // sleep the test expects, not a longer time-out that is also pending) or real_limit of real
    // time has passed; returns whether one is. Never call it from a task thread.
    [[nodiscard]] bool wait_for_timer_within(duration within, std::chrono::milliseconds real_limit);

private:
    std::shared_ptr<detail::ManualClockState> state_;
};

} // namespace korvane::async
