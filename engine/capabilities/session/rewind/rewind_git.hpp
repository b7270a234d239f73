// How the rewind store runs git. Store runs name the private store and the work tree first and run
// in the work tree; none of the user's git configuration (system and global files, hooks,
// fsmonitor, filters and diff drivers they define) and no inherited repository variables reach
// them, and pathspecs are literal, so a file named "*" means that file. Probes of the project's own
// repository run there as the user's git would, and report only success.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/child_process.hpp"
#include "engine/capabilities/session/rewind/rewind_error.hpp"

namespace nimbrell::rewind {

class RewindStore;

// A finished git run.
struct GitOutput {
    std::string out;
    std::string err;
    korvane::process::ExitStatus status;
};

// Runs a store command and checks it (`Git` with `kGitCommandOp` on a non-zero exit).
[[nodiscard]] std::expected<GitOutput, RewindError> run_git(RewindStore const& store, std::vector<std::string> args);
// As `run_git`, with `payload` on git's standard input.
[[nodiscard]] std::expected<GitOutput, RewindError>
run_git_with_input(RewindStore const& store, std::vector<std::string> args, std::string payload);
// A store command with `GIT_INDEX_FILE` set, unchecked: start failures are `Io` on the work tree.
[[nodiscard]] std::expected<GitOutput, RewindError>
run_git_with_index(RewindStore const& store, std::vector<std::string> args, std::filesystem::path const& index);
// `output` when git exited 0, else `Git` with `operation` and git's trimmed standard error.
[[nodiscard]] std::expected<GitOutput, RewindError> check_git_output(GitOutput output, std::string_view operation);

// "git -C <dir> <args>" with the user's configuration; the run only when it started and exited 0.
[[nodiscard]] std::optional<GitOutput> run_git_in(std::filesystem::path const& dir, std::vector<std::string> args);
// The same run, unchecked; a start failure is the process error text.
[[nodiscard]] std::expected<GitOutput, std::string> run_workspace_git(std::filesystem::path const& dir,
                                                                      std::vector<std::string> args);
// "git init --bare --quiet <dir>" in isolation from the user's configuration, unchecked.
[[nodiscard]] std::expected<GitOutput, std::string> run_git_init(std::filesystem::path const& dir);

// The NUL-terminated list of `paths` that "update-index -z --stdin" reads.
[[nodiscard]] std::string nul_path_list(std::vector<std::string> const& paths);

} // namespace nimbrell::rewind
