// A shell command line cut into command segments, for the guards that look at each command the
// agent wants to run. The cut is textual: at line feeds and ";", then "&&", then "||", then "|",
// with no regard for quotes or escapes, so a separator inside a quoted string cuts as well (a
// guard then sees more segments, never fewer). A single "&" does not cut.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace korvane::command_segments {

// The segments in text order, untrimmed, empty ones kept.
[[nodiscard]] std::vector<std::string_view> segments(std::string_view command);

// The segments without leading and trailing Unicode white space, empty ones left out.
[[nodiscard]] std::vector<std::string_view> trimmed(std::string_view command);

// Whether some segment (untrimmed) passes `test`; stops at the first that does.
[[nodiscard]] bool any(std::string_view command, std::function<bool(std::string_view)> const& test);

// The number of segments that are not empty after trimming.
[[nodiscard]] std::size_t count(std::string_view command);

} // namespace korvane::command_segments
