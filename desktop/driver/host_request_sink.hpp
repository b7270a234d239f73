// The host-request sink: the step of the driver's event loop that turns one engine event into what
// the front end sees and answers what the engine asks of the host. It passes the event through the
// event map, emits the front-end events, and carries out the host action: an approval is approved
// at once by policy or put before the user, questions are put before the user or declined, and
// unreadable or unknown requests are answered so that the turn never waits for nothing. For every
// request put before the user it can start a delivery watchdog that cancels the turn when the
// front end never confirms that the prompt is on screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/driver/session_driver.hpp"

namespace korvane::driver {

// Present when the driver runs with a delivery timeout.
struct DeliveryContext {
    async::Runtime* runtime = nullptr;
    std::chrono::nanoseconds timeout{0};
};

// What the sink needs besides the event; owned by the event loop.
struct SinkContext {
    std::uint8_t provider_kind = 0;
    std::unordered_map<std::string, std::string> tool_names; // call id to tool name
    nimbrell::TurnControlSender control;
    std::shared_ptr<DriverCells> cells;
    std::shared_ptr<AutoApprovePolicy const> auto_approve;
    bool host_answers_questions = true;
    std::shared_ptr<ManualModeQuery const> manual_mode;
    EmitterPtr emitter;
    // Whether an active goal may approve the call by itself (none: never).
    std::function<bool(std::string_view tool, std::string_view arguments)> goal_whitelist;
    approval_risk::RiskChecks risk_checks;
    std::optional<DeliveryContext> delivery;
};

// Handles one forwarded engine event; `goal_auto_approve` says whether the session's active goal
// approves by itself.
void sink_event(nimbrell::EngineEvent event, SinkContext& context, bool goal_auto_approve);

// The request a delivery watchdog guards.
struct WatchedRequest {
    std::optional<std::string> call_id;      // an approval
    std::optional<std::uint64_t> request_id; // a user-input request
};

// Starts a watchdog: after the timeout, a request still pending and never shown cancels the turn
// with "request_delivery_failed". Not awaited.
void spawn_delivery_watchdog(DeliveryContext const& delivery, WatchedRequest request,
                             std::shared_ptr<DriverCells> cells, nimbrell::TurnControlSender control,
                             EmitterPtr emitter);

} // namespace korvane::driver
