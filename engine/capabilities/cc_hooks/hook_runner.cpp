/*
 * Spawns a hook's command line under /bin/sh -c with a JSON payload piped to its standard input,
 * and turns what it printed into text and an exit code. run_hook_command fills the spawn and run
 * options (environment, working folder, per-stream output bound, time limit, cancellation) and
 * hands them to the process runner. A run that fails to start, times out or is cancelled yields no
 * output. run_hooks_together fans several such runs out in a task group, each writing its own slot
 * of a shared results vector. The parsing helpers read the answer from the last non-blank line of
 * stdout, or the refusal text of an exit code of 2.
 */
#include "engine/capabilities/cc_hooks/hook_runner.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "engine/capabilities/tools/bash/console_text.hpp"

namespace nimbrell::cc_hooks {

namespace async = korvane::async;
namespace process = korvane::process;
namespace json = korvane::json;

namespace {

// Keeps only the whole lines of a stream cut at the bound.
void drop_partial_line(std::string& bytes, bool truncated) {
    // A stream that was not cut is kept as is, including a last line with no line feed.
    if (!truncated) return;
    std::size_t const newline = bytes.rfind('\n');
    // Example: "ab\ncd" cut at the bound becomes "ab\n"; a cut stream with no line feed at all
    // becomes empty, so no partial answer survives.
    bytes.resize(newline == std::string::npos ? 0 : newline + 1);
}

} // namespace

std::string_view trim_white(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    std::size_t const first = text.find_first_not_of(blanks);
    // Empty or all-blank text gives an empty view.
    if (first == std::string_view::npos) return {};
    // The length spans first to last non-blank character inclusive: for "  ab \n" first is 2 and
    // last is 3, giving "ab".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> hook_command_line(std::string_view command) {
    return {"/bin/sh", "-c", std::string(command)};
}

async::Task<std::optional<HookOutput>> run_hook_command(async::Runtime& runtime, ConfiguredHook const& hook,
                                                        std::string project_dir, std::string payload,
                                                        async::CancellationToken cancel) {
    process::SpawnOptions options;
    options.argv = hook_command_line(hook.command);
    // An empty project dir exports nothing and leaves the working folder unchanged.
    if (!project_dir.empty()) {
        options.env.push_back({"NIMBRELL_PROJECT_DIR", project_dir});
        options.env.push_back({"CLAUDE_PROJECT_DIR", project_dir});
        // The error_code overload makes a missing or unreadable path test false instead of
        // throwing; the variables are exported either way.
        std::error_code ec;
        if (std::filesystem::is_directory(project_dir, ec)) options.cwd = project_dir;
    }
    if (hook.plugin_root) {
        options.env.push_back({"CLAUDE_PLUGIN_ROOT", hook.plugin_root->string()});
        options.env.push_back({"NIMBRELL_PLUGIN_ROOT", hook.plugin_root->string()});
    }
    // A pipe is needed so that stdin_data can be written to the command.
    options.stdin_mode = process::Stdio::Pipe;

    process::RunOptions run_options;
    run_options.stdin_data = std::move(payload);
    run_options.max_output = kHookOutputLimit;
    // A zero limit means "none" to the process runner; a hook's zero limit is already due, so the
    // command is started and abandoned at once.
    run_options.timeout = hook.timeout_ms == 0
                              ? async::Clock::duration(1)
                              : std::chrono::duration_cast<async::Clock::duration>(std::chrono::milliseconds(
                                    std::min<std::uint64_t>(hook.timeout_ms, std::uint64_t{1} << 40)));
    // What a hook started in the background and left running when it exited is its own business
    // (a notifier, a log shipper); only a run past its limit has its whole group killed.
    run_options.kill_group_on_exit = false;
    // Cancelling this token ends the run, and the check below turns that into no output, the same
    // as a timeout.
    run_options.cancel = std::move(cancel);

    auto ran = co_await process::run(runtime.clock(), std::move(options), std::move(run_options));
    // Start failure, timeout and cancellation all give nullopt, which callers treat as a hook that
    // said nothing.
    if (!ran || ran->timed_out || ran->cancelled) co_return std::nullopt;
    drop_partial_line(ran->out, ran->out_truncated);
    drop_partial_line(ran->err, ran->err_truncated);
    HookOutput output;
    output.stdout_text = process_output::decode_console_text(ran->out);
    // A run ended by a signal reports -1, so it never shows an exit code such as 2 that is read as
    // a refusal.
    output.exit_code = ran->status.signal != 0 ? -1 : ran->status.code;
    output.stderr_text = process_output::decode_console_text(ran->err);
    co_return output;
}

async::Task<std::vector<std::optional<HookOutput>>> run_hooks_together(async::Runtime& runtime,
                                                                       std::vector<ConfiguredHook const*> hooks,
                                                                       std::string project_dir, std::string payload) {
    // Shared so each spawned task can fill its own slot; pre-sized so slot i always belongs to
    // hooks[i]. An empty list spawns nothing and gives an empty vector.
    auto results = std::make_shared<std::vector<std::optional<HookOutput>>>(hooks.size());
    // A single hook runs inline with a default cancellation token, skipping the task group.
    if (hooks.size() == 1) {
        (*results)[0] = co_await run_hook_command(runtime, *hooks[0], std::move(project_dir), std::move(payload));
        co_return std::move(*results);
    }
    async::TaskGroup group(runtime, async::CancellationToken{});
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        // The runs stop with the group: dropping the wait (a cancelled turn) leaves no hook running.
        auto one = [](async::Runtime& rt, ConfiguredHook hook, std::string dir, std::string input,
                      async::CancellationToken stop, std::shared_ptr<std::vector<std::optional<HookOutput>>> into,
                      std::size_t at) -> async::Task<void> {
            (*into)[at] = co_await run_hook_command(rt, hook, std::move(dir), std::move(input), std::move(stop));
        };
        // The lambda captures nothing, so the hook, folder, payload and slot index are copied into
        // each coroutine's own parameters and outlive the lambda object that dies after this call.
        group.spawn(one(runtime, *hooks[i], project_dir, payload, group.token(), results, i));
    }
    // Waits for every run; results stay in list order whatever order the runs finish in.
    co_await group.join_all();
    co_return std::move(*results);
}

namespace {

// The last line of `text` that is not blank, trimmed; empty when there is none. Lines end at "\n"
// (a "\r" before it goes with the trimming).
std::string_view last_non_blank_line(std::string_view text) {
    while (!text.empty()) {
        std::size_t const newline = text.rfind('\n');
        std::string_view const line = trim_white(newline == std::string_view::npos ? text : text.substr(newline + 1));
        if (!line.empty()) return line;
        // Drops the line just examined with its line feed. Example: "a\nb\n\n" checks "" then ""
        // then "b", and returns "b".
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(0, newline);
    }
    return {};
}

} // namespace

std::optional<json::Value> last_json_line(std::string_view stdout_text) {
    std::string_view const line = last_non_blank_line(stdout_text);
    if (line.empty()) return std::nullopt;
    // Parsed without throwing; a line that is not JSON comes back discarded.
    json::Value value = json::Value::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Decision> read_decision(HookOutput const& output) {
    // Only the last non-blank line counts, so an answer followed by a log line gives none.
    std::string_view const line = last_non_blank_line(output.stdout_text);
    if (line.empty()) return std::nullopt;
    auto decision = Decision::from_json_text(line);
    if (!decision) return std::nullopt;
    return std::move(*decision);
}

std::optional<std::string> exit_two_block_text(std::string_view stdout_text, std::string_view stderr_text) {
    // Stdout is preferred; stderr is used only when stdout is blank after trimming.
    std::string_view text = trim_white(stdout_text);
    if (text.empty()) text = trim_white(stderr_text);
    if (text.empty()) return std::nullopt;
    // Phrases from shells and Python meaning the command itself failed to start; an exit code of 2
    // is then not taken as a refusal.
    static constexpr std::array<std::string_view, 6> could_not_run{"can't open file", "command not found",
                                                                   "cannot execute",  "ModuleNotFoundError",
                                                                   "No module named", "ImportError"};
    // A match anywhere in the chosen text counts, so a refusal message that merely contains one of
    // these phrases also gives none.
    for (std::string_view sign : could_not_run)
        if (text.find(sign) != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

} // namespace nimbrell::cc_hooks
