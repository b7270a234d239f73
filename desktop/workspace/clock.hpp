// Wall-clock time as the host stores it: Unix milliseconds.
#pragma once

#include <cstdint>

namespace korvane::clock {

// The current wall-clock time in milliseconds since the Unix epoch; 0 for a clock set before it.
[[nodiscard]] std::int64_t now_unix_millis();

} // namespace korvane::clock
