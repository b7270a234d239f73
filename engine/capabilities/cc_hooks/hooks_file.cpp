/*
 * Reads hooks files and hook decisions through per-struct record descriptions, which the JSON
 * reader finds by argument-dependent lookup, and turns a file's entries into the ConfiguredHook
 * form. read_hooks_file reads the whole file, strips comments, reads it as one HooksFile, and then
 * walks the map in name order. On that walk it drops disabled entries and sets aside entries whose
 * event is unknown, warning about each one. load_hooks_files appends the project file's result to
 * the user file's. The spellings table serves both parse_hook_event and hook_event_name, so its
 * rows must stay in the enum's order.
 */
#include "engine/capabilities/cc_hooks/hooks_file.hpp"

#include "base/json/depth_limit.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include "engine/capabilities/jsonc/jsonc.hpp"

#include "base/io/atomic_file.hpp"

#include <array>
#include <limits>
#include <utility>

namespace nimbrell::cc_hooks {

namespace json = korvane::json;

// The descriptions live here, not in the header: only this file reads the records. They are found
// by argument-dependent lookup, so they sit in the records' own namespace, with internal linkage.

static json::Record<HookEntry> const& json_record(std::type_identity<HookEntry>) {
    // Built once, on first call, as a function-local static. The field order here also fixes the
    // positions for the array form (five elements) and decides which missing field is reported
    // first: "event" before "command".
    static json::Record<HookEntry> const record{
        "HookEntry",
        {
            json::field("event", &HookEntry::event),
            json::field("matcher", &HookEntry::matcher),
            json::field("command", &HookEntry::command),
            // Defaulted but not optional: null, like a negative number or a text, is malformed.
            json::field("timeout_ms", &HookEntry::timeout_ms).or_default(),
            json::field("disabled", &HookEntry::disabled).or_default(),
        }};
    return record;
}

// The single field also makes an empty array a valid, empty file.
static json::Record<HooksFile> const& json_record(std::type_identity<HooksFile>) {
    // An absent "hooks" is an empty map; a null one is an error (the map has no null form).
    static json::Record<HooksFile> const record{"HooksFile", {json::field("hooks", &HooksFile::hooks).or_default()}};
    return record;
}

// No field is defaulted, so each one may be absent or null; other keys, such as "hookEventName",
// are skipped as unknown.
static json::Record<HookSpecific> const& json_record(std::type_identity<HookSpecific>) {
    static json::Record<HookSpecific> const record{
        "HookSpecific",
        {
            json::field("permissionDecision", &HookSpecific::permission_decision),
            json::field("permissionDecisionReason", &HookSpecific::permission_decision_reason),
            json::field("updatedInput", &HookSpecific::updated_input),
            json::field("updatedToolOutput", &HookSpecific::updated_tool_output),
            json::field("additionalContext", &HookSpecific::additional_context),
        }};
    return record;
}

// By position, the array form reads action, decision, reason, args and then hookSpecificOutput.
// For example, ["block", null, "too risky"] gives action "block" and reason "too risky".
static json::Record<Decision> const& json_record(std::type_identity<Decision>) {
    static json::Record<Decision> const record{"Decision",
                                               {
                                                   json::field("action", &Decision::action),
                                                   json::field("decision", &Decision::decision),
                                                   json::field("reason", &Decision::reason),
                                                   json::field("args", &Decision::args),
                                                   json::field("hookSpecificOutput", &Decision::hook_specific_output),
                                               }};
    return record;
}

namespace {

// One row of the event table: both accepted spellings beside the event they name.
struct Spelling {
    std::string_view camel;
    std::string_view snake;
    HookEvent event;
};

// Rows follow HookEvent's declared order, because hook_event_name indexes this array by the enum's
// numeric value. A new event needs its row at the same position as its enumerator.
constexpr std::array spellings{
    Spelling{"PreToolUse", "pre_tool_use", HookEvent::PreToolUse},
    Spelling{"PostToolUse", "post_tool_use", HookEvent::PostToolUse},
    Spelling{"PostToolUseFailure", "post_tool_use_failure", HookEvent::PostToolUseFailure},
    Spelling{"SessionStart", "session_start", HookEvent::SessionStart},
    Spelling{"SessionEnd", "session_end", HookEvent::SessionEnd},
    Spelling{"UserPromptSubmit", "user_prompt_submit", HookEvent::UserPromptSubmit},
    Spelling{"Stop", "stop", HookEvent::Stop},
    Spelling{"StopFailure", "stop_failure", HookEvent::StopFailure},
};

} // namespace

// Compares the text byte for byte against both spellings of each row. Any other casing, an empty
// text or a trailing space matches no row and gives nullopt.
std::optional<HookEvent> parse_hook_event(std::string_view name) {
    for (Spelling const& s : spellings)
        if (name == s.camel || name == s.snake) return s.event;
    return std::nullopt;
}

std::expected<HooksFile, json::ReadError> HooksFile::from_json_text(std::string_view text) {
    // The limit on nesting holds anywhere in the file, unknown keys included.
    return json::read_text_depth_limited<HooksFile>(text);
}

// Works on a value that has already been parsed, so a key written twice in the original text can
// no longer be detected here.
std::expected<HookSpecific, json::ReadError> HookSpecific::from_json_value(json::Value const& value) {
    return json::read_value<HookSpecific>(value);
}

std::expected<Decision, json::ReadError> Decision::from_json_value(json::Value const& value) {
    return json::read_value<Decision>(value);
}

std::expected<Decision, json::ReadError> Decision::from_json_text(std::string_view text) {
    return json::read_text_depth_limited<Decision>(text);
}

// The event must be one of the eight declared enumerators, since its value is used directly as the
// array index.
std::string_view hook_event_name(HookEvent event) {
    return spellings[static_cast<std::size_t>(event)].camel;
}

LoadedHooks read_hooks_file(std::filesystem::path const& path) {
    LoadedHooks loaded;
    // The whole file is read into memory before any parsing.
    std::expected<std::string, korvane::io::IoError> text = korvane::io::read_file(path);
    if (!text) {
        // A missing file is the usual case (no hooks configured) and says nothing.
        if (!text.error().not_found())
            loaded.warnings.push_back(
                {"cannot read hooks file — no hooks from it will run", path.string(), text.error().message});
        // On a read failure there is no text to parse, so no hooks come from this file.
        return loaded;
    }
    // Comments are removed first, because the record reader accepts only plain JSON.
    auto file = HooksFile::from_json_text(jsonc::strip_comments(*text));
    if (!file) {
        loaded.warnings.push_back(
            {"ignoring malformed hooks file — no hooks from it will run", path.string(), file.error().text()});
        return loaded;
    }
    // Unknown event names are collected here and turned into warnings only after the loop, so
    // those warnings follow the entries' name order.
    std::vector<std::string> unknown;
    // Entries are bound by reference and their strings moved out, so the parsed file is spent
    // after this loop. std::map iteration gives byte-wise name order.
    for (auto& [name, entry] : file->hooks) {
        // This is checked before the event is parsed, so a disabled entry with a bad event
        // produces no warning.
        if (entry.disabled) continue;
        std::optional<HookEvent> const event = parse_hook_event(entry.event);
        if (!event) {
            unknown.push_back(entry.event);
            continue;
        }
        // A file hook has no plugin_root; only plugin declarations carry one.
        loaded.hooks.push_back(
            {std::move(entry.command), std::move(entry.matcher), std::nullopt, entry.timeout_ms, *event});
    }
    for (std::string& event : unknown)
        loaded.warnings.push_back(
            {"skipping hook with unknown event — it will not run", path.string(), std::move(event)});
    return loaded;
}

// Both files are always read. The user's hooks and warnings come first, then the project's, each
// group in its own name order.
LoadedHooks load_hooks_files(std::filesystem::path const& user_dir, std::filesystem::path const& project_dir) {
    LoadedHooks loaded = read_hooks_file(user_dir / "hooks.json");
    LoadedHooks project = read_hooks_file(project_dir / ".hooks.json");
    for (ConfiguredHook& hook : project.hooks) loaded.hooks.push_back(std::move(hook));
    for (HookWarning& warning : project.warnings) loaded.warnings.push_back(std::move(warning));
    return loaded;
}

std::optional<ConfiguredHook> read_hook_event(std::string_view event, std::optional<std::string> matcher,
                                              std::string command, std::optional<std::uint64_t> timeout_seconds,
                                              std::optional<std::filesystem::path> plugin_root) {
    std::optional<HookEvent> const parsed = parse_hook_event(event);
    if (!parsed) return std::nullopt;
    // Same default as the struct's timeout_ms, used when the plugin gives no limit.
    std::uint64_t timeout_ms = 10000;
    if (timeout_seconds) {
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        // The multiplication saturates: any count of seconds above max/1000 = 18446744073709551
        // becomes the u64 maximum instead of wrapping. For example, 5 s gives 5000 ms.
        timeout_ms = *timeout_seconds > most / 1000 ? most : *timeout_seconds * 1000;
    }
    return ConfiguredHook{std::move(command), std::move(matcher), std::move(plugin_root), timeout_ms, *parsed};
}

} // namespace nimbrell::cc_hooks
