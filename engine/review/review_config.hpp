// The configuration of one review engine, and the tool-loop thresholds a review may take from the
// environment (`NIMBRELL_TOOL_LOOP_STOP_THRESHOLD`, `NIMBRELL_TOOL_LOOP_WARNING_THRESHOLD`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/review/progress_hook.hpp"

namespace nimbrell::config {

// The thresholds from the two texts (absent texts count as unset): the stop value when it reads
// as a number above 2, else 5 (a stop of 0 turns the guard off: none); the warning value when it
// reads as a number from 2 up to below the stop value, else 3 (2 when the stop value is 3).
[[nodiscard]] std::optional<ToolLoopThresholds> resolve_tool_loop_thresholds(std::optional<std::string_view> warning,
                                                                             std::optional<std::string_view> stop);

// The thresholds as this process's environment sets them; a variable whose value is not UTF-8
// counts as unset.
[[nodiscard]] std::optional<ToolLoopThresholds> tool_loop_thresholds_from_env();

} // namespace nimbrell::config

namespace nimbrell::review {

// What registering the reviewer's tools needs: the runtime they run on and the engine's folders.
struct ReviewToolContext {
    korvane::async::Runtime* runtime = nullptr; // must outlive the engine
    EngineDirs dirs;
    tools::BuiltinToolOptions builtin; // `images` is always cleared for the reviewer
};

struct ReviewConfig {
    // The model, the repository under review and the tool context; every other field has its
    // default, and the tool-loop thresholds are read from the environment now.
    ReviewConfig(std::string model, std::filesystem::path working_dir, ReviewToolContext tool_context);

    std::optional<ProgressSinks> progress_sinks; // adds the progress hook
    std::string model;                           // named in the reviewer prompt
    std::filesystem::path working_dir;           // the repository: git listing, tools, confinement
    ReviewToolContext tool_context;
    std::vector<std::filesystem::path> skill_roots; // skill tools only when not empty
    std::vector<std::string> reviewable_files;      // the confinement scope (relative paths)
    std::optional<std::string> system_prompt;       // replaces the reviewer prompt
    std::optional<std::string> extra_instructions;  // appended to the system prompt
    std::optional<std::string> progress_label;
    std::optional<std::uint32_t> round_budget; // round limit and budget reminders
    std::chrono::nanoseconds time_limit_a = std::chrono::seconds(120);
    std::chrono::nanoseconds time_limit_b = std::chrono::seconds(120);
    std::chrono::nanoseconds time_limit_c = std::chrono::seconds(300);
    std::optional<std::chrono::nanoseconds> overall_time_limit; // only without a caller's token
    std::optional<std::size_t> max_indexed_files;               // threshold of the code-graph gate
    std::optional<ToolLoopThresholds> tool_loop_thresholds;
    bool web_search_disabled = false;
    bool budget_log = false;
};

} // namespace nimbrell::review
