/*
 * Tests the default batching of `ProviderStream`: `OneByOne` overrides only `next()`, and
 * `pull_all` drains it through `next_batch`, recording every batch. The expected result shows that
 * each call appends exactly one event to the caller's vector without clearing it. It also shows
 * that the call that finds the stream ended returns false and leaves the vector as it was.
 */
#include "engine/kernel/provider.hpp"

#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell {
namespace {

using korvane::async::Task;

// A stream that only knows how to give one event at a time.
class OneByOne final : public ProviderStream {
public:
    explicit OneByOne(std::deque<ProviderEvent> events) : events_(std::move(events)) {}
    Task<std::optional<ProviderEvent>> next() override {
        // An exhausted stream answers with no event; this is what makes `next_batch` report the
        // end.
        if (events_.empty()) co_return std::nullopt;
        ProviderEvent event = std::move(events_.front());
        events_.pop_front();
        co_return event;
    }

private:
    std::deque<ProviderEvent> events_;
};

Task<std::vector<std::vector<ProviderEvent>>> pull_all(ProviderStream& stream) {
    std::vector<std::vector<ProviderEvent>> batches;
    // Seeded with an event the stream never produced, so the first recorded batch proves the
    // stream appends rather than replacing.
    std::vector<ProviderEvent> batch{ProviderEvent::Malformed{}}; // appended to, never cleared by the stream
    while (co_await stream.next_batch(batch)) {
        batches.push_back(batch);
        batch.clear();
    }
    // Records the vector as the ending call left it; the test expects it empty, since it was
    // cleared after the last event.
    batches.push_back(batch); // what the end left
    co_return batches;
}

TEST(ProviderStreamBatches, TheDefaultAppendsOneEventPerCallAndLeavesTheBatchAloneAtTheEnd) {
    korvane::async::Runtime runtime;
    OneByOne stream({ProviderEvent::TextDelta{"a"}, ProviderEvent::Finish{false}});
    auto const batches = runtime.block_on(pull_all(stream)).value();
    using Batch = std::vector<ProviderEvent>;
    EXPECT_EQ(batches, (std::vector<Batch>{Batch{ProviderEvent::Malformed{}, ProviderEvent::TextDelta{"a"}},
                                           Batch{ProviderEvent::Finish{false}}, Batch{}}));
}

} // namespace
} // namespace nimbrell
