#include "base/http/transfer_queue.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/cancellation.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/http/curl_multi.hpp"

namespace korvane::http::detail {
namespace {

using namespace std::chrono_literals;
using Received = TransferQueue::Received;

// Only turns a hang into a failure.
constexpr auto kLimit = 20s;

// The data of a received chunk, or a note of what came instead.
std::string describe(Received const& received) {
    if (!received) return "(timed out)";
    if (!*received) return "(end)";
    if (auto const* chunk = std::get_if<ChunkEvent>(&**received)) return chunk->data;
    if (std::holds_alternative<HeadEvent>(**received)) return "(head)";
    if (std::holds_alternative<DoneEvent>(**received)) return "(done)";
    return "(failed)";
}

async::Task<std::string> next_text(TransferQueue& queue, async::Clock* clock = nullptr,
                                   async::Clock::time_point deadline = async::Clock::time_point::max()) {
    co_return describe(co_await queue.next(clock, deadline));
}

class TransferQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    async::Runtime runtime{async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1, .clock = clock}};
    std::shared_ptr<TransferQueue> queue = std::make_shared<TransferQueue>();

    static std::string wait_for(async::JoinHandle<std::string>& handle) {
        auto outcome = handle.wait();
        return outcome ? std::move(*outcome) : "(threw)";
    }
};

TEST_F(TransferQueueTest, EventsComeInOrderAndDataJoinsWhileTheReaderIsBehind) {
    EXPECT_TRUE(queue->push(HeadEvent{200, {}}));
    EXPECT_TRUE(queue->push_data("data: a\n", 8));
    EXPECT_TRUE(queue->push_data("data: b\n", 8));
    EXPECT_TRUE(queue->push_data("data: c\n", 8));
    EXPECT_TRUE(queue->push(DoneEvent{}));
    queue->producer_done();
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "(head)");
    // The reader fell behind: what came meanwhile is one piece.
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "data: a\ndata: b\ndata: c\n");
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "(done)");
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "(end)");
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "(end)");
}

TEST_F(TransferQueueTest, JoinedPiecesStayBounded) {
    std::string const piece(kLargestWrite, 'x');
    std::size_t const pieces = 12; // 192 KiB
    for (std::size_t i = 0; i < pieces; ++i) ASSERT_TRUE(queue->push_data(piece.data(), piece.size()));
    queue->producer_done();
    std::size_t total = 0;
    std::size_t chunks = 0;
    for (;;) {
        std::string const text = runtime.block_on(next_text(*queue)).value();
        if (text == "(end)") break;
        ASSERT_LT(text.size(), 128u * 1024);
        total += text.size();
        ++chunks;
    }
    EXPECT_EQ(total, pieces * piece.size());
    EXPECT_GT(chunks, 1u);
}

TEST_F(TransferQueueTest, AReaderFarBehindPausesTheProducerUntilItHasCaughtUp) {
    int resumes = 0;
    queue->set_resume([&resumes] { ++resumes; });
    std::string const piece(kLargestWrite, 'x');
    std::size_t queued = 0;
    while (!queue->should_pause()) {
        ASSERT_TRUE(queue->push_data(piece.data(), piece.size()));
        queued += piece.size();
        ASSERT_LE(queued, kPauseBytes + piece.size());
    }
    EXPECT_GE(queued, kPauseBytes);
    // Still paused: asking again changes nothing, and neither does a read that leaves much queued.
    EXPECT_TRUE(queue->should_pause());
    std::size_t taken = runtime.block_on(next_text(*queue)).value().size();
    EXPECT_EQ(resumes, 0);
    while (queued - taken > kResumeBytes) taken += runtime.block_on(next_text(*queue)).value().size();
    EXPECT_EQ(resumes, 1);
    EXPECT_FALSE(queue->should_pause());
    // Nothing was lost; a reader that keeps up never pauses the producer.
    while (taken < queued) taken += runtime.block_on(next_text(*queue)).value().size();
    EXPECT_EQ(taken, queued);
    ASSERT_TRUE(queue->push_data(piece.data(), piece.size()));
    EXPECT_FALSE(queue->should_pause());
    EXPECT_EQ(resumes, 1);
}

TEST_F(TransferQueueTest, AWaitingReaderIsWokenByDataTheEndOrAWakeBatch) {
    struct Case {
        char const* name;
        void (*produce)(TransferQueue&);
        std::string expected;
    } const cases[] = {
        {"data", [](TransferQueue& q) { (void)q.push_data("hello", 5); }, "hello"},
        {"failure",
         [](TransferQueue& q) {
             (void)q.push(FailedEvent{HttpError{HttpErrorKind::Other, "x"}});
         },
         "(failed)"},
        {"end", [](TransferQueue& q) { q.producer_done(); }, "(end)"},
        // Held back until the batch ends, then resumed.
        {"one arrival in a batch",
         [](TransferQueue& q) {
             WakeBatch batch;
             (void)q.push_data("held", 4);
         },
         "held"},
        // A second arrival wakes the reader at once; it may take the first alone or both.
        {"two arrivals in a batch",
         [](TransferQueue& q) {
             WakeBatch batch;
             (void)q.push_data("ab", 2);
             (void)q.push_data("cd", 2);
         },
         "ab"},
    };
    for (auto const& c : cases) {
        auto fresh = std::make_shared<TransferQueue>();
        auto reader = runtime.spawn(next_text(*fresh));
        // Give the reader time to park; the outcome is the same if it has not.
        std::this_thread::sleep_for(5ms);
        c.produce(*fresh);
        std::string const got = wait_for(reader);
        if (std::string_view(c.name) == "two arrivals in a batch")
            EXPECT_TRUE(got == "ab" || got == "abcd") << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(TransferQueueTest, AWaitThatRunsOutIsATimeOutAndLosesNothing) {
    auto reader = runtime.spawn(next_text(*queue, clock.get(), clock->now() + 120s));
    ASSERT_TRUE(clock->wait_for_timers(1, kLimit));
    clock->advance(120s);
    EXPECT_EQ(wait_for(reader), "(timed out)");
    // No timer is left behind, and data that comes later is still there.
    EXPECT_EQ(clock->pending_timers(), 0u);
    ASSERT_TRUE(queue->push_data("late", 4));
    EXPECT_EQ(runtime.block_on(next_text(*queue, clock.get(), clock->now() + 120s)).value(), "late");
    EXPECT_EQ(clock->pending_timers(), 0u);
    // A deadline already passed answers at once.
    EXPECT_EQ(runtime.block_on(next_text(*queue, clock.get(), clock->now())).value(), "(timed out)");
}

TEST_F(TransferQueueTest, AWakeCancelsTheWaitsTimer) {
    auto reader = runtime.spawn(next_text(*queue, clock.get(), clock->now() + 120s));
    ASSERT_TRUE(clock->wait_for_timers(1, kLimit));
    ASSERT_TRUE(queue->push_data("now", 3));
    EXPECT_EQ(wait_for(reader), "now");
    for (int i = 0; i < 1000 && clock->pending_timers() != 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(clock->pending_timers(), 0u);
}

async::Task<std::string> cancellable_read(std::shared_ptr<TransferQueue> queue, async::CancellationToken token,
                                          async::Clock* clock) {
    auto read = co_await async::race(token, queue->next(clock, clock->now() + 120s));
    co_return read ? describe(*read) : "(cancelled)";
}

TEST_F(TransferQueueTest, ACancelledWaitTakesNothing) {
    async::CancellationToken token;
    auto reader = runtime.spawn(cancellable_read(queue, token, clock.get()));
    // Its timer shows that the reader is waiting.
    ASSERT_TRUE(clock->wait_for_timers(1, kLimit));
    token.cancel();
    EXPECT_EQ(wait_for(reader), "(cancelled)");
    // What comes afterwards is there for the next read.
    ASSERT_TRUE(queue->push_data("kept", 4));
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "kept");
}

TEST_F(TransferQueueTest, AClosedQueueRefusesMoreAndDropsWhatItHeld) {
    ASSERT_TRUE(queue->push_data("dropped", 7));
    queue->close();
    EXPECT_FALSE(queue->push_data("refused", 7));
    EXPECT_FALSE(queue->push(DoneEvent{}));
    EXPECT_EQ(runtime.block_on(next_text(*queue)).value(), "(end)");
}

} // namespace
} // namespace korvane::http::detail
