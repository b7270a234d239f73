// The start-up purge of the "agent-tool-call-streaming" events that stored display sidecars may
// still hold (the emitter no longer records them). It runs once per database, remembered by the
// `store_meta` marker "purge_streaming_sidecar_v1". Each row is re-read and updated inside an
// immediate transaction of its own, so an event recorded while the purge runs is not lost.
// Blocks on SQLite: run it on the runtime's blocking pool.
#pragma once

#include "desktop/store/store.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace korvane::sessions {

inline constexpr char const* purge_streaming_marker = "purge_streaming_sidecar_v1";

struct PurgeCounts {
    std::uint64_t sessions = 0;
    std::uint64_t events = 0;
    friend bool operator==(PurgeCounts const&, PurgeCounts const&) = default;
};

// The sessions changed and the events removed; (0, 0) once the marker is set.
[[nodiscard]] std::expected<PurgeCounts, std::string> purge_streaming_sidecar_v1(Store const& store);

} // namespace korvane::sessions
