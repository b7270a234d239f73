// python3 as an oracle: tests that compare our readers and writers with Python's json and tomllib
// run a short script on their cases and read back what it prints.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// Runs `python3 -c script` with `args` as sys.argv[1:] and PYTHONIOENCODING=utf-8; returns what it
// wrote to standard output (and standard error after it when `with_errors`). An empty text when
// python3 could not start.
[[nodiscard]] std::string run_python(std::string_view script, std::vector<std::string> const& args = {},
                                     bool with_errors = false);

// Writes `lines` to a temporary file, one a line, runs `script` with its path as sys.argv[1], and
// returns the lines it printed (a final line without a line feed is dropped).
[[nodiscard]] std::vector<std::string> python_lines(std::string_view script, std::span<std::string const> lines);

} // namespace korvane::testing
