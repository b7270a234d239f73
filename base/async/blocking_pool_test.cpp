#include "base/async/blocking_pool.hpp"

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::async {
namespace {

// Waits (without a time limit: a hang is the failure) until every thread of the pool is idle.
void wait_until_idle(BlockingPool const& pool, std::size_t threads) {
    while (pool.idle_threads() != threads) std::this_thread::yield();
}

TEST(BlockingPool, OneCallAtATimeKeepsToTheThreadThatWentIdleLast) {
    constexpr std::size_t threads = 4;
    BlockingPool pool(threads);
    std::set<std::thread::id> used;
    for (int call = 0; call < 20; ++call) {
        wait_until_idle(pool, threads);
        std::latch done(1);
        std::thread::id ran_on;
        pool.post([&] {
            ran_on = std::this_thread::get_id();
            done.count_down();
        });
        done.wait();
        used.insert(ran_on);
    }
    // A pool that woke its threads in turn would have used all four.
    EXPECT_EQ(used.size(), 1u);
}

TEST(BlockingPool, JobsThatWaitForEachOtherGetAThreadEach) {
    constexpr std::size_t threads = 6;
    for (bool const settled : {false, true}) {
        // Posted right after the start (threads not parked yet), and once every thread sleeps.
        BlockingPool pool(threads);
        if (settled) wait_until_idle(pool, threads);
        std::latch all_running(threads);
        std::latch finished(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            pool.post([&] {
                all_running.arrive_and_wait();
                finished.count_down();
            });
        }
        finished.wait();
    }
}

TEST(BlockingPool, EveryJobPostedFromManyThreadsRuns) {
    BlockingPool pool(3);
    constexpr int posters = 4;
    constexpr int per_poster = 500;
    std::atomic<int> ran{0};
    std::latch finished(posters * per_poster);
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < per_poster; ++i) {
                pool.post([&] {
                    ran.fetch_add(1);
                    finished.count_down();
                });
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    finished.wait();
    EXPECT_EQ(ran.load(), posters * per_poster);
}

TEST(BlockingPool, StopLetsTheRunningJobEndAndDropsTheQueuedOnes) {
    auto kept = std::make_shared<int>(0);
    std::atomic<bool> queued_ran{false};
    std::atomic<bool> running_ended{false};
    {
        BlockingPool pool(1);
        std::latch started(1);
        std::latch release(1);
        pool.post([&] {
            started.count_down();
            release.wait();
            running_ended = true;
        });
        started.wait();
        pool.post([&queued_ran, kept] { queued_ran = true; });
        pool.stop();
        release.count_down();
        pool.join();
        EXPECT_TRUE(running_ended);
        EXPECT_FALSE(queued_ran);
        // Kept unrun until the pool goes, also when posted after the stop.
        pool.post([&queued_ran, kept] { queued_ran = true; });
        EXPECT_EQ(kept.use_count(), 3);
    }
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(kept.use_count(), 1);
}

} // namespace
} // namespace korvane::async
