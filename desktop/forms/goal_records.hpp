// The goal records: what a session's goal leaves behind in the session's body (`StoredGoal` with
// the evaluator's verdicts and the evidence gathered for it), the front end's picture of a goal
// (`GoalStatusView`, the goal commands' reply and the payload of "agent-goal-updated") and the
// payload of "agent-goal-iteration". Keys are lower case with underscores; no key is ever left
// out, an absent value is written as null. The stored goal and the view in command replies are
// written directly (keys in declaration order); the two event payloads are written through a
// value (keys in ascending byte order).
#pragma once

#include "base/json/raw.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The status of a stored goal.
enum class GoalStatus : std::uint8_t { Active, Paused, BudgetLimited, Complete };
inline constexpr std::array<std::string_view, 4> kGoalStatusNames = {"active", "paused", "budget_limited", "complete"};

// Why a goal stopped.
enum class GoalPauseReason : std::uint8_t {
    UserPause,
    AppRestarted,
    EvaluatorFailures,
    Unproductive,
    ProviderUnrecoverable,
    RuntimeUnavailable,
    BudgetRounds,
    BudgetTime,
};
inline constexpr std::array<std::string_view, 8> kGoalPauseReasonNames = {
    "user_pause",          "app_restarted", "evaluator_failures", "unproductive", "provider_unrecoverable",
    "runtime_unavailable", "budget_rounds", "budget_time"};

// The code of an evaluator verdict.
enum class GoalReasonCode : std::uint8_t {
    Met,
    TestsFailing,
    ValidationMissing,
    UnfinishedWork,
    ToolFailed,
    EvaluatorError,
    Other,
};
inline constexpr std::array<std::string_view, 7> kGoalReasonCodeNames = {
    "met", "tests_failing", "validation_missing", "unfinished_work", "tool_failed", "evaluator_error", "other"};

// What the goal runtime is doing; shown in the view, never stored.
enum class GoalPhase : std::uint8_t { Idle, RunningTurn, Evaluating, Pausing, Replacing, Clearing };
inline constexpr std::array<std::string_view, 6> kGoalPhaseNames = {"idle",    "running_turn", "evaluating",
                                                                    "pausing", "replacing",    "clearing"};

// How one goal step ended; sent in the iteration payload, never read back.
enum class GoalIterationOutcome : std::uint8_t { Continuing, BudgetLimited, Paused, Failed, Cleared, Replaced };
inline constexpr std::array<std::string_view, 6> kGoalIterationOutcomeNames = {
    "continuing", "budget_limited", "paused", "failed", "cleared", "replaced"};

// The text the view shows for a verdict's code ("校验通过，目标已完成" for `Met`).
[[nodiscard]] std::string_view goal_reason_display(GoalReasonCode code);
// The text the view shows for a pause reason; "unproductive" names the count of unproductive
// steps in a row when it is not 0.
[[nodiscard]] std::string goal_pause_display(GoalPauseReason reason, std::uint32_t consecutive_unproductive_rounds);

// One verdict of the evaluator.
struct GoalVerification {
    std::uint32_t iteration = 0;
    std::uint32_t budget_window = 0;
    std::uint32_t window_iteration = 0;
    std::uint64_t at = 0; // Unix milliseconds
    bool met = false;
    GoalReasonCode reason_code = GoalReasonCode::Other;
    std::string raw_reason; // as the evaluator gave it
    std::uint64_t tokens = 0;
    bool tokens_estimated = false;
    friend bool operator==(GoalVerification const&, GoalVerification const&) = default;
};

// A tool call seen by the goal's turns and how it went.
struct GoalToolEvidence {
    std::string tool;
    bool ok = false;
    std::string summary;
    std::uint64_t turn_id = 0;
    friend bool operator==(GoalToolEvidence const&, GoalToolEvidence const&) = default;
};

// A validation command (tests, a build) run by the goal's turns and how it went.
struct GoalValidationEvidence {
    std::string command;
    bool ok = false;
    std::string summary;
    std::uint64_t turn_id = 0;
    friend bool operator==(GoalValidationEvidence const&, GoalValidationEvidence const&) = default;
};

// The evidence handed to the evaluator.
struct GoalEvidence {
    std::vector<std::string> touched_files;
    std::vector<GoalToolEvidence> recent_tool_results;
    std::vector<GoalValidationEvidence> recent_validations;
    std::vector<std::string> last_assistant_summaries;
    friend bool operator==(GoalEvidence const&, GoalEvidence const&) = default;
};

// The persistent state of a session's goal, under "goal" in the session's body.
struct StoredGoal {
    std::uint32_t version = 1;
    std::uint64_t generation = 0;
    std::string objective;
    GoalStatus status = GoalStatus::Active;
    std::uint32_t budget_window = 1;
    std::uint32_t iteration = 0;
    std::uint32_t window_iteration = 0;
    std::uint64_t started_at = 0;
    std::uint64_t active_elapsed_ms = 0; // up to the start of the current active stretch
    std::uint64_t window_active_elapsed_ms = 0;
    std::optional<std::uint64_t> active_since; // none while not active
    std::uint64_t main_tokens = 0;
    std::uint64_t evaluator_tokens = 0;
    bool evaluator_tokens_estimated = false;
    std::uint64_t tool_calls = 0;
    // A missing key reads as false; the goal runtime starts a new goal with true.
    bool auto_approve = false;
    std::uint32_t consecutive_evaluator_failures = 0;
    std::uint32_t consecutive_unproductive_rounds = 0;
    std::optional<GoalVerification> last_verification;
    std::vector<GoalVerification> verification_timeline;
    GoalEvidence evidence;
    std::uint64_t evidence_cursor_turn_id = 0;
    std::optional<GoalPauseReason> stop_reason;
    friend bool operator==(StoredGoal const&, StoredGoal const&) = default;
};

// The front end's picture of a goal. Written only.
struct GoalStatusView {
    std::uint64_t generation = 0;
    GoalStatus status = GoalStatus::Active;
    GoalPhase phase = GoalPhase::Idle;
    std::string objective;
    std::uint32_t budget_window = 0;
    std::uint32_t iteration = 0;
    std::uint32_t window_iteration = 0;
    std::uint64_t active_elapsed_ms = 0;
    std::uint64_t window_active_elapsed_ms = 0;
    std::uint64_t main_tokens = 0;
    std::uint64_t evaluator_tokens = 0;
    bool evaluator_tokens_estimated = false;
    std::uint64_t tool_calls = 0;
    bool auto_approve = false;
    std::optional<GoalReasonCode> reason_code;
    std::optional<std::string> display_reason;
    std::optional<std::string> raw_reason;
    std::optional<GoalPauseReason> stop_reason;
    std::optional<std::string> display_stop_reason;
    friend bool operator==(GoalStatusView const&, GoalStatusView const&) = default;
};

// The view of `goal` while the runtime is in `phase`. With `now_ms` (the "agent-goal-updated"
// payload and `goal_status`) the two elapsed times include the current active stretch, from
// "active_since" to `now_ms` (nothing when the clock is behind); without it they are as stored.
[[nodiscard]] GoalStatusView goal_status_view(StoredGoal const& goal, GoalPhase phase,
                                              std::optional<std::uint64_t> now_ms = std::nullopt);

// The payload of "agent-goal-updated": {"goal": the view as a value, or null once the goal is gone}.
[[nodiscard]] json::Value goal_updated_payload(std::optional<GoalStatusView> const& view);

// The payload of "agent-goal-iteration", sent once per goal step; written through a value.
struct GoalIterationPayload {
    std::uint64_t generation = 0;
    std::uint64_t iteration_id = 0;     // the runtime's step counter
    std::uint32_t iteration = 0;        // 0 when the runtime holds no goal
    std::uint32_t window_iteration = 0; // 0 when the runtime holds no goal
    GoalIterationOutcome outcome = GoalIterationOutcome::Continuing;
    std::optional<GoalVerification> last_verification;
    friend bool operator==(GoalIterationPayload const&, GoalIterationPayload const&) = default;
};

// The compact text of the evidence, as the evaluator is given it.
[[nodiscard]] std::string evidence_text(GoalEvidence const& evidence);

// The goal of a session body kept as its text (`StoredSession::goal`): read as a `StoredGoal`
// so that a goal that does not read fails the session's read with the goal's error at its place,
// and kept as the text it was read from, so that writing the session gives it back unchanged.
[[nodiscard]] json::KindOf<json::RawJson> const& stored_goal_text_kind();

// The goal held as text: none for none, or the goal read from it.
[[nodiscard]] std::expected<std::optional<StoredGoal>, std::string>
goal_from_text(std::optional<json::RawJson> const& text);
// The text to keep for `goal` (its compact form), none for none.
[[nodiscard]] std::optional<json::RawJson> goal_to_text(std::optional<StoredGoal> const& goal);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<GoalStatus> const& json_kind(std::type_identity<GoalStatus>);
[[nodiscard]] json::KindOf<GoalPauseReason> const& json_kind(std::type_identity<GoalPauseReason>);
[[nodiscard]] json::KindOf<GoalReasonCode> const& json_kind(std::type_identity<GoalReasonCode>);
[[nodiscard]] json::KindOf<GoalPhase> const& json_kind(std::type_identity<GoalPhase>);
[[nodiscard]] json::KindOf<GoalIterationOutcome> const& json_kind(std::type_identity<GoalIterationOutcome>);
[[nodiscard]] json::Record<GoalVerification> const& json_record(std::type_identity<GoalVerification>);
[[nodiscard]] json::Record<GoalToolEvidence> const& json_record(std::type_identity<GoalToolEvidence>);
[[nodiscard]] json::Record<GoalValidationEvidence> const& json_record(std::type_identity<GoalValidationEvidence>);
[[nodiscard]] json::Record<GoalEvidence> const& json_record(std::type_identity<GoalEvidence>);
[[nodiscard]] json::Record<StoredGoal> const& json_record(std::type_identity<StoredGoal>);
[[nodiscard]] json::Record<GoalStatusView> const& json_record(std::type_identity<GoalStatusView>);
[[nodiscard]] json::Record<GoalIterationPayload> const& json_record(std::type_identity<GoalIterationPayload>);

} // namespace korvane::forms
