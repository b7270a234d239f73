// JSON with comments, for the configuration files people write by hand (hook and MCP server
// files). Comments are blanked out rather than removed: every comment byte becomes a space (line
// feeds stay), so the text keeps its length and layout and the strict JSON reader that runs next
// reports errors at the line, column and offset the user sees in the file. Nothing is parsed
// here beyond double-quoted strings, whose contents are never touched.
#pragma once

#include <string>
#include <string_view>

namespace nimbrell::jsonc {

// `text` with every `// line` and `/* block */` comment outside strings turned into spaces, line
// feeds kept; exactly as long as `text`. An unclosed block comment blanks the rest of the text.
// Input that is not valid UTF-8 and would stay so comes back unchanged.
[[nodiscard]] std::string strip_comments(std::string_view text);

} // namespace nimbrell::jsonc
