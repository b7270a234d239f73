/*
 * Checks the token and subscription rules from the caller's side: a callback runs at most once, a
 * destroyed or reset subscription never runs, cancellation flows from parent to child only, dead
 * children unregister from their parent, concurrent cancels stay exactly-once, and unsubscribing
 * waits out a running callback. The last test awaits cancelled() inside a Runtime while another
 * thread cancels.
 */
#include "base/async/cancellation.hpp"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

namespace korvane::async {
namespace {

TEST(CancellationToken, SubscribersRunOnceAndLateSubscribersRunAtOnce) {
    CancellationToken token;
    int runs = 0;
    auto subscription = token.on_cancel([&] { ++runs; });
    EXPECT_FALSE(token.is_cancelled());

    token.cancel();
    // The repeat is a no-op because cancelled.exchange(true) already returns true, so runs stays
    // 1.
    token.cancel();
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(runs, 1);

    int late = 0;
    auto late_subscription = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    // Zero because cancel_state erased the first callback before running it, and the late one ran
    // at once without being stored.
    EXPECT_EQ(token.subscriber_count(), 0u);
}

TEST(CancellationToken, DestroyedSubscriptionNeverRuns) {
    CancellationToken token;
    bool ran = false;
    {
        auto subscription = token.on_cancel([&] { ran = true; });
    }
    auto moved_away = token.on_cancel([&] { ran = true; });
    // Moving zeroes the source id, so only holder unregisters; the moved-from destructor does
    // nothing.
    CancellationSubscription holder = std::move(moved_away);
    holder.reset();
    token.cancel();
    EXPECT_FALSE(ran);
}

TEST(CancellationToken, ChildFollowsParentButNotTheReverse) {
    CancellationToken parent;
    CancellationToken child = parent.child();
    CancellationToken grandchild = child.child();

    CancellationToken sibling = parent.child();
    // Cancelling a child runs only its own subscribers; nothing links it back to the parent.
    sibling.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    // A child of a token already cancelled starts cancelled.
    EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, GrandchildHearsTheRootAfterItsParentHandleIsGone) {
    CancellationToken root;
    // The middle token's handle is a temporary, but the grandchild's parent pointer keeps it alive
    // and subscribed to the root.
    CancellationToken grandchild = root.child().child();
    root.cancel();
    EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationToken, DeadChildrenLeaveTheParentsList) {
    CancellationToken parent;
    for (int i = 0; i < 1000; ++i) {
        CancellationToken child = parent.child();
        // Each pass makes a child, a copy, and a grandchild that dies at once; when the pass ends,
        // the last handle goes and parent_link unsubscribes.
        CancellationToken copy = child;
        (void)copy.child();
    }
    EXPECT_EQ(parent.subscriber_count(), 0u);
    CancellationToken kept = parent.child();
    EXPECT_EQ(parent.subscriber_count(), 1u);
}

TEST(CancellationToken, ConcurrentCancelsRunEachSubscriberOnce) {
    CancellationToken root;
    std::vector<CancellationToken> children;
    std::atomic<int> runs{0};
    std::vector<CancellationSubscription> subscriptions;
    for (int i = 0; i < 64; ++i) {
        children.push_back(root.child());
        // Each child holds two subscriptions, the test's callback and the parent's link to its own
        // children list.
        subscriptions.push_back(children.back().on_cancel([&] { ++runs; }));
    }
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Even threads cancel the root and odd ones cancel children 1, 3, 5 and 7, so those
            // children are cancelled twice at once; the exchange in cancel_state lets only one run
            // their callbacks.
            if (t % 2 == 0)
                root.cancel();
            else
                children[t].cancel();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs.load(), 64);
}

TEST(CancellationToken, UnsubscribingWaitsForACallbackRunningElsewhere) {
    CancellationToken token;
    std::atomic<bool> started{false};
    std::atomic<bool> unsubscribing{false};
    std::atomic<bool> finished{false};
    auto subscription = token.on_cancel([&] {
        started = true;
        while (!unsubscribing) std::this_thread::yield();
        finished = true;
    });
    std::thread canceller([&] { token.cancel(); });
    while (!started) std::this_thread::yield();
    unsubscribing = true;
    // The callback is now running on the canceller with running_id set to this id, so unsubscribe
    // blocks on callback_finished.
    subscription.reset();
    // The callback may touch what its owner is about to destroy: reset must not return before it ends.
    EXPECT_TRUE(finished.load());
    canceller.join();
}

TEST(CancellationToken, CancelledCompletesWhenCancelledFromAnotherThread) {
    Runtime runtime;
    // The root handle dies at once; the child's parent pointer keeps it alive.
    CancellationToken token = CancellationToken().child();
    std::thread canceller;
    auto result = runtime.block_on([](CancellationToken token, std::thread& canceller) -> Task<int> {
        // The cancel may land before or after cancelled() checks the flag; both the early return
        // and the woken wait must finish.
        canceller = std::thread([token] { token.cancel(); });
        co_await token.cancelled();
        co_return 7;
    }(token, canceller));
    canceller.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
}

} // namespace
} // namespace korvane::async
