/*
 * Tests the semaphore's first-come hand-off, leaving the queue on cancellation, cancellation after
 * a grant, and a concurrency bound across threads. The first three tests run waiters on the
 * block_on task's strand. They yield after each start, so waiters reach acquire in a known order.
 * The last test spreads 200 tasks over eight task threads and records the highest number inside at
 * once.
 */
#include "base/async/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

// Reports that it is about to wait, waits for a permit, logs its id, and keeps the permit until
// told to let go. Run on the test's strand, it is parked by the time the test runs again.
Task<void> take_and_hold(Semaphore& semaphore, int id, std::vector<int>& log, Receiver<int>& release) {
    // The permit lives until the coroutine returns, after a release message arrives.
    SemaphorePermit permit = co_await semaphore.acquire();
    log.push_back(id);
    (void)co_await release.recv();
}

TEST(Semaphore, GrantsPermitsInArrivalOrderWithoutBarging) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto strand = co_await boost::asio::this_coro::executor;
        Semaphore semaphore(1);
        std::vector<int> log;
        auto [release_tx, release_rx] = unbounded_channel<int>();

        // Takes the only permit, leaving available at 0 so the waiters below must queue.
        std::optional<SemaphorePermit> held = semaphore.try_acquire();
        EXPECT_TRUE(held.has_value());
        std::vector<JoinHandle<void>> waiters;
        for (int id : {1, 2, 3}) {
            waiters.push_back(test::start_on(strand, take_and_hold(semaphore, id, log, release_rx)));
            // Yielding lets each waiter reach acquire before the next starts, fixing the queue
            // order 1, 2, 3.
            co_await test::yield_now();
        }
        EXPECT_TRUE(log.empty());
        // Dropping held wakes waiter 1 with the permit rather than raising available.
        held.reset();
        // The permit went to waiter 1 at release: a newcomer cannot take it.
        EXPECT_FALSE(semaphore.try_acquire().has_value());
        EXPECT_EQ(semaphore.available(), 0u);
        for (int i = 0; i < 3; ++i) {
            co_await test::yield_now();
            (void)release_tx.send(0);
        }
        for (auto& waiter : waiters) EXPECT_TRUE((co_await waiter.join()).has_value());
        EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));
        // After the last release nobody waits, so the permit goes back to the count.
        EXPECT_EQ(semaphore.available(), 1u);
    }());
    EXPECT_TRUE(done.has_value());
}

Task<std::expected<SemaphorePermit, Cancelled>> acquire_racing(Semaphore& semaphore, CancellationToken token) {
    // race gives the permit on success or Cancelled if the token fires first.
    co_return co_await race(token, semaphore.acquire());
}

TEST(Semaphore, CancelledWaiterLeavesTheQueueWithoutAPermit) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto strand = co_await boost::asio::this_coro::executor;
        Semaphore semaphore(1);
        std::optional<SemaphorePermit> held = semaphore.try_acquire();
        CancellationToken first_token;
        auto first = test::start_on(strand, acquire_racing(semaphore, first_token));
        co_await test::yield_now();
        // A default token that nobody cancels, so second can only end with a permit.
        auto second = test::start_on(strand, acquire_racing(semaphore, CancellationToken()));
        co_await test::yield_now();

        first_token.cancel();
        // first leaves the queue with Cancelled while the permit is still held.
        EXPECT_FALSE((co_await first.join()).value().has_value());
        // Only second is queued now, so the release hands the permit to it.
        held.reset();
        auto granted = (co_await second.join()).value();
        EXPECT_TRUE(granted.has_value() && static_cast<bool>(*granted));
        EXPECT_EQ(semaphore.available(), 0u);
        // Overwriting granted destroys the permit; with no waiter left, available returns to 1.
        granted = std::unexpected(Cancelled{});
        EXPECT_EQ(semaphore.available(), 1u);
    }());
    EXPECT_TRUE(done.has_value());
}

// The permit is handed to a waiter whose cancellation arrives before it resumes: the race answers
// Cancelled, and the permit must move on to the next waiter rather than vanish.
TEST(Semaphore, PermitGrantedToACancelledWaiterGoesToTheNext) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto strand = co_await boost::asio::this_coro::executor;
        Semaphore semaphore(1);
        std::optional<SemaphorePermit> held = semaphore.try_acquire();
        CancellationToken first_token;
        auto first = test::start_on(strand, acquire_racing(semaphore, first_token));
        co_await test::yield_now();
        auto second = test::start_on(strand, acquire_racing(semaphore, CancellationToken()));
        co_await test::yield_now();

        held.reset();
        // Order matters: the release has already handed the permit to first, and the cancel lands
        // before first resumes.
        first_token.cancel();
        // race answers Cancelled, and the permit first received is released by RAII, passing it to
        // second.
        EXPECT_FALSE((co_await first.join()).value().has_value());
        auto granted = (co_await second.join()).value();
        EXPECT_TRUE(granted.has_value());
        // second holds the only permit, so none is free.
        EXPECT_EQ(semaphore.available(), 0u);
    }());
    EXPECT_TRUE(done.has_value());
}

TEST(Semaphore, BoundsConcurrencyAcrossThreads) {
    constexpr int kPermits = 3;
    // Eight threads so tasks holding permits really run in parallel.
    Runtime runtime({.task_threads = 8});
    Semaphore semaphore(kPermits);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    CancellationToken never;
    TaskGroup group(runtime, never);
    for (int i = 0; i < 200; ++i) {
        group.spawn([](Semaphore& semaphore, std::atomic<int>& inside, std::atomic<int>& most) -> Task<void> {
            SemaphorePermit permit = co_await semaphore.acquire();
            // now counts the tasks inside, this one included.
            int now = ++inside;
            int seen = most.load();
            // Raises most to now unless it is already at least now. A failed compare_exchange_weak
            // reloads seen, so the loop ends once most >= now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Holding the permit across a yield lets other tasks contend while this one is inside.
            co_await test::yield_now();
            --inside;
        }(semaphore, inside, most));
    }
    auto joined = runtime.block_on(group.join_all());
    EXPECT_TRUE(joined.has_value());
    EXPECT_TRUE(group.errors().empty());
    EXPECT_LE(most.load(), kPermits);
    EXPECT_GE(most.load(), 1);
    // Every task dropped its permit on return, so all three are free again.
    EXPECT_EQ(semaphore.available(), static_cast<std::size_t>(kPermits));
}

} // namespace
} // namespace korvane::async
