// The two JSON forms of user hooks: the hooks file ("hooks.json" in the engine home, ".hooks.json"
// in the project) that attaches shell commands to fixed points of a session, and the decision a
// hook command prints as the last non-blank line of its standard output.
//
// Both are read by the engine's record rules (base/json/reader.hpp): exact keys, unknown keys
// skipped, a key twice is an error, null only where a field is optional, and the array form by
// position. A hooks file is all or nothing: one bad entry makes the whole file malformed, and the
// runner then runs no hook from it. The event name stays text here; an unknown one is not an
// error of the form but a reason for the runner to skip that one entry.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::cc_hooks {

// The points of a session a hook can attach to, in their fixed order.
enum class HookEvent : std::uint8_t {
    PreToolUse,
    PostToolUse,
    PostToolUseFailure,
    SessionStart,
    SessionEnd,
    UserPromptSubmit,
    Stop,
    StopFailure,
};

// The event an "event" text names: its CamelCase or its snake_case spelling, compared exactly
// ("Stop" and "stop" are the same event, "STOP" is none).
[[nodiscard]] std::optional<HookEvent> parse_hook_event(std::string_view name);

// One declared hook.
struct HookEntry {
    // The hook point as written; see `parse_hook_event`.
    std::string event;
    // Which subjects (tool names) the hook applies to; none applies to all.
    std::optional<std::string> matcher;
    // The command line handed to the system shell.
    std::string command;
    // Time limit for the command, in milliseconds.
    std::uint64_t timeout_ms = 10000;
    // A disabled entry is skipped before its event is looked at.
    bool disabled = false;

    bool operator==(HookEntry const&) const = default;
};

// The top level of a hooks file.
struct HooksFile {
    // Hook name to entry, in byte-wise name order: entries run in name order, and a name given
    // twice keeps its last entry.
    std::map<std::string, HookEntry> hooks;

    // Reads the file's text (comments already stripped); the error is the reader's, positioned.
    [[nodiscard]] static std::expected<HooksFile, korvane::json::ReadError> from_json_text(std::string_view text);
};

// The hook-point specific part of a decision.
struct HookSpecific {
    std::optional<std::string> permission_decision;        // "permissionDecision"
    std::optional<std::string> permission_decision_reason; // "permissionDecisionReason"
    std::optional<korvane::json::Value> updated_input;     // "updatedInput"; null counts as absent
    std::optional<std::string> updated_tool_output;        // "updatedToolOutput"
    std::optional<std::string> additional_context;         // "additionalContext"

    bool operator==(HookSpecific const&) const = default;

    // Reads the value of "hookSpecificOutput".
    [[nodiscard]] static std::expected<HookSpecific, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);
};

// What a hook command prints to steer the engine. Every member is optional; which ones carry
// meaning depends on the hook point, and the runner compares their values exactly.
struct Decision {
    std::optional<std::string> action;                // "action"
    std::optional<std::string> decision;              // "decision"
    std::optional<std::string> reason;                // "reason"
    std::optional<korvane::json::Value> args;         // "args"; null counts as absent
    std::optional<HookSpecific> hook_specific_output; // "hookSpecificOutput"

    bool operator==(Decision const&) const = default;

    // Reads the parsed last line of a command's output; a failure means the output carries no
    // decision.
    [[nodiscard]] static std::expected<Decision, korvane::json::ReadError>
    from_json_value(korvane::json::Value const& value);
};

} // namespace nimbrell::cc_hooks
