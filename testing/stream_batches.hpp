// Reading a provider stream in batches, for the provider clients' tests: every batch is appended
// to one vector, and after the end one more call must answer false and leave its vector alone.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::testing {

// What reading a stream with `next_batch` gave.
struct StreamBatches {
    std::optional<nimbrell::ProviderFailure> failure; // the open failed
    std::vector<nimbrell::ProviderEvent> events;      // every batch appended to this one vector, in order
    std::size_t reads = 0;                            // the calls (the first `next` included) that gave events
    bool ended_quietly = false;                       // a call after the end gave false and left its vector as it was
};

// Reads the opened stream to its end in batches; with `first_alone` the first event is taken with
// `next`, so that the first batch starts partway into what is ready.
[[nodiscard]] async::Task<StreamBatches>
read_in_batches(std::expected<std::unique_ptr<nimbrell::ProviderStream>, nimbrell::ProviderFailure> opened,
                bool first_alone);

} // namespace korvane::testing
