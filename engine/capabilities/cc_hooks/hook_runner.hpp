// Running one hook command: the command line goes to /bin/sh -c (the shell hook scripts written
// for other coding agents expect), the JSON payload arrives on its standard input, and what it
// prints is collected under the hook's time limit. A run never fails: a command that cannot start,
// outlives its limit (its whole process group is then killed) or cannot be read gives no output,
// and the event goes on as if the hook had said nothing.
//
// Output is kept up to a bound per stream; the rest is read and dropped so that the command never
// blocks on a full pipe. A stream cut at the bound keeps only its whole lines, so a decision line
// is never read from half a line. The dispatchers read the answer from the last non-blank line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/cc_hooks/hooks_file.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell::cc_hooks {

// The most bytes kept of each output stream of one run.
inline constexpr std::size_t kHookOutputLimit = std::size_t{1} << 20;

// What a run that ended in time printed, decoded to text, and its exit code (-1 when a signal
// ended it).
struct HookOutput {
    std::string stdout_text;
    int exit_code = -1;
    std::string stderr_text;
    bool operator==(HookOutput const&) const = default;
};

// The program and arguments that run `command`.
[[nodiscard]] std::vector<std::string> hook_command_line(std::string_view command);

// Runs `hook` with `payload` on its standard input. `project_dir` (when not empty) is exported as
// NIMBRELL_PROJECT_DIR and CLAUDE_PROJECT_DIR and is the working folder when it is a directory; a
// plugin hook also sees CLAUDE_PLUGIN_ROOT and NIMBRELL_PLUGIN_ROOT. The limit runs on the
// runtime's clock; cancelling `cancel` ends the run like the limit.
[[nodiscard]] korvane::async::Task<std::optional<HookOutput>>
run_hook_command(korvane::async::Runtime& runtime, ConfiguredHook const& hook, std::string project_dir,
                 std::string payload, korvane::async::CancellationToken cancel = {});

// Runs every hook at once and gives their outputs in list order once all have ended.
[[nodiscard]] korvane::async::Task<std::vector<std::optional<HookOutput>>>
run_hooks_together(korvane::async::Runtime& runtime, std::vector<ConfiguredHook const*> hooks, std::string project_dir,
                   std::string payload);

// The JSON value on the last non-blank line of `stdout_text`; none when that line is not JSON.
[[nodiscard]] std::optional<korvane::json::Value> last_json_line(std::string_view stdout_text);

// The hook's answer in `output`: the last JSON line read as a `Decision`; none when there is no
// JSON line or it is not a valid decision.
[[nodiscard]] std::optional<Decision> read_decision(HookOutput const& output);

// The refusal text of a run that exited with code 2 without a valid answer: stdout trimmed, else
// stderr trimmed; none when that is empty or shows that the command itself could not run ("command
// not found", a missing Python module and the like).
[[nodiscard]] std::optional<std::string> exit_two_block_text(std::string_view stdout_text,
                                                             std::string_view stderr_text);

// `text` without white space at either end.
[[nodiscard]] std::string_view trim_white(std::string_view text);

} // namespace nimbrell::cc_hooks
