// Git runs inside the repository under review. The repository is foreign input: its configuration
// may name programs (an fsmonitor hook, clean/smudge/process filters, hooks, external diff and
// text conversion drivers) that git would start on our behalf. Every run made here turns those off,
// so reading a repository never runs code that came with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/child_process.hpp"

namespace nimbrell::review_git {

// The spawn options of `git <args>` in `repo` with the repository's programs turned off:
// `-c core.fsmonitor=false`, hooks looked up under /dev/null (where none can be), and the commands of every filter
// driver named in `filter_drivers` emptied (and made optional).
[[nodiscard]] korvane::process::SpawnOptions command(std::filesystem::path const& repo,
                                                     std::vector<std::string> const& args,
                                                     std::vector<std::string> const& filter_drivers = {});

// The filter driver names the repository's configuration defines ("filter.<name>.*"), found
// without starting any of them.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> filter_drivers(std::filesystem::path const& repo);

// Runs `git <args>` in `repo` with every program of the repository turned off (filters included)
// and returns the result; fails only when git cannot be started.
[[nodiscard]] std::expected<korvane::process::RunResult, std::string> run(std::filesystem::path const& repo,
                                                                          std::vector<std::string> const& args);

// `git diff` of the repository with its programs, external diff drivers and text conversion off,
// without colour and with the "a/" and "b/" prefixes whatever the configuration says; `args`
// follow those options. Fails with git's error text on a non-zero exit.
[[nodiscard]] std::expected<std::string, std::string> diff(std::filesystem::path const& repo,
                                                           std::vector<std::string> const& args);

} // namespace nimbrell::review_git
