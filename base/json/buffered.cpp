/*
 * A per-thread counter of live BufferedRead guards, so guards can nest: each one adds one and its
 * destructor takes it away.
 */
#include "base/json/buffered.hpp"

namespace korvane::json {

namespace {
thread_local int buffered_depth = 0;
} // namespace

bool reading_buffered() noexcept {
    return buffered_depth > 0;
}

BufferedRead::BufferedRead() noexcept {
    ++buffered_depth;
}

BufferedRead::~BufferedRead() {
    --buffered_depth;
}

} // namespace korvane::json
