/*
 * Runs one shell command per call through the shared runner and turns the outcome into a
 * ToolResult. execute parses the JSON arguments and clamps the time limit. It asks the runner to
 * spawn the command, then races the turn's cancel token against a limited wait. Cancellation or a
 * time-out stops the command; a finished run goes through compose_output, which joins cleaned
 * stdout, a "[stderr]" block and an exit or signal marker. Each policy method parses the arguments
 * again and consults the destructive-command analysis or the sensitive-path guard kept in the
 * shared settings.
 */
#include "engine/capabilities/tools/bash/bash_tool.hpp"

#include <variant>

#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/shell_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"
#include "engine/capabilities/tools/bash/output_clean.hpp"
#include "engine/capabilities/tools/bash_workspace_gate/workspace_gate.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::bash {

namespace {

// Used when the arguments carry no `timeout`; the upper bound is max_timeout_seconds from the
// header.
constexpr std::uint64_t default_timeout_seconds = 60;

// Empty text stays empty, so a marker with nothing before it stands alone, as in "[exit code 3]".
void end_line(std::string& text) {
    if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
}

} // namespace

// Replaces whatever runner `settings` already held with a DefaultShellRunner bound to `runtime`.
ShellToolSettings attach_default_shell(ShellToolSettings settings, korvane::async::Runtime& runtime) {
    settings.runner = std::make_shared<DefaultShellRunner>(runtime);
    return settings;
}

// stdout and stderr are decoded by the runner and cleaned separately. The stderr block is added
// only when it has non-blank text, so "echo a; echo '   ' >&2" yields just "a\n". The order is
// always stdout, then the stderr block, then the status marker.
std::string compose_output(ShellRunner const& runner, CompletedRun const& run) {
    std::string out = clean_output(runner.decode(run.out));
    std::string const err = clean_output(runner.decode(run.err));
    if (!korvane::text::trim(err).empty()) {
        end_line(out);
        out.append("[stderr]\n").append(err);
    }
    // A set non-zero code gives "[exit code N]", a zero code gives "(no output)" only when stdout
    // and stderr are both blank, and no code gives the signal marker. Example: "printf partial;
    // exit 2" leaves "partial" without a newline, end_line adds one, and the result is
    // "partial\n[exit code 2]".
    if (run.status.code && *run.status.code != 0) {
        end_line(out);
        out.append("[exit code ").append(std::to_string(*run.status.code)).append("]");
    } else if (run.status.code) {
        if (korvane::text::trim(out).empty()) out = "(no output)";
    } else {
        end_line(out);
        out.append("[process terminated by signal]");
    }
    return out;
}

// Settings are held through a shared pointer to const so execute can keep its own reference for
// the whole coroutine.
BashTool::BashTool(ShellToolSettings settings)
    : settings_(std::make_shared<ShellToolSettings const>(std::move(settings))) {}

std::string BashTool::name() const {
    return "bash";
}

// The runner's describe() text is spliced into the description; without a runner, a fixed phrase
// stands in its place.
std::string BashTool::description() const {
    return "Run a shell command in the working directory and return its combined stdout/stderr and exit code. "
           "Default timeout 60s (max 300). Destructive commands (recursive force delete, sudo, dd, history "
           "rewrites, \u2026) are flagged risky and may require approval.\n\n"
           "Prefer the dedicated tools over the shell for file work: read_file instead of cat/head/tail, grep "
           "instead of grep/rg, glob instead of find/fd, list_directory instead of ls, edit_file to modify and "
           "write_file to create. Never edit a file with a shell command (sed, awk, perl -i, redirection or tee); "
           "when edit_file cannot find the text, re-read the file or rewrite it with write_file instead of "
           "falling back to sed. Keep the shell for git, builds, package managers, running commands, and "
           "pipelines or aggregation (wc, sort, uniq, awk, git log).\n\n"
           "The shell is non-interactive: no REPLs, editors, pagers or full-screen programs (they block until "
           "the time limit); use non-interactive forms (a `python3 -c` one-liner or a script file, git with "
           "--no-pager, mysql with -e).\n\n"
           "Commands run with `bash -c` (" +
           (settings_->runner ? settings_->runner->describe() : std::string("bash on this machine")) +
           "): use bash syntax. `$(...)`, `&&`, `|`, quoting, heredocs and `printf` all work. For work that "
           "runs longer than the limit use `bash_start`.";
}

// Only "command" is required; "timeout" is an integer that execute clamps rather than rejects.
korvane::json::Value BashTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["command"] = Value{{"type", "string"}, {"description", "The shell command to run"}};
    properties["timeout"] = Value{{"type", "integer"}, {"description", "Max seconds to wait (default 60, max 300)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"command"});
    return schema;
}

// Arguments that do not parse always need approval. Otherwise approval is needed exactly when
// classify_destructive_command gives a reason: "rm -rf src" needs it, "ls -la" does not.
bool BashTool::requires_approval(std::string_view arguments) const {
    auto args = tool_args::parse<Args>(arguments);
    return !args || classify_destructive_command(args->command).has_value();
}

// Arguments that do not parse are never parallel-safe; otherwise is_read_only_command decides.
bool BashTool::parallel_safe(std::string_view arguments) const {
    auto args = tool_args::parse<Args>(arguments);
    return args && is_read_only_command(args->command);
}

// Unparsable arguments are shown verbatim; otherwise sensitive_command_text decides. "ls   -la"
// gives "", while "cat   .env  # read it" gives "cat .env".
std::string BashTool::approval_text(std::string_view arguments) const {
    auto args = tool_args::parse<Args>(arguments);
    if (!args) return std::string(arguments);
    return sensitive_command_text(settings_->guard, arguments, args->command);
}

// The raw argument text is checked for sensitive paths before parsing, so such a call gets no
// group even if it would not parse. Written paths are checked only when written_paths yields the
// Paths alternative; any other result, and unparsable arguments, fall through to "bash".
std::optional<std::string> BashTool::approval_group(std::string_view arguments) const {
    if (sensitive_path::mentions_sensitive_path(settings_->guard, arguments)) return std::nullopt;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) return "bash";
    bash_workspace_gate::WritePaths const written = bash_workspace_gate::written_paths(args->command);
    if (auto const* paths = std::get_if<bash_workspace_gate::Paths>(&written)) {
        for (std::string const& path : paths->paths) {
            if (sensitive_path::is_protected_write_path(settings_->guard, path, settings_->user_home)) {
                return std::nullopt;
            }
        }
    }
    return "bash";
}

// The shared_ptr copy keeps the settings and the runner owned by this coroutine frame across every
// suspension.
korvane::async::Task<ToolResult> BashTool::execute(std::string arguments, ToolContext context) {
    std::shared_ptr<ShellToolSettings const> const settings = settings_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments("bash", args.error().text(),
                                                  ". Expected {\"command\":\"<shell command>\"}.");
    }
    // Absent gives 60, zero gives 1, and anything else becomes min(value, 300). So 900 becomes
    // 300, 0 becomes 1, and 45 stays 45.
    std::uint64_t const limit = !args->timeout        ? default_timeout_seconds
                                : *args->timeout == 0 ? 1
                                                      : std::min(*args->timeout, max_timeout_seconds);
    std::string note;
    // The note appears only when the request differed from the limit used. with_note appends it to
    // every later result, errors included. Because it starts with two newlines, "ok\n" plus the
    // note reads "ok\n\n\n(note: ...".
    if (args->timeout && *args->timeout != limit) {
        note = "\n\n(note: `timeout` clamped to " + std::to_string(limit) + "s \u2014 this tool allows 1\u2013" +
               std::to_string(max_timeout_seconds) + "s; you requested " + std::to_string(*args->timeout) + "s.)";
    }
    auto with_note = [&](ToolResult result) {
        result.output += note;
        return result;
    };

    RunRequest request;
    // An empty working directory leaves the request's own default in place.
    if (!context.working_dir.empty()) request.working_dir = context.working_dir;
    RunOutcome outcome = co_await settings->runner->run(args->command, std::move(request));
    // Refused and SpawnFailed come back before any process runs, so there is nothing to stop.
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        co_return with_note(tool_support::error_result(std::move(refused->message)));
    }
    if (auto* failed = std::get_if<SpawnFailed>(&outcome)) {
        co_return with_note(tool_support::error_result("bash: " + failed->text));
    }
    // Having ruled out the other two alternatives, the outcome must hold a running command.
    std::unique_ptr<RunningCommand> command = std::move(std::get<std::unique_ptr<RunningCommand>>(outcome));

    auto wait = command->wait_limited(std::chrono::seconds(limit));
    // An empty result means the cancel token fired before the limited wait finished.
    auto raced = co_await korvane::async::race(context.cancel_token, std::move(wait));
    if (!raced) {
        // The command is stopped before returning; the tests show this ends its whole process
        // group.
        command->stop();
        co_return with_note(tool_support::error_result("bash: cancelled before completion."));
    }
    // When the limit is already the maximum, the text points only to bash_start. Otherwise it
    // first suggests a larger `timeout`; for example, a 1 s limit gives the "pass a larger
    // `timeout`" wording.
    if (std::holds_alternative<TimedOut>(*raced)) {
        command->stop();
        std::string text =
            limit == max_timeout_seconds
                ? "bash: timed out after " + std::to_string(limit) +
                      "s, which is this tool's maximum. A longer single command is not available \u2014 run it with "
                      "`bash_start` (it backgrounds the command and returns immediately), then collect output with "
                      "`bash_poll` and stop it with `bash_kill`."
                : "bash: timed out after " + std::to_string(limit) + "s \u2014 pass a larger `timeout` (up to " +
                      std::to_string(max_timeout_seconds) +
                      "s) if this command legitimately needs longer, or run it with `bash_start` to background it.";
        co_return with_note(tool_support::error_result(std::move(text)));
    }
    // A finished run is always an ok result, even with a non-zero exit or a signal; the failure
    // shows only in the composed text.
    co_return with_note(tool_support::ok_result(compose_output(*settings->runner, std::get<CompletedRun>(*raced))));
}

} // namespace nimbrell::bash
