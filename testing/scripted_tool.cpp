/*
 * Implements the scripted test tool and the call log it writes to. Each `execute` records a
 * `ScriptedCall` under the tool's lock and enters the `CallLog` through an RAII guard. It then
 * emits the configured chunks and may sleep on the tool's clock, racing the cancel token when
 * asked. Last, it stamps the end time and answers from `respond` or the fixed fields. The tool's
 * call list and the log have separate mutexes, so a log shared by several tools is locked on its
 * own.
 */
#include "testing/scripted_tool.hpp"

#include <utility>

#include "base/async/race.hpp"

namespace korvane::testing {

void CallLog::enter(std::string const& call_id) {
    std::lock_guard guard(lock_);
    events_.push_back("start " + call_id);
    started_.push_back(call_id);
    // The count goes up before the peak is taken. For example, with two calls running a third
    // makes `in_flight_` 3 and the peak max(2, 3) = 3, which stays 3 after later leaves.
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
}

void CallLog::leave(std::string const& call_id) {
    std::lock_guard guard(lock_);
    events_.push_back("end " + call_id);
    // Only the current count drops; `started_` and the peak keep what they had.
    --in_flight_;
}

std::vector<std::string> CallLog::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

std::vector<std::string> CallLog::started() const {
    std::lock_guard guard(lock_);
    return started_;
}

std::size_t CallLog::in_flight() const {
    std::lock_guard guard(lock_);
    return in_flight_;
}

std::size_t CallLog::max_in_flight() const {
    std::lock_guard guard(lock_);
    return max_in_flight_;
}

namespace {

// Leaves the log however the call ends: answered, failed, or abandoned by the batch mid-sleep.
class InFlight {
public:
    // Entering in the constructor puts the "start" event before any chunk the call emits.
    InFlight(std::shared_ptr<CallLog> log, std::string call_id) : log_(std::move(log)), call_id_(std::move(call_id)) {
        log_->enter(call_id_);
    }
    InFlight(InFlight const&) = delete;
    InFlight& operator=(InFlight const&) = delete;
    ~InFlight() { log_->leave(call_id_); }

private:
    std::shared_ptr<CallLog> log_;
    std::string call_id_;
};

} // namespace

ScriptedTool::ScriptedTool(ScriptedToolOptions options) : options_(std::move(options)) {
    // A default log means `log()` and `execute` always have a log to use.
    if (!options_.log) options_.log = std::make_shared<CallLog>();
}

std::string ScriptedTool::name() const {
    return options_.name;
}

std::string ScriptedTool::description() const {
    return options_.description;
}

korvane::json::Value ScriptedTool::parameters() const {
    return korvane::json::Value{{"type", "object"}, {"properties", korvane::json::Value::object()}};
}

bool ScriptedTool::requires_approval(std::string_view) const {
    return options_.requires_approval;
}

bool ScriptedTool::parallel_safe(std::string_view arguments) const {
    // When set, the per-call function decides and the plain flag is ignored.
    return options_.parallel_safe_for ? options_.parallel_safe_for(arguments) : options_.parallel_safe;
}

std::optional<nimbrell::ToolPolicyStop> ScriptedTool::policy_stop(nimbrell::ToolResult const&) const {
    return options_.policy_stop;
}

korvane::async::Task<nimbrell::ToolResult> ScriptedTool::execute(std::string arguments, nimbrell::ToolContext context) {
    // A call without an id is recorded, and logged as "start ", under an empty id.
    std::string const call_id = context.call_id ? *context.call_id : std::string();
    std::size_t index = 0;
    {
        std::lock_guard guard(lock_);
        // `calls_` only grows, so this position still names this call when `record_end` runs
        // later, even after other calls have appended.
        index = calls_.size();
        calls_.push_back(ScriptedCall{call_id, arguments, context.working_dir, now(), std::nullopt});
    }
    InFlight in_flight(options_.log, call_id);

    // Chunks go out before any delay, so even a call that is later cancelled has emitted them.
    for (auto const& chunk : options_.chunks) context.emit_output(chunk);

    // A delay without a clock is skipped and the tool answers at once.
    if (options_.delay.count() > 0 && options_.clock) {
        if (options_.watches_cancel) {
            auto slept = co_await korvane::async::race(context.cancel_token, options_.clock->sleep_for(options_.delay));
            // A false race result is taken as the token having fired before the sleep ended.
            if (!slept) {
                record_end(index);
                // The cancelled answer is an error with `cancelled_output` and no images; the call
                // still gets its end time.
                co_return nimbrell::ToolResult{{}, options_.cancelled_output, {}, true};
            }
        } else {
            co_await options_.clock->sleep_for(options_.delay);
        }
    }

    // The end is stamped before `respond` runs, so the recorded span does not include it.
    record_end(index);
    // The id is left empty on purpose: the batch must put the call's own id in, whatever a tool says.
    if (options_.respond) co_return options_.respond(arguments);
    co_return nimbrell::ToolResult{{}, options_.output, options_.images, options_.is_error};
}

korvane::async::Clock::time_point ScriptedTool::now() const {
    return options_.clock ? options_.clock->now() : std::chrono::steady_clock::now();
}

void ScriptedTool::record_end(std::size_t index) {
    auto const at = now();
    std::lock_guard guard(lock_);
    calls_[index].ended = at;
}

std::vector<ScriptedCall> ScriptedTool::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::size_t ScriptedTool::executions() const {
    std::lock_guard guard(lock_);
    // Counts executions that have started, including those still running.
    return calls_.size();
}

std::shared_ptr<ScriptedTool> scripted_tool(ScriptedToolOptions options) {
    return std::make_shared<ScriptedTool>(std::move(options));
}

} // namespace korvane::testing
