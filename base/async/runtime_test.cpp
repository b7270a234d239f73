/*
 * Tests for Runtime and TaskGroup: a spawned task's result or escaped exception reaching its join
 * handle, wait_for on a task that cannot have ended, run_blocking hopping to the blocking pool and
 * back, a group joining its children and keeping their errors, cancellation through the group or
 * its parent, and shutdown under a parked task. Most tests drive a coroutine with block_on from
 * the test thread. Channels are the signal a task parks on, so what the test has sent decides
 * whether the task can have ended.
 */
#include "base/async/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/channel.hpp"
#include "base/async/race.hpp"

namespace korvane::async {
namespace {

namespace asio = boost::asio;

// Whether the calling thread belongs to runtime's task pool.
bool on_task_thread(Runtime& runtime) {
    // target<> yields a pointer to the thread_pool executor held inside the type-erased Executor,
    // so this relies on the runtime's executor wrapping exactly that type. running_in_this_thread
    // then answers for the whole pool, not for one thread.
    return runtime.executor().target<asio::thread_pool::executor_type>()->running_in_this_thread();
}

TEST(Runtime, SpawnedTaskResultReachesItsHandle) {
    Runtime runtime;
    // The lambda is called at once with 21 and returns a Task<int> that spawn starts. block_on
    // below only joins it: 21 * 2 = 42.
    auto doubled = runtime.spawn([](int x) -> Task<int> { co_return x * 2; }(21));
    auto joined = runtime.block_on([](JoinHandle<int> handle) -> Task<int> {
        // value_or(-1) turns a JoinError into -1, so a failed child shows up as a wrong value
        // rather than as an error of block_on.
        co_return (co_await handle.join()).value_or(-1);
    }(std::move(doubled)));
    EXPECT_EQ(joined, (std::expected<int, JoinError>(42)));
}

TEST(Runtime, WaitForSaysWhetherTheTaskEndedAndLeavesItsResult) {
    Runtime runtime;
    auto [tx, rx] = unbounded_channel<int>();
    auto handle = runtime.spawn([](Receiver<int> rx) -> Task<int> {
        auto got = co_await rx.recv();
        co_return got.value_or(-1);
    }(std::move(rx)));
    // Nothing was sent: the task cannot have ended, whatever the limit.
    EXPECT_FALSE(handle.wait_for(std::chrono::milliseconds(0)));
    ASSERT_EQ(tx.send(7), std::nullopt); // delivered
    // The 20-second bound makes a stuck task fail the test instead of hanging it. Once wait_for
    // has said true, a zero limit must agree, and wait() returns the 7 at once.
    ASSERT_TRUE(handle.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(handle.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(handle.wait(), (std::expected<int, JoinError>(7)));
}

struct ThrowCase {
    char const* name;
    // message is the JoinError text expected for that kind, and name labels the instantiated case.
    int kind; // 0: std::exception, 1: a non-exception type
    char const* message;
};

class JoinErrorTest : public ::testing::TestWithParam<ThrowCase> {};

TEST_P(JoinErrorTest, EscapedExceptionBecomesAJoinError) {
    Runtime runtime;
    auto handle = runtime.spawn([](int kind) -> Task<std::string> {
        if (kind == 0) throw std::runtime_error("tool crashed");
        throw 42;
        // Never reached, but it makes the lambda a coroutine, so the throw happens inside the
        // spawned task rather than at the call. An int carries no text, hence the fixed message in
        // the second case.
        co_return "";
    }(GetParam().kind));
    auto result = handle.wait();
    EXPECT_TRUE(handle.is_finished());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, GetParam().message);
    EXPECT_EQ(result.error().kind, JoinErrorKind::Exception);
    // The result goes to the first taker only.
    auto again = handle.wait();
    ASSERT_FALSE(again.has_value());
    // The first wait moved the error out, so a second taker gets ResultTaken rather than the same
    // error again.
    EXPECT_EQ(again.error().kind, JoinErrorKind::ResultTaken);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinErrorTest,
                         ::testing::Values(ThrowCase{"StdException", 0, "tool crashed"},
                                           ThrowCase{"Unknown", 1, "task ended with an unknown exception"}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(Runtime, RunBlockingRunsOffTheTaskThreadsAndComesBack) {
    // The two pools are separate. on_task_thread checks pool membership, so resuming on either
    // task thread counts as back.
    Runtime runtime({.task_threads = 2, .blocking_threads = 2});
    auto result = runtime.block_on([](Runtime& runtime) -> Task<std::string> {
        // The closure runs on a blocking-pool thread, so it should see false.
        bool blocking_on_task_thread = co_await runtime.run_blocking([&runtime] { return on_task_thread(runtime); });
        bool back_on_task_thread = on_task_thread(runtime);
        std::string failure;
        try {
            // The exception is captured on the blocking thread and rethrown in this coroutine,
            // where the ordinary catch below handles it.
            co_await runtime.run_blocking([] { throw std::runtime_error("disk gone"); });
        } catch (std::runtime_error const& e) {
            failure = e.what();
        }
        co_return std::string(blocking_on_task_thread ? "on" : "off") + (back_on_task_thread ? "/back/" : "/away/") +
            failure;
    }(runtime));
    // Each part encodes one check, so a single comparison shows which failed: "off" from the
    // blocking thread, "back" after resuming, then the message carried across.
    EXPECT_EQ(result, (std::expected<std::string, JoinError>("off/back/disk gone")));
}

TEST(TaskGroup, JoinsEveryChildAndKeepsTheirErrors) {
    Runtime runtime;
    CancellationToken parent;
    TaskGroup group(runtime, parent);
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10; ++i) {
        // tx is copied into every child, so the channel stays open while any child still holds a
        // sender.
        group.spawn([](int i, Sender<int> tx) -> Task<void> {
            if (i == 3) throw std::runtime_error("child 3 failed");
            (void)tx.send(i);
            co_return;
        }(i, tx));
    }
    // join_all succeeds although a child threw; that failure is kept in errors() instead.
    EXPECT_TRUE(runtime.block_on(group.join_all()).has_value());
    { auto last = std::move(tx); }
    int received = 0;
    while (rx.try_recv()) ++received;
    // Ten children minus child 3, which threw before sending: 9.
    EXPECT_EQ(received, 9);
    ASSERT_EQ(group.errors().size(), 1u);
    EXPECT_EQ(group.errors()[0].message, "child 3 failed");
}

TEST(TaskGroup, CancellingTheGroupOrItsParentStopsWatchingChildren) {
    Runtime runtime;
    for (bool through_parent : {false, true}) {
        // A fresh parent and group on each pass, so the first pass's cancellation does not carry
        // into the second.
        CancellationToken parent;
        TaskGroup group(runtime, parent);
        for (int i = 0; i < 4; ++i) {
            group.spawn([](CancellationToken token) -> Task<void> {
                // Waits on a token nobody cancels, until the group's token wins the race.
                auto answer = co_await race(token, CancellationToken().cancelled());
                // A value here means the uncancellable side won. The throw would then land in
                // errors() and fail the check below.
                if (answer.has_value()) throw std::runtime_error("not cancelled");
            }(group.token()));
        }
        if (through_parent) {
            // Reaches the children through the group's token, which is a child of parent.
            parent.cancel();
        } else {
            group.cancel();
        }
        EXPECT_TRUE(runtime.block_on(group.join_all()).has_value()) << through_parent;
        EXPECT_TRUE(group.errors().empty()) << through_parent;
        EXPECT_TRUE(group.token().is_cancelled());
        // Cancellation flows downward only: group.cancel() leaves parent untouched, while
        // parent.cancel() also cancels the group's token.
        EXPECT_EQ(through_parent, parent.is_cancelled());
    }
}

// A runtime destroyed under parked tasks unwinds them: nothing leaks (the sanitize build checks),
// and their handles report the end instead of leaving a waiter hanging.
TEST(Runtime, ShutdownUnwindsParkedTasks) {
    auto [tx, rx] = unbounded_channel<int>();
    // Declared outside the runtime's scope so the handle outlives the runtime and can be waited on
    // after shutdown.
    std::optional<JoinHandle<std::optional<int>>> parked;
    // Atomic because a task thread sets it while the test thread polls it.
    std::atomic<bool> about_to_wait{false};
    {
        Runtime runtime;
        parked.emplace(
            runtime.spawn([](Receiver<int> rx, std::atomic<bool>& about_to_wait) -> Task<std::optional<int>> {
                about_to_wait = true;
                // Nothing is ever sent, so the task stays parked here until the runtime is torn
                // down.
                co_return co_await rx.recv();
            }(std::move(rx), about_to_wait)));
        // The pool finishes the step it is running before it stops, so the task is parked by the time
        // the runtime's destructor tears the pool down.
        while (!about_to_wait) std::this_thread::yield();
    }
    // Returns at once: destroying the runtime destroyed the parked coroutine, which finished the
    // join state as Destroyed.
    auto result = parked->wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "task was destroyed before it finished");
    EXPECT_EQ(result.error().kind, JoinErrorKind::Destroyed);
    // The receiver went with the task.
    EXPECT_TRUE(tx.is_closed());
}

} // namespace
} // namespace korvane::async
