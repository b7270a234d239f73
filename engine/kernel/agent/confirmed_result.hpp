// Confirmed call results: a successful call whose side effects are known to have happened, kept by
// the turn so that a round replayed after a broken stream hands the result back instead of running
// the same call again. The tool batch fills and consults the store; the turn loop owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/kernel/events.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

// A successful, side-effect-confirmed call result the turn may hand back instead of running the
// same call again after a broken stream. Immutable once made and shared by the turn's store.
struct ConfirmedResult {
    std::shared_ptr<Tool> tool;        // compared by identity
    std::string arguments;             // canonical argument text
    std::filesystem::path working_dir; // where the call ran
    ToolResult result;
};

// The turn's confirmed results, oldest first; owned by the turn loop.
using ConfirmedResults = std::vector<std::shared_ptr<ConfirmedResult const>>;

namespace engine {

// Bounds of a turn's confirmed results: records, and bytes of canonical arguments plus outputs.
inline constexpr std::size_t kMaxConfirmedResults = 128;
inline constexpr std::uint64_t kMaxConfirmedResultBytes = 8'388'608;

} // namespace engine
} // namespace nimbrell
