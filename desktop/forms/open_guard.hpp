// Tests of the open guard: does a command segment open a local page (an HTML file, or an address
// of this machine) in a browser or viewer.
#pragma once

#include <string_view>

namespace korvane::open_guard {

// Whether the argument word is a local page: an "http://" or "https://" address whose host is
// "localhost", a ".localhost" name, a "127." address, "0.0.0.0" or "::1"; or any other text
// ("file://" ones included) that ends with ".html" or ".htm", trailing "/" and blanks ignored.
// Quotes and ASCII case do not matter.
[[nodiscard]] bool is_local_page_target(std::string_view word);

// Whether the segment opens a local page: a browser program, "open", "start", "wslview",
// "xdg-open", "cmd ... start ..." or "python -m webbrowser", with a local page among its
// arguments.
[[nodiscard]] bool opens_file_command(std::string_view segment);

} // namespace korvane::open_guard
