#include "engine/capabilities/cc_hooks/hooks_file.hpp"

#include "base/json/depth_limit.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include <array>
#include <utility>

namespace nimbrell::cc_hooks {

namespace json = korvane::json;

// The descriptions live here, not in the header: only this file reads the records. They are found
// by argument-dependent lookup, so they sit in the records' own namespace, with internal linkage.

static json::Record<HookEntry> const& json_record(std::type_identity<HookEntry>) {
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

static json::Record<HooksFile> const& json_record(std::type_identity<HooksFile>) {
    // An absent "hooks" is an empty map; a null one is an error (the map has no null form).
    static json::Record<HooksFile> const record{"HooksFile", {json::field("hooks", &HooksFile::hooks).or_default()}};
    return record;
}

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

std::optional<HookEvent> parse_hook_event(std::string_view name) {
    struct Spelling {
        std::string_view camel;
        std::string_view snake;
        HookEvent event;
    };
    static constexpr std::array spellings{
        Spelling{"PreToolUse", "pre_tool_use", HookEvent::PreToolUse},
        Spelling{"PostToolUse", "post_tool_use", HookEvent::PostToolUse},
        Spelling{"PostToolUseFailure", "post_tool_use_failure", HookEvent::PostToolUseFailure},
        Spelling{"SessionStart", "session_start", HookEvent::SessionStart},
        Spelling{"SessionEnd", "session_end", HookEvent::SessionEnd},
        Spelling{"UserPromptSubmit", "user_prompt_submit", HookEvent::UserPromptSubmit},
        Spelling{"Stop", "stop", HookEvent::Stop},
        Spelling{"StopFailure", "stop_failure", HookEvent::StopFailure},
    };
    for (Spelling const& s : spellings)
        if (name == s.camel || name == s.snake) return s.event;
    return std::nullopt;
}

std::expected<HooksFile, json::ReadError> HooksFile::from_json_text(std::string_view text) {
    // The limit on nesting holds anywhere in the file, unknown keys included.
    return json::read_text_depth_limited<HooksFile>(text);
}

std::expected<HookSpecific, json::ReadError> HookSpecific::from_json_value(json::Value const& value) {
    return json::read_value<HookSpecific>(value);
}

std::expected<Decision, json::ReadError> Decision::from_json_value(json::Value const& value) {
    return json::read_value<Decision>(value);
}

} // namespace nimbrell::cc_hooks
