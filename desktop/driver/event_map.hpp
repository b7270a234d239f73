// The event map: the one place where the engine's view of a running turn becomes the front end's
// view. `event_map::map_engine_event` is a pure function: it takes one `EngineEvent` and returns the
// named front-end events to emit, in order, with their JSON payloads, and for a host request the
// action the host must take (put an approval or questions before the user, deny, or answer null).
// Every event name and payload key here is part of the contract with the web front end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/host_payload_json.hpp"

namespace korvane::event_map {

// One front-end event: its name and payload.
using FrontEvent = std::pair<std::string, json::Value>;

// An approval request the host must settle.
struct ApprovalAction {
    nimbrell::ApprovalRequest request;
    std::uint64_t request_id = 0;
    // The request comes from one of the host's own guards (the payload names it under "guard"):
    // the session's permission mode never answers it; the user does.
    bool host_guard = false;
};

// Questions the host must put before the user (or decline).
struct UserInputAction {
    std::vector<nimbrell::UserInputRequest> questions;
    std::uint64_t request_id = 0;
    bool multi = false; // the questions came from a "questions" array
};

// What one engine event becomes. For a host request `events` is empty and exactly one action is
// set; for every other event no action is set.
struct EventMapOutput {
    std::optional<std::uint64_t> deny_request;       // an approval request that cannot be read
    std::optional<std::uint64_t> null_reply_request; // a host request of an unknown kind
    std::vector<FrontEvent> events;
    std::optional<ApprovalAction> approval;
    std::optional<UserInputAction> user_input;
};

// Display status of a tool result.
enum class ToolResultStatus : std::uint8_t { Plain, Error, Redirected };

// ("agent-phase-change", {"phase": phase}).
[[nodiscard]] FrontEvent phase_change(json::Value phase);

// The stop reason's name in "agent-turn-complete" ("natural", "max_rounds", ... "unknown").
[[nodiscard]] std::string_view stop_reason_name(nimbrell::StopReason reason);

// The text with the recovery marker line of a reused tool result replaced by its Chinese note.
[[nodiscard]] std::string recovery_note_display(std::string_view text);

// A tool result's text as the front end shows it, and its display status: the guards' own
// refusals become short Chinese notes shown as redirected, not as failures.
[[nodiscard]] std::pair<std::string, ToolResultStatus> tool_result_display(std::string_view text, bool is_error);

// Maps one engine event; `provider_kind` selects the error classes (error_class.hpp). Never fails.
[[nodiscard]] EventMapOutput map_engine_event(nimbrell::EngineEvent event, std::uint8_t provider_kind);

} // namespace korvane::event_map
