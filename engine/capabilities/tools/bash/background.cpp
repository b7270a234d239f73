/*
 * Implements the background-job tools over a JobTable shared with the polling and killing tools.
 * `bash_start` checks the job limit, runs the command through the configured runner, hands the
 * running command to a supervisor task in the tool's own task group and records the job under a
 * fresh id. The supervisor spawns a pump that copies output chunks into the job's capped buffer,
 * waits for the exit or a stop request, and writes the final state into JobShared. `bash_poll`
 * returns the bytes past its entry's read cursor and removes the entry once the job has ended and
 * nothing is still writing; `bash_kill` only cancels the job's stop token.
 */
#include "engine/capabilities/tools/bash/background.hpp"

#include <variant>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"
#include "engine/capabilities/tools/bash/job_args.hpp"
#include "engine/capabilities/tools/bash/output_clean.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::bash {

namespace {

namespace async = korvane::async;
using namespace std::chrono_literals;

// The grace after the exit for processes the command left holding its pipes.
constexpr auto pump_grace = 200ms;

// Builds a JSON Schema of an object with one required string property, for example
// {"type":"object","properties":{"command":{...}},"required":["command"]}.
korvane::json::Value one_key_schema(char const* key, char const* description) {
    using korvane::json::Value;
    Value properties = Value::object();
    properties[key] = Value{{"type", "string"}, {"description", description}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({key});
    return schema;
}

// A normal exit gives its code; death by a signal gives 128 plus the signal, so signal 9 reads as
// 137; with neither known the code is -1.
int exit_code_of(ExitState const& status) {
    if (status.code) return *status.code;
    if (status.signal != 0) return 128 + status.signal;
    return -1;
}

// The still-writing note is added whatever the state, so an exited job whose descendants hold its
// pipes shows both.
std::string status_line(JobShared& shared) {
    std::lock_guard guard(shared.status_lock);
    std::string line = shared.state == 0   ? "status: running"
                       : shared.state == 1 ? "status: exited (code " + std::to_string(shared.code) + ")"
                                           : "status: killed";
    if (shared.still_writing) {
        line += "; what it started is still running and writing here \u2014 keep polling, or stop it with bash_kill";
    }
    return line;
}

// Ends when `abort` wins the race (empty result) or the command yields no further chunk. Trimming
// from the front keeps the newest job_buffer_bytes, while `total` counts every byte so polls can
// tell how much was dropped: after 300000 bytes, `bytes` holds the last 262144 and `total` is
// 300000.
async::Task<void> pump(RunningCommand* command, std::shared_ptr<JobShared> shared, async::CancellationToken abort) {
    while (true) {
        auto next = command->next_chunk();
        auto chunk = co_await async::race(abort, std::move(next));
        if (!chunk || !*chunk) break;
        std::lock_guard guard(shared->output_lock);
        shared->bytes.append((*chunk)->bytes);
        shared->total += (*chunk)->bytes.size();
        if (shared->bytes.size() > job_buffer_bytes) shared->bytes.erase(0, shared->bytes.size() - job_buffer_bytes);
    }
}

async::Task<void> supervise(async::Runtime& runtime, std::unique_ptr<RunningCommand> command,
                            std::shared_ptr<JobShared> shared, async::CancellationToken stop) {
    async::Clock& clock = runtime.clock();
    // The pump gets its own token rather than `stop`, so a stop request does not cut off output;
    // the pump is aborted only after the grace below runs out.
    async::CancellationToken const abort_pump;
    auto pumping = runtime.spawn(pump(command.get(), shared, abort_pump));
    bool killed = false;
    // Gives the pump the grace to drain what remains, then aborts it and waits for it to end.
    auto finish_pump = [&]() -> async::Task<void> {
        auto joined = co_await async::with_timeout(clock, pump_grace, pumping.join());
        if (joined) co_return;
        abort_pump.cancel();
        (void)co_await pumping.join();
    };

    auto exit_wait = command->wait_exit();
    // If the stop request wins, the command is stopped and its exit is still awaited so a status
    // is recorded.
    auto first = co_await async::race(stop, std::move(exit_wait));
    ExitState status;
    if (first) {
        status = *first;
    } else {
        killed = true;
        command->stop();
        status = co_await command->wait_exit();
    }
    int const code = exit_code_of(status);

    // After the exit the pump normally ends within the grace as the pipes close; it keeps running
    // only when processes the command started still hold them.
    auto grace = co_await async::with_timeout(clock, pump_grace, pumping.join());
    if (!grace) {
        // A killed job's output is not waited for beyond the grace.
        if (killed) {
            abort_pump.cancel();
            (void)co_await pumping.join();
        } else {
            {
                // Publishes "exited" with `still_writing` early so polls can show the state and
                // keep reading while the pump goes on; poll does not remove an entry while
                // `still_writing` is set.
                std::lock_guard guard(shared->status_lock);
                shared->state = 1;
                shared->code = code;
                shared->still_writing = true;
            }
            // Waits for the lingering writers to let go or for a stop request; on a stop the
            // command is stopped and the pump gets one more grace before being aborted.
            auto drained = co_await async::race(stop, pumping.join());
            if (!drained) {
                killed = true;
                command->stop();
                auto last = finish_pump();
                co_await std::move(last);
            }
        }
    }
    // The recorded code is the command's own exit code even when a later stop marks the job
    // killed. `supervising` is cleared here, last, so bash_kill reports "already finished" only
    // once nothing is left to stop.
    std::lock_guard guard(shared->status_lock);
    shared->state = killed ? 2 : 1;
    shared->code = code;
    shared->still_writing = false;
    shared->supervising = false;
}

} // namespace

// A function-local static, so it is created on the first call and the same table is returned to
// every caller in the process.
std::shared_ptr<JobTable> const& JobTable::process() {
    // Built on first use, never at start-up: the limit and the ids belong to the process.
    static std::shared_ptr<JobTable> const table = std::make_shared<JobTable>();
    return table;
}

// The supervisors' group starts with a fresh token that nothing else holds, so only this tool's
// destructor cancels it.
BashStartTool::BashStartTool(async::Runtime& runtime, ShellToolSettings settings, std::shared_ptr<JobTable> table)
    : runtime_(&runtime), settings_(std::make_shared<ShellToolSettings const>(std::move(settings))),
      table_(std::move(table)), supervisors_(std::make_unique<async::TaskGroup>(runtime, async::CancellationToken{})) {}

BashStartTool::~BashStartTool() {
    // The jobs this tool started end with it: stopping the group's token is a stop request to each.
    supervisors_->cancel();
}

std::string BashStartTool::name() const {
    return "bash_start";
}

std::string BashStartTool::description() const {
    return "Start a shell command in the BACKGROUND and return a job id immediately (does not wait for it to "
           "finish). Use this instead of a large `timeout` for work that legitimately runs longer than the "
           "foreground `bash` limit (builds, servers, long test suites). Collect its output later with `bash_poll` "
           "(repeat until it reports it exited), and stop it early with `bash_kill`. Same shell, working directory, "
           "and environment as `bash`.";
}

korvane::json::Value BashStartTool::parameters() const {
    return one_key_schema("command", "The shell command to run in the background");
}

// Arguments that cannot be read always need approval; otherwise only commands classified as
// destructive do.
bool BashStartTool::requires_approval(std::string_view arguments) const {
    auto args = json_forms::read_start_args(arguments);
    return !args || classify_destructive_command(args->command).has_value();
}

// Unreadable arguments are shown verbatim for approval.
std::string BashStartTool::approval_text(std::string_view arguments) const {
    auto args = json_forms::read_start_args(arguments);
    if (!args) return std::string(arguments);
    return sensitive_command_text(settings_->guard, arguments, args->command);
}

async::Task<ToolResult> BashStartTool::execute(std::string arguments, ToolContext context) {
    // Local copies of the shared pointers keep the settings and the table alive across the
    // suspensions below.
    std::shared_ptr<ShellToolSettings const> const settings = settings_;
    std::shared_ptr<JobTable> const table = table_;
    auto args = json_forms::read_start_args(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments("bash_start", args.error().text(),
                                                  ". Expected {\"command\":\"<shell command>\"}.");
    }
    {
        std::lock_guard guard(table->lock);
        // The count includes finished jobs that no poll has collected yet.
        if (table->jobs.size() >= max_background_jobs) {
            co_return tool_support::error_result("bash_start: too many background jobs (limit " +
                                                 std::to_string(max_background_jobs) +
                                                 "); poll or kill existing ones before starting more.");
        }
    }
    RunRequest request;
    // An empty working folder leaves the runner's own default in place.
    if (!context.working_dir.empty()) request.working_dir = context.working_dir;
    RunOutcome outcome = co_await settings->runner->run(args->command, std::move(request));
    // A refusal's message is passed on as it stands; a start failure gets the tool's prefix.
    if (auto* refused = std::get_if<Refused>(&outcome)) co_return tool_support::error_result(refused->message);
    if (auto* failed = std::get_if<SpawnFailed>(&outcome)) {
        co_return tool_support::error_result("bash_start: " + failed->text);
    }
    auto shared = std::make_shared<JobShared>();
    // A child of the group's token: the destructor's cancel reaches every job this tool started,
    // while bash_kill can cancel just this one.
    async::CancellationToken const stop = supervisors_->token().child();
    // The supervisor takes ownership of the running command; the job only holds the shared state
    // and the token.
    supervisors_->spawn(
        supervise(*runtime_, std::move(std::get<std::unique_ptr<RunningCommand>>(outcome)), shared, stop));

    std::string id;
    {
        std::lock_guard guard(table->lock);
        // `next_id` only grows, so ids are never reused, also after an entry is removed.
        id = "bg-" + std::to_string(table->next_id++);
        table->jobs.emplace(id, JobEntry{args->command, shared, stop, settings->runner, 0});
    }
    co_return tool_support::ok_result("Started background job " + id +
                                      ". Collect output with bash_poll {\"job_id\":\"" + id +
                                      "\"} (repeat until it reports it exited); stop it with bash_kill "
                                      "{\"job_id\":\"" +
                                      id + "\"}.");
}

std::string BashPollTool::name() const {
    return "bash_poll";
}

std::string BashPollTool::description() const {
    return "Read output produced by a background `bash_start` job since your last poll, plus whether it is still "
           "running or has exited. Poll repeatedly until it reports it exited. When a poll has no new output and "
           "still reports running, avoid repeated waiting narration or a new status update for each check. Report "
           "meaningful new output, completion, failure, or a changed plan instead. Read-only.";
}

korvane::json::Value BashPollTool::parameters() const {
    return one_key_schema("job_id", "The job id returned by bash_start");
}

bool BashPollTool::is_read_only() const {
    return true;
}

bool BashPollTool::parallel_safe(std::string_view) const {
    return true;
}

async::Task<ToolResult> BashPollTool::execute(std::string arguments, ToolContext) {
    std::shared_ptr<JobTable> const table = table_;
    auto args = json_forms::read_job_args(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments("bash_poll", args.error().text(),
                                                  ". Expected {\"job_id\":\"<id>\"}.");
    }
    std::string fresh;
    bool dropped = false;
    std::shared_ptr<JobShared> shared;
    std::shared_ptr<ShellRunner> runner;
    {
        std::lock_guard guard(table->lock);
        auto found = table->jobs.find(args->job_id);
        if (found == table->jobs.end()) {
            co_return tool_support::error_result("bash_poll: no background job '" + args->job_id +
                                                 "' (already finished-and-collected, or never started)");
        }
        JobEntry& entry = found->second;
        shared = entry.shared;
        runner = entry.runner;
        {
            std::lock_guard output(shared->output_lock);
            std::uint64_t const total = shared->total;
            std::uint64_t const kept = shared->bytes.size();
            // With cursor c, total t and k bytes kept, the buffer holds bytes t-k to t. If c is
            // below t-k some unread output was trimmed, so the whole buffer is returned with a
            // note; otherwise the last t-c bytes are. For example t=300000, k=262144, c=290000
            // gives substr(252144), the final 10000 bytes.
            if (entry.read_cursor >= total) {
                // nothing new
            } else if (entry.read_cursor < total - kept) {
                fresh = shared->bytes;
                dropped = true;
            } else {
                fresh = shared->bytes.substr(static_cast<std::size_t>(kept - (total - entry.read_cursor)));
            }
            // The cursor moves to `total` even when output was dropped, so those bytes are never
            // reported.
            entry.read_cursor = total;
        }
        std::lock_guard status(shared->status_lock);
        // This poll collects a finished job: the entry goes, and the next poll or kill of this id
        // fails. The local `shared` and `runner` copies keep the state and decoder alive for the
        // rest of this call.
        if (shared->state != 0 && !shared->still_writing) table->jobs.erase(found);
    }
    std::string text;
    if (dropped) text = "[earlier output dropped \u2014 buffer is capped]\n";
    // Output is decoded by the job's runner, then cleaned; a newline is added so the status line
    // always starts a line of its own.
    text += clean_output(runner->decode(fresh));
    if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
    text += status_line(*shared);
    co_return tool_support::ok_result(std::move(text));
}

std::string BashKillTool::name() const {
    return "bash_kill";
}

std::string BashKillTool::description() const {
    return "Stop a background `bash_start` job and kill its whole process tree. Poll once more afterwards to "
           "collect any final output.";
}

korvane::json::Value BashKillTool::parameters() const {
    return one_key_schema("job_id", "The job id returned by bash_start");
}

async::Task<ToolResult> BashKillTool::execute(std::string arguments, ToolContext) {
    std::shared_ptr<JobTable> const table = table_;
    auto args = json_forms::read_job_args(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments("bash_kill", args.error().text(),
                                                  ". Expected {\"job_id\":\"<id>\"}.");
    }
    // The table lock is held for the rest of the call, so the entry cannot be collected by a poll
    // meanwhile.
    std::lock_guard guard(table->lock);
    auto found = table->jobs.find(args->job_id);
    if (found == table->jobs.end()) {
        co_return tool_support::error_result("bash_kill: no background job '" + args->job_id + "'");
    }
    JobEntry const& entry = found->second;
    bool supervising = false;
    {
        std::lock_guard status(entry.shared->status_lock);
        supervising = entry.shared->supervising;
    }
    // Cancelling the token is a request only: the supervisor stops the command, and the entry
    // stays for a later poll to collect.
    if (supervising) {
        entry.stop.cancel();
        co_return tool_support::ok_result("Signalled background job " + args->job_id + " (`" + entry.command +
                                          "`) to stop. Poll it once more to collect final output.");
    }
    // Drops the "status: " prefix, for example leaving "exited (code 4)".
    std::string const status = status_line(*entry.shared).substr(std::string_view("status: ").size());
    co_return tool_support::ok_result("Background job " + args->job_id + " (`" + entry.command +
                                      "`) had already finished (" + status +
                                      "); nothing was running to stop. Poll it once more to collect its output.");
}

} // namespace nimbrell::bash
