/*
 * Checks unbounded_channel end to end. A send after the receiver is gone or closed hands its value
 * back. recv drains the queue, then ends when every sender is gone or the channel is closed. Order
 * holds per sender under six producer threads. A recv that loses to cancellation or a timeout
 * leaves its value queued. Most tests drive coroutines through Runtime::block_on or spawn, and the
 * timeout test uses a ManualClock so time moves only when the test advances it.
 */
#include "base/async/channel.hpp"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheValueBack) {
    auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    // Destroying the moved receiver ran drop(), which sets closed.
    EXPECT_TRUE(tx.is_closed());
    auto back = tx.send(std::make_unique<int>(5));
    ASSERT_TRUE(back.has_value());
    ASSERT_NE(*back, nullptr);
    EXPECT_EQ(**back, 5);
}

TEST(Channel, RecvDrainsTheQueueThenEndsWhenEverySenderIsGone) {
    Runtime runtime;
    auto [tx, rx] = unbounded_channel<int>();
    {
        // The copy raises the sender count to 2; leaving the scope brings it back to 1.
        Sender<int> copy = tx;
        EXPECT_FALSE(copy.send(1).has_value());
        EXPECT_FALSE(tx.send(2).has_value());
    }
    auto result = runtime.block_on([](Sender<int> tx, Receiver<int> rx) -> Task<std::vector<int>> {
        std::vector<int> got;
        // Still one sender: the third value arrives while recv waits, then the end.
        auto producer = std::thread([tx = std::move(tx)]() mutable {
            (void)tx.send(3);
            // Moving the last sender into a local that dies at once drops the count to 0, which
            // wakes the waiting recv; it drains 3 and then returns nullopt.
            Sender<int> last = std::move(tx);
        });
        while (auto value = co_await rx.recv()) got.push_back(*value);
        producer.join();
        co_return got;
    }(std::move(tx), std::move(rx)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, CloseRefusesNewValuesButKeepsQueuedOnes) {
    Runtime runtime;
    auto [tx, rx] = unbounded_channel<std::string>();
    EXPECT_FALSE(tx.send("queued").has_value());
    // After this, finished() is true even though senders is still 1.
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send("late"), std::optional<std::string>("late"));
    auto result = runtime.block_on([](Receiver<std::string>& rx) -> Task<std::vector<std::string>> {
        std::vector<std::string> got;
        // A sender is still alive, yet a closed channel ends once drained.
        while (auto value = co_await rx.recv()) got.push_back(*value);
        co_return got;
    }(rx));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (std::vector<std::string>{"queued"}));
}

TEST(Channel, KeepsPerSenderOrderUnderSeveralProducerThreads) {
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 20000;
    Runtime runtime;
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    auto consumer = runtime.spawn([](Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
        // next[p] is the sequence number expected next from producer p; if everything arrives in
        // order it ends at kPerProducer for each.
        std::vector<int> next(kProducers, 0);
        int out_of_order = 0;
        while (auto message = co_await rx.recv()) {
            auto [producer, seq] = *message;
            if (seq != next[producer]) ++out_of_order;
            next[producer] = seq + 1;
        }
        next.push_back(out_of_order);
        co_return next;
    }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        // Each captured copy counts as a sender, so the stream ends only after the original is
        // dropped and every producer thread has exited.
        producers.emplace_back([tx = tx, p] {
            for (int seq = 0; seq < kPerProducer; ++seq) (void)tx.send({p, seq});
        });
    }
    { auto last = std::move(tx); }
    for (auto& producer : producers) producer.join();
    auto result = consumer.wait();
    ASSERT_TRUE(result.has_value());
    std::vector<int> expected(kProducers, kPerProducer);
    expected.push_back(0);
    EXPECT_EQ(*result, expected);
}

using RaceResult = std::expected<std::optional<int>, Cancelled>;

// The race result is either the recv outcome or Cancelled when the token wins.
Task<RaceResult> recv_racing(Receiver<int>& rx, CancellationToken token, RaceOrder order) {
    co_return co_await race(token, rx.recv(), order);
}

// A receive that loses to cancellation leaves the value queued, including when the value and the
// cancellation arrive together (the receiver was already woken when its cancellation came).
TEST(Channel, CancelledRecvLosesNoValue) {
    Runtime runtime;
    auto done = runtime.block_on([]() -> Task<void> {
        auto [tx, rx] = unbounded_channel<int>();
        auto strand = co_await boost::asio::this_coro::executor;

        // Cancelled while parked with nothing sent; a later value is still delivered.
        CancellationToken first;
        auto parked = test::start_on(strand, recv_racing(rx, first, RaceOrder::CancellationFirst));
        // Lets the started receiver run until it parks in the channel's wait list.
        co_await test::yield_now();
        first.cancel();
        RaceResult lost = (co_await parked.join()).value();
        EXPECT_FALSE(lost.has_value());
        EXPECT_FALSE(tx.send(10).has_value());
        // try_recv gets 10 at once, so the cancelled recv took nothing.
        EXPECT_EQ(rx.try_recv(), std::optional<int>(10));

        // Cancellation, then a value, both before the receiver runs again: the send wakes it, but it
        // resumes cancelled and must leave the value where it was.
        CancellationToken second;
        auto woken = test::start_on(strand, recv_racing(rx, second, RaceOrder::WorkFirst));
        co_await test::yield_now();
        second.cancel();
        // The send wakes the parked receiver with wake_front, but the value is only taken after it
        // resumes, and it resumes cancelled.
        EXPECT_FALSE(tx.send(20).has_value());
        RaceResult outcome = (co_await woken.join()).value();
        EXPECT_FALSE(outcome.has_value());
        EXPECT_EQ(rx.try_recv(), std::optional<int>(20));
    }());
    EXPECT_TRUE(done.has_value());
}

TEST(Channel, RecvThatTimesOutLosesNoValue) {
    auto clock = std::make_shared<ManualClock>();
    Runtime runtime({.clock = clock});
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = runtime.spawn([](Receiver<int>& rx, Clock& clock) -> Task<int> {
        // Nothing is sent before the timeout, so a value here is a failure, reported as -1.
        auto first = co_await with_timeout(clock, std::chrono::seconds(30), rx.recv());
        if (first.has_value()) co_return -1;
        auto second = co_await rx.recv();
        co_return second.value_or(-2);
    }(rx, *clock));
    // Moves time only after the timeout's timer is registered, so the advance cannot come before
    // the timer exists.
    ASSERT_TRUE(clock->wait_for_timers(1, std::chrono::seconds(20)));
    // Advancing 30 seconds fires the timeout; the 42 sent afterwards must reach the second recv.
    clock->advance(std::chrono::seconds(30));
    (void)tx.send(42);
    auto result = waiter.wait();
    ASSERT_TRUE(result.has_value());
    // -2 would mean the stream ended instead of delivering the value.
    EXPECT_EQ(*result, 42);
}

} // namespace
} // namespace korvane::async
