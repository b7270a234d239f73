// What the kernel does with a tool's output text: the cap every result is cut to before it enters
// the conversation, and the one-line summary compaction keeps of a result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/kernel/events.hpp"

namespace nimbrell::engine {

// Shortens `result.output` to about `cap` bytes: half from the head, half from the tail, with a
// marker naming the elided bytes between them; cuts fall on character boundaries. 0: no cap.
void cap_tool_output(ToolResult& result, std::uint64_t cap);

// "[<tool> ok: <lines> lines, first: <first line>]" (or "FAILED"), describing one result in a line.
[[nodiscard]] std::string summarize_tool_output(std::string_view tool, std::string_view output, bool success);

} // namespace nimbrell::engine
