// The two JSON forms of user hooks: the hooks file ("hooks.json" in the engine home, ".hooks.json"
// in the project) that attaches shell commands to fixed points of a session, and the decision a
// hook command prints as the last non-blank line of its standard output.
//
// Both are read by the engine's record rules (base/json/reader.hpp): exact keys, unknown keys
// skipped, a key twice is an error, null only where a field is optional, and the array form by
// position. A hooks file is all or nothing: one bad entry makes the whole file malformed, and the
// runner then runs no hook from it. The event name stays text here; an unknown one is not an
// error of the form but a reason for the runner to skip that one entry.
//
// Reading a file gives `ConfiguredHook`s, the form every hook runs in (plugin hooks included), in
// the file's name order; problems come back as warnings beside them and never stop the session.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Reads the last line's text itself, which also catches a key written twice.
    [[nodiscard]] static std::expected<Decision, korvane::json::ReadError> from_json_text(std::string_view text);
};

// The name of an event in its CamelCase spelling ("PreToolUse"), as sent in "hook_event_name".
[[nodiscard]] std::string_view hook_event_name(HookEvent event);

// One hook as it runs, whatever file or plugin declared it.
struct ConfiguredHook {
    std::string command;
    std::optional<std::string> matcher; // as written; none applies to every subject
    // The folder of the plugin that declared the hook; none for the hooks files.
    std::optional<std::filesystem::path> plugin_root;
    std::uint64_t timeout_ms = 10000;
    HookEvent event = HookEvent::PreToolUse;

    bool operator==(ConfiguredHook const&) const = default;
};

// A problem met while reading hooks. Nothing stops on one: the hooks that could be read still run.
// The messages are fixed texts; `path` is the file's full path and `detail` the error's text or
// the event name.
struct HookWarning {
    std::string message;
    std::string path;
    std::string detail;

    bool operator==(HookWarning const&) const = default;
};

// Hooks read from files, with what was wrong in them.
struct LoadedHooks {
    std::vector<ConfiguredHook> hooks;
    std::vector<HookWarning> warnings;
};

// The hooks of one hooks file, in name order. A missing file gives none silently; an unreadable or
// malformed one gives none and a warning; an entry with an unknown event is skipped with a warning,
// a disabled entry silently. Never fails.
[[nodiscard]] LoadedHooks read_hooks_file(std::filesystem::path const& path);

// The hooks of "<user_dir>/hooks.json" followed by those of "<project_dir>/.hooks.json". Whether
// the project's may run is the caller's decision (see cc_hooks.hpp).
[[nodiscard]] LoadedHooks load_hooks_files(std::filesystem::path const& user_dir,
                                           std::filesystem::path const& project_dir);

// A plugin's hook declaration as a configured hook: none for an event outside the table; a time
// limit given in seconds (saturating), 10000 ms without one.
[[nodiscard]] std::optional<ConfiguredHook> read_hook_event(std::string_view event, std::optional<std::string> matcher,
                                                            std::string command,
                                                            std::optional<std::uint64_t> timeout_seconds,
                                                            std::optional<std::filesystem::path> plugin_root);

} // namespace nimbrell::cc_hooks
