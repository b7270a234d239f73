/*
 * Tests RwLock ordering with every holder and the test on one strand. Each holder takes the lock,
 * logs "+", waits on its own channel, then logs "-" and drops its guard when it returns. Because
 * only one of them runs at a time, settle's yields let each runnable holder reach its next wait.
 * The log after a settle therefore shows exactly who holds the lock and in what order they got it.
 */
#include "base/async/rw_lock.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

// Takes the lock (shared or exclusive), logs "<name>+", holds it until a message arrives on its own
// channel, then logs "<name>-".
Task<void> hold(RwLock& lock, bool exclusive, std::string name, std::vector<std::string>& log, Receiver<int> release) {
    // Both guards are declared so one function serves either mode; the unused one stays empty and
    // its destructor releases nothing.
    SharedGuard shared;
    ExclusiveGuard unique;
    if (exclusive) {
        unique = co_await lock.lock();
    } else {
        shared = co_await lock.lock_shared();
    }
    log.push_back(name + "+");
    (void)co_await release.recv();
    // The guard is dropped when the coroutine returns, after this entry, so a holder's "-"
    // precedes the next holder's "+".
    log.push_back(name + "-");
}

struct Holder {
    // Sending anything here lets the holder go; done joins it afterwards.
    Sender<int> release;
    JoinHandle<void> done;
};

Holder start_holder(Executor const& strand, RwLock& lock, bool exclusive, std::string name,
                    std::vector<std::string>& log) {
    auto [tx, rx] = unbounded_channel<int>();
    return Holder{std::move(tx), test::start_on(strand, hold(lock, exclusive, std::move(name), log, std::move(rx)))};
}

// Lets every holder on the strand run until it waits again.
Task<void> settle() {
    // A fixed number of yields, each letting other work queued on the strand run before the test
    // continues.
    for (int i = 0; i < 16; ++i) co_await test::yield_now();
}

TEST(RwLock, WaitingWriterBlocksLaterReaders) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        // The block_on task's own strand; holders started on it never run alongside the test.
        auto strand = co_await boost::asio::this_coro::executor;
        RwLock lock;
        std::vector<std::string> log;
        auto r0 = start_holder(strand, lock, false, "r0", log);
        co_await settle();
        auto w = start_holder(strand, lock, true, "w", log);
        co_await settle();
        // r1 arrives while w is queued, so try_shared refuses it even though only a reader holds
        // the lock.
        auto r1 = start_holder(strand, lock, false, "r1", log);
        co_await settle();
        EXPECT_EQ(log, (std::vector<std::string>{"r0+"}));

        (void)r0.release.send(0);
        co_await settle();
        // r0's release drops readers to 0, and admit grants w. r1 stays queued behind it.
        EXPECT_EQ(log, (std::vector<std::string>{"r0+", "r0-", "w+"}));
        (void)w.release.send(0);
        co_await settle();
        (void)r1.release.send(0);
        for (auto* holder : {&r0, &w, &r1}) EXPECT_TRUE((co_await holder->done.join()).has_value());
        EXPECT_EQ(log, (std::vector<std::string>{"r0+", "r0-", "w+", "w-", "r1+", "r1-"}));
    }());
    EXPECT_TRUE(done.has_value());
}

TEST(RwLock, ConsecutiveReadersAreAdmittedTogether) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto strand = co_await boost::asio::this_coro::executor;
        RwLock lock;
        std::vector<std::string> log;
        auto w0 = start_holder(strand, lock, true, "w0", log);
        co_await settle();
        auto r1 = start_holder(strand, lock, false, "r1", log);
        auto r2 = start_holder(strand, lock, false, "r2", log);
        auto w1 = start_holder(strand, lock, true, "w1", log);
        auto r3 = start_holder(strand, lock, false, "r3", log);
        // Queue now: r1, r2, w1, r3 behind the held w0.
        co_await settle();

        (void)w0.release.send(0);
        co_await settle();
        // r1 and r2 hold the lock at once; w1 waits for both, r3 waits behind w1.
        EXPECT_EQ(log, (std::vector<std::string>{"w0+", "w0-", "r1+", "r2+"}));
        (void)r1.release.send(0);
        co_await settle();
        // r2 still holds, so w1 keeps waiting and r1's release only adds its own "-".
        EXPECT_EQ(log.back(), "r1-");
        (void)r2.release.send(0);
        co_await settle();
        // readers reached 0, so admit granted w1 and returned, leaving r3 queued.
        EXPECT_EQ(log.back(), "w1+");
        (void)w1.release.send(0);
        co_await settle();
        EXPECT_EQ(log.back(), "r3+");
        (void)r3.release.send(0);
        for (auto* holder : {&w0, &r1, &r2, &w1, &r3}) EXPECT_TRUE((co_await holder->done.join()).has_value());
    }());
    EXPECT_TRUE(done.has_value());
}

TEST(RwLock, CancelledWaitingWriterLetsTheReadersBehindItIn) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto strand = co_await boost::asio::this_coro::executor;
        RwLock lock;
        std::vector<std::string> log;
        auto r0 = start_holder(strand, lock, false, "r0", log);
        co_await settle();
        CancellationToken writer_token;
        auto writer = test::start_on(strand, [](RwLock& lock, CancellationToken token) -> Task<bool> {
            // race yields no guard when the token wins, so the task answers false.
            auto guard = co_await race(token, lock.lock());
            co_return guard.has_value();
        }(lock, writer_token));
        co_await settle();
        auto r1 = start_holder(strand, lock, false, "r1", log);
        co_await settle();
        // r1 is held back by the queued writer, though only a reader holds the lock.
        EXPECT_EQ(log, (std::vector<std::string>{"r0+"}));

        writer_token.cancel();
        EXPECT_EQ(co_await writer.join(), (std::expected<bool, JoinError>(false)));
        co_await settle();
        // With the writer gone from the front, admit, run from the state's cancellation hook, lets
        // r1 in beside r0.
        EXPECT_EQ(log, (std::vector<std::string>{"r0+", "r1+"}));
        (void)r0.release.send(0);
        (void)r1.release.send(0);
        for (auto* holder : {&r0, &r1}) EXPECT_TRUE((co_await holder->done.join()).has_value());
    }());
    EXPECT_TRUE(done.has_value());
}

} // namespace
} // namespace korvane::async
