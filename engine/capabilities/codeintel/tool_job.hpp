// How the code-intelligence tools run their work: one job on the runtime's blocking pool, whose
// failure (a thrown exception) becomes the tool's own error text instead of a failed turn.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::codeintel {

// Runs `job` (which returns a ToolResult) on the blocking pool; an error result with
// `failure_text` when it throws.
template <class Job>
korvane::async::Task<ToolResult> run_tool_job(korvane::async::Runtime& runtime, Job job, std::string failure_text) {
    std::optional<ToolResult> result;
    try {
        result = co_await runtime.run_blocking(std::move(job));
    } catch (...) {
        result.reset();
    }
    if (!result) co_return tool_support::error_result(std::move(failure_text));
    co_return std::move(*result);
}

} // namespace nimbrell::codeintel
