// Finding programs: the PATH lookup (a file counts when it is a regular file this process may
// execute), the POSIX shell the shell tool runs commands with, and the executable extensions a
// PATHEXT value lists (empty here unless the variable is set). The shell and the extensions are
// looked up once per process, on first use, and kept: installing a program later takes a restart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::bash {

// Whether `path` is a regular file (links followed) that this process may execute.
[[nodiscard]] bool is_executable_file(std::filesystem::path const& path);

// The first folder of `path_value` (":"-separated; empty entries skipped) holding an executable
// file `name`; a name with a "/" is not looked up. None when not found.
[[nodiscard]] std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);

// `find_in_path` over this process's PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_in_process_path(std::string_view name);

// The shell of the shell tool from `path_value` and the fixed candidates "/bin/bash" and
// "/usr/bin/bash", in that order; none when no bash can be run.
[[nodiscard]] std::optional<std::filesystem::path> find_bash(std::string_view path_value);

// `find_bash` over this process's PATH, computed once per process.
[[nodiscard]] std::optional<std::filesystem::path> const& discover_git_bash();

} // namespace nimbrell::bash

namespace nimbrell::tools {

// The parts of a PATHEXT value that are not empty and begin with ".", in order, as written.
[[nodiscard]] std::vector<std::string> parse_pathext(std::string_view value);

// `parse_pathext` of this process's PATHEXT (empty when unset or not UTF-8), computed once.
[[nodiscard]] std::vector<std::string> const& pathext_extensions();

} // namespace nimbrell::tools
