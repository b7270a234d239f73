/*
 * Tests race, with_deadline and with_timeout. A parameterised suite crosses four scenarios with
 * both RaceOrders. It checks whether the answer is Cancelled, whether the work started, and that
 * the work's frame had ended before the answer arrived. Further tests cover void work and rethrown
 * exceptions, and value loss with WorkFirst under real threads. Others cover a race cancelled by
 * an enclosing timeout, and timeouts driven by a ManualClock that is advanced by hand.
 */
#include "base/async/race.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

using std::chrono::seconds;

enum class Scenario {
    AlreadyCancelled,  // the token is cancelled before the race starts
    BothReady,         // the work cancels the token and completes in the same step
    TokenWhileWaiting, // the token fires while the work is parked
    WorkOnly,          // the token never fires
};

// One table row. expect_cancelled says whether race answers Cancelled. expect_started says whether
// work_for ran at all, which is false only when CancellationFirst finds the token already
// cancelled and never starts the work.
struct RaceCase {
    char const* name;
    Scenario scenario;
    RaceOrder order;
    bool expect_cancelled;
    bool expect_started;
};

// Copied from Flags right after race answers. work_ended_before_answer is true only if the losing
// work was finished and its frame destroyed, rather than left suspended.
struct Observed {
    bool cancelled = false;
    int value = 0;
    bool started = false;
    bool work_ended_before_answer = false;
};

struct Flags {
    bool started = false;
    bool ended = false;
};

// Sets flags.ended when the work's frame goes, however it ends.
struct EndMarker {
    Flags* flags;
    ~EndMarker() { flags->ended = true; }
};

// In BothReady, the work cancels the token and still returns 42 in the same step. In
// TokenWhileWaiting, it parks on a receiver that never gets a value, so only cancellation ends it.
// EndMarker records the frame's end in every case.
Task<int> work_for(Scenario scenario, CancellationToken token, Receiver<int>& never, Flags& flags) {
    EndMarker marker{&flags};
    flags.started = true;
    if (scenario == Scenario::BothReady) token.cancel();
    // value_or(-1) covers a recv that ends with nothing.
    if (scenario == Scenario::TokenWhileWaiting) co_return (co_await never.recv()).value_or(-1);
    co_return 42;
}

Task<Observed> run_race(Scenario scenario, RaceOrder order, CancellationToken token, Receiver<int>& never) {
    Flags flags;
    // flags lives in this frame, and work_for points into it through EndMarker. Because race
    // awaits the loser before answering, flags still exists when the marker runs.
    auto answer = co_await race(token, work_for(scenario, token, never, flags), order);
    Observed seen;
    seen.cancelled = !answer.has_value();
    seen.value = answer.value_or(0);
    seen.started = flags.started;
    seen.work_ended_before_answer = flags.ended;
    co_return seen;
}

class RaceOrderTest : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceOrderTest, DecidesAsTheOrderSays) {
    RaceCase const& c = GetParam();
    Runtime runtime;
    auto observed = runtime.block_on([](RaceCase c) -> Task<Observed> {
        auto [tx, never] = unbounded_channel<int>();
        CancellationToken token;
        if (c.scenario == Scenario::AlreadyCancelled) token.cancel();
        // The race runs as a separate task, so this body can keep going while the work is parked
        // and cancel the token then.
        auto racing =
            test::start_on(co_await boost::asio::this_coro::executor, run_race(c.scenario, c.order, token, never));
        if (c.scenario == Scenario::TokenWhileWaiting) {
            // The yields let the race start and park the work on never. The race must still be
            // unfinished when the token is cancelled.
            for (int i = 0; i < 16; ++i) co_await test::yield_now();
            EXPECT_FALSE(racing.is_finished());
            token.cancel();
        }
        co_return (co_await racing.join()).value();
    }(c));
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->cancelled, c.expect_cancelled);
    if (!c.expect_cancelled) {
        EXPECT_EQ(observed->value, 42);
    }
    EXPECT_EQ(observed->started, c.expect_started);
    // The loser is cancelled and awaited: nothing of the work outlives the answer.
    if (observed->started) {
        EXPECT_TRUE(observed->work_ended_before_answer);
    }
}

// Worked rows follow. AlreadyCancelled with CancellationFirst answers Cancelled without starting
// the work, while WorkFirst runs it and keeps 42. In BothReady the work completes with the token
// cancelled, so only CancellationFirst reports Cancelled. TokenWhileWaiting is Cancelled in both
// orders because the work never completes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RaceOrderTest,
    ::testing::Values(
        RaceCase{"AlreadyCancelledCancellationFirst", Scenario::AlreadyCancelled, RaceOrder::CancellationFirst, true,
                 false},
        RaceCase{"AlreadyCancelledWorkFirst", Scenario::AlreadyCancelled, RaceOrder::WorkFirst, false, true},
        RaceCase{"BothReadyCancellationFirst", Scenario::BothReady, RaceOrder::CancellationFirst, true, true},
        RaceCase{"BothReadyWorkFirst", Scenario::BothReady, RaceOrder::WorkFirst, false, true},
        RaceCase{"TokenWhileWaitingCancellationFirst", Scenario::TokenWhileWaiting, RaceOrder::CancellationFirst, true,
                 true},
        RaceCase{"TokenWhileWaitingWorkFirst", Scenario::TokenWhileWaiting, RaceOrder::WorkFirst, true, true},
        RaceCase{"WorkOnlyCancellationFirst", Scenario::WorkOnly, RaceOrder::CancellationFirst, false, true},
        RaceCase{"WorkOnlyWorkFirst", Scenario::WorkOnly, RaceOrder::WorkFirst, false, true}),
    [](auto const& info) { return std::string(info.param.name); });

// race also accepts Task<void>. An exception thrown by the work comes out of race and ends the
// task, and block_on reports it as a JoinError carrying the exception's message.
TEST(Race, VoidWorkAndWorkExceptions) {
    Runtime runtime;
    auto finished = runtime.block_on([]() -> Task<bool> {
        std::expected<void, Cancelled> done = co_await race(CancellationToken(), []() -> Task<void> { co_return; }());
        co_return done.has_value();
    }());
    EXPECT_EQ(finished, (std::expected<bool, JoinError>(true)));

    auto failed = runtime.block_on([]() -> Task<int> {
        auto answer = co_await race(CancellationToken(), []() -> Task<int> {
            throw std::runtime_error("work failed");
            co_return 0;
        }());
        co_return answer.value_or(0);
    }());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "work failed");
}

// Cancellation and a value race each other from other threads, hundreds of times: with WorkFirst
// the value is either returned or still queued, never lost and never both.
TEST(Race, CancelledReceivesLoseNoValueUnderRealThreads) {
    constexpr int kRounds = 300;
    // Four task threads let racers run in parallel with the sending and cancelling threads.
    Runtime runtime({.task_threads = 4});
    struct Round {
        std::optional<Sender<int>> tx;
        std::optional<Receiver<int>> rx;
        CancellationToken token;
        std::optional<JoinHandle<std::optional<int>>> racer;
    };
    // rounds is sized once and never grows, because each racer holds a reference to its own rx.
    std::vector<Round> rounds(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        auto [tx, rx] = unbounded_channel<int>();
        rounds[i].tx.emplace(std::move(tx));
        rounds[i].rx.emplace(std::move(rx));
        rounds[i].racer.emplace(
            runtime.spawn([](Receiver<int>& rx, CancellationToken token) -> Task<std::optional<int>> {
                auto got = co_await race(token, rx.recv(), RaceOrder::WorkFirst);
                // A Cancelled answer and a recv that returned nothing both become nullopt.
                co_return got.has_value() ? *got : std::nullopt;
            }(*rounds[i].rx, rounds[i].token)));
    }
    // Sends and cancels come from two threads of their own, so in each round the value and the
    // cancellation land in no fixed order.
    std::thread senders([&] {
        for (int i = 0; i < kRounds; ++i) (void)rounds[i].tx->send(i);
    });
    std::thread cancellers([&] {
        for (int i = 0; i < kRounds; ++i) rounds[i].token.cancel();
    });
    senders.join();
    cancellers.join();
    int lost = 0;
    int duplicated = 0;
    for (int i = 0; i < kRounds; ++i) {
        auto returned = rounds[i].racer->wait();
        ASSERT_TRUE(returned.has_value());
        bool got_it = returned->has_value();
        // Checked after the racer has ended: a value it did not return must still be queued.
        // Having both would mean the value was delivered twice.
        bool still_queued = rounds[i].rx->try_recv().has_value();
        if (!got_it && !still_queued) ++lost;
        if (got_it && still_queued) ++duplicated;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
}

// The inner race's token is never cancelled, so only the outer timeout can end it. Its
// cancellation must pass through the inner race to recv, and the timeout answers TimedOut.
TEST(Race, RaceInsideATimeoutIsCancelledFromOutside) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime({.clock = clock});
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = runtime.spawn([](Clock& clock, Receiver<int>& rx) -> Task<bool> {
        auto outer = co_await with_timeout(clock, seconds(10), race(CancellationToken(), rx.recv()));
        co_return !outer.has_value();
    }(*clock, rx));
    // Time is advanced only once the timeout's timer is registered, so the advance cannot come
    // before the wait begins.
    ASSERT_TRUE(clock->wait_for_timers(1, seconds(20)));
    clock->advance(seconds(10));
    EXPECT_EQ(waiter.wait(), (std::expected<bool, JoinError>(true)));
    // The cancelled recv consumed nothing: a later send is accepted and the value stays queued.
    EXPECT_FALSE(tx.send(5).has_value());
    EXPECT_EQ(rx.try_recv(), std::optional<int>(5));
}

// Declaration order matters here: clock is built before runtime, which takes it as its clock.
struct ManualClockRuntime {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Runtime runtime{{.clock = clock}};
};

TEST(WithTimeout, TimesOutWhenTimeIsAdvancedPastTheLimit) {
    ManualClockRuntime env;
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = env.runtime.spawn([](Clock& clock, Receiver<int>& rx) -> Task<bool> {
        auto got = co_await with_timeout(clock, seconds(600), rx.recv());
        co_return !got.has_value();
    }(env.runtime.clock(), rx));
    ASSERT_TRUE(env.clock->wait_for_timers(1, seconds(20)));
    // Advancing by exactly the limit is enough for the timer to fire.
    env.clock->advance(seconds(600));
    EXPECT_EQ(waiter.wait(), (std::expected<bool, JoinError>(true)));
}

TEST(WithTimeout, ReturnsTheValueWhenTheWorkWins) {
    ManualClockRuntime env;
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = env.runtime.spawn([](Clock& clock, Receiver<int>& rx) -> Task<int> {
        auto got = co_await with_timeout(clock, seconds(600), rx.recv());
        // -2 means the timeout won, and -1 means recv returned nothing.
        co_return got.has_value() ? got->value_or(-1) : -2;
    }(env.runtime.clock(), rx));
    ASSERT_TRUE(env.clock->wait_for_timers(1, seconds(20)));
    // One second short of the deadline, so the send decides the race.
    env.clock->advance(seconds(599));
    (void)tx.send(7);
    EXPECT_EQ(waiter.wait(), (std::expected<int, JoinError>(7)));
    // The losing timer was cancelled, not left behind.
    EXPECT_EQ(env.clock->pending_timers(), 0u);
}

TEST(WithTimeout, UnrepresentableDeadlineMeansNever) {
    ManualClockRuntime env;
    auto result = env.runtime.block_on([](ManualClock& clock) -> Task<int> {
        // Adding duration::max() to now overflows, which with_timeout treats as no deadline. Both
        // calls therefore run without a timer, and 3*10+4 = 34 shows both values came through.
        auto within = co_await with_timeout(clock, Clock::duration::max(), []() -> Task<int> { co_return 3; }());
        auto at_end = co_await with_deadline(clock, Clock::time_point::max(), []() -> Task<int> { co_return 4; }());
        EXPECT_EQ(clock.pending_timers(), 0u);
        co_return within.value_or(0) * 10 + at_end.value_or(0);
    }(*env.clock));
    EXPECT_EQ(result, (std::expected<int, JoinError>(34)));
}

// A race's contenders lose most races, so their waits report a cancellation as false instead of
// throwing; they must still report true when they complete.
TEST(WithTimeout, ContenderWaitsSayWhetherTheyCompleted) {
    ManualClockRuntime env;
    CancellationToken token;
    auto token_wait = env.runtime.spawn([](Clock& clock, CancellationToken token) -> Task<int> {
        // The token never fires, so the timeout cancels until_cancelled, which returns false
        // instead of throwing. run_work counts that as completed work, so with_timeout returns
        // false (0) rather than TimedOut (-1).
        auto got = co_await with_timeout(clock, seconds(5), token.until_cancelled());
        co_return got.has_value() ? (*got ? 1 : 0) : -1;
    }(env.runtime.clock(), token));
    ASSERT_TRUE(env.clock->wait_for_timers(1, seconds(20)));
    env.clock->advance(seconds(5));
    EXPECT_EQ(token_wait.wait(), (std::expected<int, JoinError>(0)));

    auto sleep = env.runtime.spawn([](Clock& clock) -> Task<int> {
        auto got = co_await with_timeout(clock, seconds(5), clock.sleep_until_or_cancelled(clock.now() + seconds(60)));
        co_return got.has_value() ? (*got ? 1 : 0) : -1;
    }(env.runtime.clock()));
    // Two timers are now pending: the timeout's and the 60-second sleep's. Advancing 5 seconds
    // fires only the timeout, and the cancelled sleep also yields 0 and leaves no timer behind.
    ASSERT_TRUE(env.clock->wait_for_timers(2, seconds(20)));
    env.clock->advance(seconds(5));
    EXPECT_EQ(sleep.wait(), (std::expected<int, JoinError>(0)));
    EXPECT_EQ(env.clock->pending_timers(), 0u);

    token.cancel();
    // With the token already cancelled and a deadline of now, both waits complete and report true:
    // 10 + 1 = 11.
    auto completed = env.runtime.block_on([](Clock& clock, CancellationToken token) -> Task<int> {
        bool const fired = co_await token.until_cancelled();
        bool const slept = co_await clock.sleep_until_or_cancelled(clock.now());
        co_return (fired ? 10 : 0) + (slept ? 1 : 0);
    }(env.runtime.clock(), token));
    EXPECT_EQ(completed, (std::expected<int, JoinError>(11)));
}

} // namespace
} // namespace korvane::async
