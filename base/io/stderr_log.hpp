// Diagnostics on standard error as "[tag] text" lines, the tag naming the part that speaks
// ("[agent_start]", "[workspace]", "[mcp]"). Each line leaves in one write so that lines from
// several threads sharing the stream do not mix. Never pass file contents or secrets as the text.
#pragma once

#include <string_view>

namespace korvane::io {

// Writes "[<tag>] <text>\n" to standard error; a failure to write is ignored.
void log_tagged(std::string_view tag, std::string_view text) noexcept;

} // namespace korvane::io
