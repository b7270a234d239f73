// Scripted tools for the kernel's tests: tools whose every answer is fixed by the test, and which
// record what happened to them, and when each call started and ended. A tool can answer at once or after a delay on a
// test clock (a `ManualClock`, so tests move time by hand), fail, stop early when the turn is cancelled, declare itself
// parallel-safe or not (per call, from its arguments), stream output chunks, ask for a policy stop and return images. A
// `CallLog`, shareable between tools, records the order in which calls started and ended and how many ran at once, so
// tests can check the batch's parallel limit and exclusion rule across different tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::testing {

// What tools sharing this log did, in the order it happened; safe to use from any thread.
class CallLog {
public:
    // A call started running ("start <call id>" in the events).
    void enter(std::string const& call_id);
    // A call finished or was abandoned ("end <call id>").
    void leave(std::string const& call_id);

    // Every "start <id>" and "end <id>" so far, in order.
    [[nodiscard]] std::vector<std::string> events() const;
    // The ids of the calls that started, in order.
    [[nodiscard]] std::vector<std::string> started() const;
    // Calls running right now.
    [[nodiscard]] std::size_t in_flight() const;
    // The most calls that ever ran at once.
    [[nodiscard]] std::size_t max_in_flight() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<std::string> started_;
    std::size_t in_flight_ = 0;
    std::size_t max_in_flight_ = 0;
};

// How a scripted tool behaves; every field has a plain default (an instant tool answering "ok").
struct ScriptedToolOptions {
    std::string name = "scripted";
    std::string description = "A scripted test tool.";
    std::string output = "ok"; // the result's output when `respond` is not set
    bool is_error = false;     // a failing tool
    std::vector<nimbrell::ImageContent> images;
    // Answers from the arguments instead of `output`/`is_error`/`images`.
    std::function<nimbrell::ToolResult(std::string_view arguments)> respond;
    std::vector<std::string> chunks;              // emitted through the context before answering
    std::shared_ptr<korvane::async::Clock> clock; // the clock `delay` runs on; required for a delay
    std::chrono::milliseconds delay{0};           // a slow tool sleeps this long before answering
    // A cancellable tool watches the call's token while it sleeps and answers `cancelled_output`
    // (an error) as soon as it fires; any other slow tool sleeps on regardless.
    bool watches_cancel = false;
    std::string cancelled_output = "scripted tool stopped: cancelled";
    bool parallel_safe = false;                                        // the answer for every call
    std::function<bool(std::string_view arguments)> parallel_safe_for; // overrides `parallel_safe`
    bool requires_approval = false;
    std::optional<nimbrell::ToolPolicyStop> policy_stop; // asked after every executed call
    std::shared_ptr<CallLog> log;                        // null: the tool makes its own
};

// One execution as the tool saw it. Times are read on the tool's clock (the steady clock when it
// has none).
struct ScriptedCall {
    std::string call_id;
    std::string arguments;
    std::filesystem::path working_dir;
    korvane::async::Clock::time_point started{};
    std::optional<korvane::async::Clock::time_point> ended; // none while running or once abandoned
};

// A tool that does what its options say and records every execution.
class ScriptedTool final : public nimbrell::Tool {
public:
    explicit ScriptedTool(ScriptedToolOptions options = {});

    std::string name() const override;
    std::string description() const override;
    korvane::json::Value parameters() const override;
    bool requires_approval(std::string_view arguments) const override;
    bool parallel_safe(std::string_view arguments) const override;
    std::optional<nimbrell::ToolPolicyStop> policy_stop(nimbrell::ToolResult const& result) const override;
    korvane::async::Task<nimbrell::ToolResult> execute(std::string arguments, nimbrell::ToolContext context) override;

    // The executions so far, in the order they started.
    [[nodiscard]] std::vector<ScriptedCall> calls() const;
    // How many executions started.
    [[nodiscard]] std::size_t executions() const;
    // The log this tool writes to (shared or its own).
    [[nodiscard]] std::shared_ptr<CallLog> const& log() const { return options_.log; }

private:
    [[nodiscard]] korvane::async::Clock::time_point now() const;
    void record_end(std::size_t index);

    ScriptedToolOptions options_;
    mutable std::mutex lock_;
    std::vector<ScriptedCall> calls_;
};

// A shared scripted tool, ready to register.
[[nodiscard]] std::shared_ptr<ScriptedTool> scripted_tool(ScriptedToolOptions options = {});

} // namespace korvane::testing
