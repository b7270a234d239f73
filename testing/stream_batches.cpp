/*
 * Drains a provider stream with `next_batch` into one event vector, counting the reads that gave
 * events. It then makes one more call to check that the stream stays ended.
 */
#include "testing/stream_batches.hpp"

#include <utility>

namespace korvane::testing {

using nimbrell::ProviderEvent;

async::Task<StreamBatches>
read_in_batches(std::expected<std::unique_ptr<nimbrell::ProviderStream>, nimbrell::ProviderFailure> opened,
                bool first_alone) {
    StreamBatches out;
    // A failed open returns with only `failure` set: no events, zero reads, `ended_quietly` false.
    if (!opened) {
        out.failure = opened.error();
        co_return out;
    }
    nimbrell::ProviderStream& stream = **opened;
    // Every co_await is a statement of its own: g++ 12 mishandles one inside a condition.
    if (first_alone) {
        auto event = co_await stream.next();
        if (event) {
            out.events.push_back(std::move(*event));
            ++out.reads;
        }
    }
    for (;;) {
        bool const got = co_await stream.next_batch(out.events);
        if (!got) break;
        ++out.reads;
    }
    std::vector<ProviderEvent> const untouched = {ProviderEvent::TextDelta{"kept"}};
    std::vector<ProviderEvent> after = untouched;
    bool const more = co_await stream.next_batch(after);
    // The probe vector holds one sentinel event. Any answer of true, or a vector cleared or
    // appended to, fails the comparison.
    out.ended_quietly = !more && after == untouched;
    co_return out;
}

} // namespace korvane::testing
