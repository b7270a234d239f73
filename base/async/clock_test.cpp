/*
 * Tests for the two clocks. Most tests build a Runtime whose clock is a ManualClock, let a task go
 * to sleep, block the test thread until the timer is registered, then advance time by hand and
 * check when and in what order the waits complete. The last two run on the real steady clock and
 * check that sleeps lose races to cancellation, and that a cancellation signal emitted after its
 * wait completed is ignored.
 */
#include "base/async/clock.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

using std::chrono::seconds;

// Passes the same ManualClock to the runtime, so the sleeps of spawned tasks register with the
// clock the test drives.
struct ManualRuntime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime runtime{{.clock = clock}};
};

TEST(ManualClock, LongSleepEndsOnlyWhenTimeIsAdvancedPastIt) {
    ManualRuntime env;
    auto sleeper = env.runtime.spawn([](Clock& clock) -> Task<Clock::time_point> {
        co_await clock.sleep_for(seconds(600));
        co_return clock.now();
    }(env.runtime.clock()));
    // Waits in real time until the sleeper has registered. Read before that, start could come
    // before the sleep's deadline was taken.
    ASSERT_TRUE(env.clock->wait_for_timers(1, std::chrono::seconds(20)));
    Clock::time_point start = env.clock->now();
    EXPECT_EQ(env.clock->next_deadline(), start + seconds(600));

    // Now is start+599, one second short of the deadline, so fire_due leaves the timer pending.
    env.clock->advance(seconds(599));
    EXPECT_EQ(env.clock->pending_timers(), 1u);
    EXPECT_FALSE(sleeper.is_finished());
    // Now equals the deadline, and fire_due fires timers whose deadline is <= now.
    env.clock->advance(seconds(1));
    auto woke_at = sleeper.wait();
    ASSERT_TRUE(woke_at.has_value());
    // Nothing moves the manual clock after the advance, so the sleeper reads exactly its deadline.
    EXPECT_EQ(*woke_at, start + seconds(600));
    EXPECT_EQ(env.clock->pending_timers(), 0u);
}

TEST(ManualClock, FiresDueTimersInDeadlineOrder) {
    ManualRuntime env;
    // A never-blocking strand makes dispatch queue each completion instead of running it inside
    // advance. The strand also runs the completions one at a time, in the order fire_due issued
    // them.
    auto strand =
        boost::asio::require(boost::asio::make_strand(env.runtime.executor()), boost::asio::execution::blocking.never);
    auto [tx, rx] = unbounded_channel<int>();
    Clock::time_point start = env.clock->now();
    // Registration order differs from deadline order; 20 and 21 share a deadline.
    for (auto [label, after] : std::vector<std::pair<int, int>>{{30, 30}, {10, 10}, {20, 20}, {21, 20}, {99, 99}}) {
        // A non-zero error code would show up as a negative label, so an aborted wait cannot pass
        // for a fired one.
        env.clock->async_wait_until(start + seconds(after),
                                    boost::asio::bind_executor(strand, [tx = tx, label](boost::system::error_code ec) {
                                        (void)tx.send(ec ? -label : label);
                                    }));
    }
    EXPECT_EQ(env.clock->pending_timers(), 5u);
    // Fires 10, 20, 21 and 30. The map key (deadline, registration id) puts 20 before 21, since
    // they share a deadline.
    env.clock->advance(seconds(60));
    EXPECT_EQ(env.clock->pending_timers(), 1u);
    EXPECT_EQ(env.clock->next_deadline(), start + seconds(99));
    // Sets now to max(start+60, start+99) = start+99 and fires the last timer.
    env.clock->advance_to_next();
    EXPECT_EQ(env.clock->now(), start + seconds(99));
    { auto last = std::move(tx); }
    // Reads the labels in arrival order until the channel yields no more values.
    auto order = env.runtime.block_on([](Receiver<int> rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        while (auto label = co_await rx.recv()) got.push_back(*label);
        co_return got;
    }(std::move(rx)));
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(*order, (std::vector<int>{10, 20, 21, 30, 99}));
}

TEST(ManualClock, WaitsForATimerDueWithinTheGivenTime) {
    ManualRuntime env;
    Clock::time_point const start = env.clock->now();
    // With a zero real limit, wait_for only checks the predicate once, so the call reports the
    // timers already registered.
    auto const never = std::chrono::milliseconds(0); // the answer from the timers already there
    // A long time-out is pending: it is no timer due within five seconds.
    env.clock->async_wait_until(start + seconds(600),
                                boost::asio::bind_executor(env.runtime.executor(), [](boost::system::error_code) {}));
    // The 600-second timer is 600 s from now, which is more than 5 s.
    EXPECT_FALSE(env.clock->wait_for_timer_within(seconds(5), never));
    // 600 - 0 <= 600; the bound is inclusive.
    EXPECT_TRUE(env.clock->wait_for_timer_within(seconds(600), never));
    // A sleep that a task starts later is seen once it is registered.
    auto sleeper = env.runtime.spawn(
        [](Clock& clock) -> Task<void> { co_await clock.sleep_for(seconds(3)); }(env.runtime.clock()));
    ASSERT_TRUE(env.clock->wait_for_timer_within(seconds(5), std::chrono::seconds(20)));
    EXPECT_EQ(env.clock->next_deadline(), start + seconds(3));
    env.clock->advance_to_next();
    ASSERT_TRUE(sleeper.wait().has_value());
    // Within is measured from the clock's now: the time-out comes within reach as time goes on.
    env.clock->advance(seconds(590));
    // Now is start+593. The time-out is 7 s away: beyond 5 s, but within 7 s.
    EXPECT_FALSE(env.clock->wait_for_timer_within(seconds(5), never));
    EXPECT_TRUE(env.clock->wait_for_timer_within(seconds(7), never));
    env.clock->advance_to_next();
    // advance_to_next fired the last timer, so no timer at all is pending.
    EXPECT_FALSE(env.clock->wait_for_timer_within(seconds(600), never));
}

TEST(ManualClock, PastDeadlineCompletesWithoutAdvancing) {
    ManualRuntime env;
    auto result = env.runtime.block_on([](Clock& clock) -> Task<void> {
        // A deadline at or before now is never stored. The handler completes at once, so block_on
        // returns without any advance.
        co_await clock.sleep_until(clock.now() - seconds(5));
        // Zero duration gives a deadline equal to now, which is not after now, so this also
        // completes at once.
        co_await clock.sleep_for(Clock::duration::zero());
    }(env.runtime.clock()));
    EXPECT_TRUE(result.has_value());
}

TEST(ManualClock, CancelledSleepLeavesNoTimerBehind) {
    ManualRuntime env;
    CancellationToken token;
    auto sleeper = env.runtime.spawn([](Clock& clock, CancellationToken token) -> Task<bool> {
        auto slept = co_await race(token, clock.sleep_for(seconds(3600)));
        co_return slept.has_value();
    }(env.runtime.clock(), token));
    ASSERT_TRUE(env.clock->wait_for_timers(1, std::chrono::seconds(20)));
    token.cancel();
    EXPECT_EQ(sleeper.wait(), (std::expected<bool, JoinError>(false)));
    // The cancellation handler erased the timer from the map, so no timer is left pending.
    EXPECT_EQ(env.clock->pending_timers(), 0u);
}

Task<void> cancel_after(Clock& clock, Clock::duration delay, CancellationToken token) {
    co_await clock.sleep_for(delay);
    token.cancel();
}

TEST(SystemClock, SleepsAndLosesRacesCleanly) {
    Runtime runtime;
    auto result = runtime.block_on([](Clock& clock) -> Task<bool> {
        co_await clock.sleep_for(std::chrono::milliseconds(1));
        CancellationToken token;
        auto canceller = test::start_on(co_await boost::asio::this_coro::executor,
                                        cancel_after(clock, std::chrono::milliseconds(1), token));
        // A sleep with no representable end still loses to cancellation.
        auto forever = co_await race(token, clock.sleep_for(Clock::duration::max()));
        EXPECT_TRUE((co_await canceller.join()).has_value());
        co_return forever.has_value();
    }(runtime.clock()));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
}

TEST(SystemClock, CancellingAFinishedWaitIsHarmless) {
    // A caller that keeps its cancellation signal past the wait (a run that cancels all its timers at
    // the end) may emit it after the timer fired and was freed.
    Runtime runtime;
    auto strand = boost::asio::make_strand(runtime.executor());
    boost::asio::cancellation_signal signal;
    std::promise<boost::system::error_code> fired;
    runtime.clock().async_wait_until(
        runtime.clock().now() + std::chrono::milliseconds(1),
        boost::asio::bind_cancellation_slot(
            signal.slot(),
            boost::asio::bind_executor(strand, [&fired](boost::system::error_code error) { fired.set_value(error); })));
    EXPECT_FALSE(fired.get_future().get());
    std::promise<void> emitted;
    // Emitting on the strand that ran the completion orders the emit after the completion cleared
    // the slot.
    boost::asio::post(strand, [&] {
        signal.emit(boost::asio::cancellation_type::all);
        emitted.set_value();
    });
    emitted.get_future().wait();
}

} // namespace
} // namespace korvane::async
