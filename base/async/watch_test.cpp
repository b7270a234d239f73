#include "base/async/watch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

namespace korvane::async {
namespace {

TEST(Watch, ReceiversSeeTheLatestValueAndEveryChangeSinceTheirLastLook) {
    Runtime runtime;
    WatchSender<int> sender(0);
    WatchReceiver<int> receiver = sender.subscribe();
    EXPECT_FALSE(receiver.has_changed());
    EXPECT_EQ(receiver.borrow_and_update(), 0);

    // Two sends before anyone looks: the receiver sees one change, to the later value.
    sender.send(1);
    sender.send(2);
    EXPECT_TRUE(receiver.has_changed());
    EXPECT_EQ(runtime.block_on(receiver.changed()).value(), true);
    EXPECT_EQ(receiver.borrow_and_update(), 2);
    EXPECT_FALSE(receiver.has_changed());

    // A receiver subscribed now has seen the current value; a copy starts where its original was.
    WatchReceiver<int> late = sender.subscribe();
    EXPECT_FALSE(late.has_changed());
    sender.modify([](int& value) { value += 40; });
    WatchReceiver<int> copy = receiver;
    EXPECT_TRUE(copy.has_changed());
    EXPECT_EQ(copy.borrow_and_update(), 42);
    EXPECT_TRUE(receiver.has_changed()) << "the copy's look is its own";
    EXPECT_EQ(sender.current(), 42);
}

TEST(Watch, AWaiterWakesForAChangeAndForTheClose) {
    Runtime runtime;
    auto sender = std::make_unique<WatchSender<std::string>>("a");
    WatchReceiver<std::string> receiver = sender->subscribe();

    auto waiting = runtime.spawn(receiver.changed());
    sender->send("b");
    EXPECT_EQ(waiting.wait().value(), true);
    EXPECT_EQ(receiver.borrow_and_update(), "b");

    // Closing (dropping the sender) ends a wait with false and keeps the last value.
    auto closing = runtime.spawn(receiver.changed());
    sender.reset();
    EXPECT_EQ(closing.wait().value(), false);
    EXPECT_EQ(receiver.borrow_and_update(), "b");
    EXPECT_EQ(runtime.block_on(receiver.changed()).value(), false);
}

TEST(Watch, ACancelledWaitLeavesAndTheNextOneStillSeesTheChange) {
    Runtime runtime;
    WatchSender<int> sender(0);
    WatchReceiver<int> receiver = sender.subscribe();
    CancellationToken stop;
    auto raced = runtime.spawn(race(stop, receiver.changed()));
    stop.cancel();
    auto outcome = raced.wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << "the stop won";

    sender.send(7);
    EXPECT_EQ(runtime.block_on(receiver.changed()).value(), true);
    EXPECT_EQ(receiver.borrow_and_update(), 7);
}

} // namespace
} // namespace korvane::async
