/*
 * Tests the single-value channel made by oneshot<T>(), whose sender is consumed by send and whose
 * receiver is polled with ready() and try_recv() or awaited with recv(). The cases cover one
 * delivery, a send to a dropped receiver handing the value back, a sender dropped unsent (before
 * or during the wait) yielding nullopt, and a send from a plain std::thread waking a coroutine
 * waiting on the runtime.
 */
#include "base/async/oneshot.hpp"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace korvane::async {
namespace {

TEST(Oneshot, DeliversTheValueOnce) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(rx.ready());
    // An empty optional from send means the value was delivered.
    EXPECT_FALSE(std::move(tx).send("answer").has_value());
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_recv(), std::optional<std::string>("answer"));
    // The first try_recv takes the value, so the second finds nothing.
    EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Oneshot, SendToAGoneReceiverHandsTheValueBack) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    // The receiver was moved into a scope that has already ended, so send returns the unique_ptr
    // to the caller instead of dropping it.
    auto back = std::move(tx).send(std::make_unique<int>(3));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(**back, 3);
}

TEST(Oneshot, SenderDroppedUnsentYieldsNullopt) {
    Runtime runtime;
    // Dropped before the receiver waits, and while it waits.
    for (bool drop_first : {true, false}) {
        auto [tx, rx] = oneshot<int>();
        std::optional<OneshotSender<int>> sender(std::move(tx));
        if (drop_first) sender.reset();
        auto result = runtime.block_on(
            [](OneshotReceiver<int> rx, std::optional<OneshotSender<int>>& sender) -> Task<std::optional<int>> {
                auto strand = co_await boost::asio::this_coro::executor;
                // recv is started as its own task, and the yield gives it a chance to park before
                // the sender is reset. That is the while-waiting case.
                auto waiting = test::start_on(strand, rx.recv());
                co_await test::yield_now();
                sender.reset();
                co_return (co_await waiting.join()).value();
            }(std::move(rx), sender));
        ASSERT_TRUE(result.has_value()) << drop_first;
        EXPECT_EQ(*result, std::nullopt) << drop_first;
    }
}

TEST(Oneshot, ReplyFromAnotherThreadWakesTheWaiter) {
    Runtime runtime;
    auto [tx, rx] = oneshot<int>();
    std::thread replier;
    auto result = runtime.block_on(
        [](OneshotReceiver<int> rx, OneshotSender<int> tx, std::thread& replier) -> Task<std::optional<int>> {
            // The sender moves into the thread, so the send happens off the runtime's threads;
            // replier is joined only after block_on has returned.
            replier = std::thread([tx = std::move(tx)]() mutable { (void)std::move(tx).send(99); });
            co_return co_await rx.recv();
        }(std::move(rx), std::move(tx), replier));
    replier.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::optional<int>(99));
}

} // namespace
} // namespace korvane::async
