/*
 * Builds the JSON descriptions for the goal records, plus the helpers around them. The helpers
 * produce display texts for verdict codes and pause reasons, derive a live status view from a
 * stored goal, wrap that view in an event payload, and convert between a stored goal and the raw
 * text a session keeps. goal_status_view copies a StoredGoal's counters and fills its display
 * texts through goal_reason_display and goal_pause_display, and goal_updated_payload then turns
 * the view into a value. The session keeps its goal as text through stored_goal_text_kind, and
 * goal_from_text and goal_to_text move between that text and a StoredGoal when the fields are
 * needed. Each record and enum description is built once in a function-local static and returned
 * by reference.
 */
#include "desktop/forms/goal_records.hpp"

#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"
#include "base/json/text_kind.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/unit_enum.hpp"
#include "base/json/write.hpp"

#include <memory>

namespace korvane::forms {

using json::field;
using json::Record;

// Looks up the text by the enum's underlying value, so the array must follow GoalReasonCode's
// declaration order, from Met at 0 to Other at 6. A new code needs its text at the same position,
// and the array size must match the enum's member count.
std::string_view goal_reason_display(GoalReasonCode code) {
    static constexpr std::array<std::string_view, 7> texts = {
        "校验通过，目标已完成", "仍有测试失败",     "尚未执行完成校验", "仍有未完成的工作",
        "工具执行失败",         "校验器暂时不可用", "目标尚未完成",
    };
    return texts[static_cast<std::size_t>(code)];
}

// Indexes by GoalPauseReason's underlying value like goal_reason_display, from UserPause at 0 to
// BudgetTime at 7. It returns an owned string because one case is built at run time.
std::string goal_pause_display(GoalPauseReason reason, std::uint32_t consecutive_unproductive_rounds) {
    static constexpr std::array<std::string_view, 8> texts = {
        "已手动暂停",
        "应用重启后已安全暂停",
        "校验器连续失败，已暂停",
        "连续多次执行未取得进展（模型报错或未完成），已暂停",
        "模型服务不可用，已暂停",
        "无法启动执行环境，已暂停",
        "已达到本窗口轮次上限，可点「恢复」继续",
        "已达到本窗口时长上限，可点「恢复」继续",
    };
    // Only Unproductive with a nonzero count gets the counted text: a count of 3 gives "连续 3
    // 次执行未取得进展（模型报错或未完成），已暂停". With 0 it falls through to the generic entry at index 3, and every
    // other reason ignores the count.
    if (reason == GoalPauseReason::Unproductive && consecutive_unproductive_rounds != 0)
        return "连续 " + std::to_string(consecutive_unproductive_rounds) +
               " 次执行未取得进展（模型报错或未完成），已暂停";
    return std::string(texts[static_cast<std::size_t>(reason)]);
}

// Copies the stored counters into the view. The verdict and stop fields stay nullopt unless the
// goal holds them, so the written view shows null rather than empty text.
GoalStatusView goal_status_view(StoredGoal const& goal, GoalPhase phase, std::optional<std::uint64_t> now_ms) {
    GoalStatusView v;
    v.generation = goal.generation;
    v.status = goal.status;
    v.phase = phase;
    v.objective = goal.objective;
    v.budget_window = goal.budget_window;
    v.iteration = goal.iteration;
    v.window_iteration = goal.window_iteration;
    // The stored times end where the current active stretch began; a live view adds that stretch.
    std::uint64_t const stretch =
        now_ms && goal.active_since && *now_ms > *goal.active_since ? *now_ms - *goal.active_since : 0;
    // Example: stored active_elapsed_ms 420000, active_since 1000000 and now_ms 1004500 give a
    // stretch of 4500 and a total of 424500. If now_ms is 999000 (clock behind), or now_ms or
    // active_since is absent, the stretch is 0 and the stored value stands. The window total gets
    // the same stretch.
    v.active_elapsed_ms = goal.active_elapsed_ms + stretch;
    v.window_active_elapsed_ms = goal.window_active_elapsed_ms + stretch;
    v.main_tokens = goal.main_tokens;
    v.evaluator_tokens = goal.evaluator_tokens;
    v.evaluator_tokens_estimated = goal.evaluator_tokens_estimated;
    v.tool_calls = goal.tool_calls;
    v.auto_approve = goal.auto_approve;
    // reason_code, display_reason and raw_reason are filled together from the last verdict only,
    // so they are either all present or all null.
    if (goal.last_verification) {
        v.reason_code = goal.last_verification->reason_code;
        v.display_reason = std::string(goal_reason_display(goal.last_verification->reason_code));
        v.raw_reason = goal.last_verification->raw_reason;
    }
    v.stop_reason = goal.stop_reason;
    // Passes the stored unproductive count so the Unproductive text can name how many rounds in a
    // row went without progress.
    if (goal.stop_reason)
        v.display_stop_reason = goal_pause_display(*goal.stop_reason, goal.consecutive_unproductive_rounds);
    return v;
}

// An absent view writes {"goal":null}. The view goes through json::to_value, so its keys here
// follow the value's ordering rather than the record's field order.
json::Value goal_updated_payload(std::optional<GoalStatusView> const& view) {
    json::Value payload = json::Value::object();
    payload["goal"] = view ? json::to_value(*view) : json::Value();
    return payload;
}

// Writes through the GoalEvidence record, so all four lists appear even when empty; this compact
// text is exactly what the evaluator receives.
std::string evidence_text(GoalEvidence const& evidence) {
    return json::write_compact(evidence);
}

// Builds, once, a kind for the session's goal text: it validates the text as a StoredGoal on read
// but keeps and writes the original text. A goal that fails to read makes the reader return false,
// so the session's read fails with the goal's own error at its position.
json::KindOf<json::RawJson> const& stored_goal_text_kind() {
    static json::KindOf<json::RawJson> const k = [] {
        auto read = json::text_kind<json::RawJson>(
            [](json::TextScanner& s, json::RawJson& out) {
                // The start pointer must be taken before parsing, because reading the goal
                // advances the scanner past it; the kept text is the span from this start to the
                // scanner's new position.
                char const* const start = s.mark().at;
                StoredGoal goal;
                // The parsed goal is thrown away; parsing here only validates the text and moves
                // the scanner to the goal's end.
                if (!json::read_text_at(*json::kind<StoredGoal>().kind, s, &goal)) return false;
                out.text.assign(start, s.mark().at);
                return true;
            },
            [](json::Value const& value) -> std::expected<json::RawJson, std::string> {
                // A value that is already parsed has no source text, so after the same validation
                // the kept text is the value's compact rewrite. A read error is passed on as its
                // message.
                auto goal = json::read_value<StoredGoal>(value);
                if (!goal) return std::unexpected(std::move(goal.error().message));
                return json::RawJson{json::write_compact(value)};
            });
        // Written as the kept text, as any raw value.
        auto written = std::make_shared<json::Kind>(*json::raw_json_kind().kind);
        written->custom = read.kind->custom;
        written->custom_text = read.kind->custom_text;
        return json::KindOf<json::RawJson>{std::move(written)};
    }();
    return k;
}

std::expected<std::optional<StoredGoal>, std::string> goal_from_text(std::optional<json::RawJson> const& text) {
    if (!text) return std::optional<StoredGoal>();
    auto goal = json::read_text<std::optional<StoredGoal>>(text->text);
    if (!goal) return std::unexpected(goal.error().text());
    return std::move(*goal);
}

// Writes through the StoredGoal record in field order, so the text given here reads back through
// goal_from_text to an equal goal.
std::optional<json::RawJson> goal_to_text(std::optional<StoredGoal> const& goal) {
    if (!goal) return std::nullopt;
    return json::RawJson{json::write_compact(*goal)};
}

// Each enum kind pairs members with the header's names arrays by position, so a names array must
// list its enum's members in declaration order. Reading rejects any other string with an "unknown
// variant" error that lists the accepted names.
json::KindOf<GoalStatus> const& json_kind(std::type_identity<GoalStatus>) {
    static json::KindOf<GoalStatus> const k = json::unit_enum_kind<GoalStatus>(kGoalStatusNames);
    return k;
}

json::KindOf<GoalPauseReason> const& json_kind(std::type_identity<GoalPauseReason>) {
    static json::KindOf<GoalPauseReason> const k = json::unit_enum_kind<GoalPauseReason>(kGoalPauseReasonNames);
    return k;
}

json::KindOf<GoalReasonCode> const& json_kind(std::type_identity<GoalReasonCode>) {
    static json::KindOf<GoalReasonCode> const k = json::unit_enum_kind<GoalReasonCode>(kGoalReasonCodeNames);
    return k;
}

json::KindOf<GoalPhase> const& json_kind(std::type_identity<GoalPhase>) {
    static json::KindOf<GoalPhase> const k = json::unit_enum_kind<GoalPhase>(kGoalPhaseNames);
    return k;
}

json::KindOf<GoalIterationOutcome> const& json_kind(std::type_identity<GoalIterationOutcome>) {
    static json::KindOf<GoalIterationOutcome> const k =
        json::unit_enum_kind<GoalIterationOutcome>(kGoalIterationOutcomeNames);
    return k;
}

// A field marked or_default may be missing on read and then takes the member's default; any other
// field is required, and its absence fails the read. Here only tokens_estimated may be left out.
Record<GoalVerification> const& json_record(std::type_identity<GoalVerification>) {
    using V = GoalVerification;
    static Record<V> const record{"GoalVerification",
                                  {
                                      field("iteration", &V::iteration),
                                      field("budget_window", &V::budget_window),
                                      field("window_iteration", &V::window_iteration),
                                      field("at", &V::at),
                                      field("met", &V::met),
                                      field("reason_code", &V::reason_code),
                                      field("raw_reason", &V::raw_reason),
                                      field("tokens", &V::tokens),
                                      field("tokens_estimated", &V::tokens_estimated).or_default(),
                                  }};
    return record;
}

// All four fields are required, turn_id included, so one tool entry without it fails the read of
// the whole goal.
Record<GoalToolEvidence> const& json_record(std::type_identity<GoalToolEvidence>) {
    static Record<GoalToolEvidence> const record{"GoalToolEvidence",
                                                 {
                                                     field("tool", &GoalToolEvidence::tool),
                                                     field("ok", &GoalToolEvidence::ok),
                                                     field("summary", &GoalToolEvidence::summary),
                                                     field("turn_id", &GoalToolEvidence::turn_id),
                                                 }};
    return record;
}

Record<GoalValidationEvidence> const& json_record(std::type_identity<GoalValidationEvidence>) {
    static Record<GoalValidationEvidence> const record{"GoalValidationEvidence",
                                                       {
                                                           field("command", &GoalValidationEvidence::command),
                                                           field("ok", &GoalValidationEvidence::ok),
                                                           field("summary", &GoalValidationEvidence::summary),
                                                           field("turn_id", &GoalValidationEvidence::turn_id),
                                                       }};
    return record;
}

// Every list may be omitted, so {} reads as empty evidence; a whole evidence value of null is
// still rejected as the wrong type.
Record<GoalEvidence> const& json_record(std::type_identity<GoalEvidence>) {
    using E = GoalEvidence;
    static Record<E> const record{"GoalEvidence",
                                  {
                                      field("touched_files", &E::touched_files).or_default(),
                                      field("recent_tool_results", &E::recent_tool_results).or_default(),
                                      field("recent_validations", &E::recent_validations).or_default(),
                                      field("last_assistant_summaries", &E::last_assistant_summaries).or_default(),
                                  }};
    return record;
}

// This field order is the key order of the written goal and therefore of the session's goal text.
// The optional members active_since, last_verification and stop_reason may also be absent on read.
Record<StoredGoal> const& json_record(std::type_identity<StoredGoal>) {
    using G = StoredGoal;
    static Record<G> const record{"StoredGoal",
                                  {
                                      field("version", &G::version),
                                      field("generation", &G::generation),
                                      field("objective", &G::objective),
                                      field("status", &G::status),
                                      field("budget_window", &G::budget_window),
                                      field("iteration", &G::iteration),
                                      field("window_iteration", &G::window_iteration),
                                      field("started_at", &G::started_at),
                                      field("active_elapsed_ms", &G::active_elapsed_ms),
                                      field("window_active_elapsed_ms", &G::window_active_elapsed_ms),
                                      field("active_since", &G::active_since),
                                      field("main_tokens", &G::main_tokens),
                                      field("evaluator_tokens", &G::evaluator_tokens),
                                      field("evaluator_tokens_estimated", &G::evaluator_tokens_estimated).or_default(),
                                      field("tool_calls", &G::tool_calls),
                                      field("auto_approve", &G::auto_approve).or_default(),
                                      field("consecutive_evaluator_failures", &G::consecutive_evaluator_failures),
                                      field("consecutive_unproductive_rounds", &G::consecutive_unproductive_rounds),
                                      field("last_verification", &G::last_verification),
                                      field("verification_timeline", &G::verification_timeline).or_default(),
                                      field("evidence", &G::evidence).or_default(),
                                      field("evidence_cursor_turn_id", &G::evidence_cursor_turn_id).or_default(),
                                      field("stop_reason", &G::stop_reason),
                                  }};
    return record;
}

// This order is the key order of the command reply. Each field is always written, with absent
// optionals as null, so the front end sees every key.
Record<GoalStatusView> const& json_record(std::type_identity<GoalStatusView>) {
    using V = GoalStatusView;
    static Record<V> const record{"GoalStatusView",
                                  {
                                      field("generation", &V::generation),
                                      field("status", &V::status),
                                      field("phase", &V::phase),
                                      field("objective", &V::objective),
                                      field("budget_window", &V::budget_window),
                                      field("iteration", &V::iteration),
                                      field("window_iteration", &V::window_iteration),
                                      field("active_elapsed_ms", &V::active_elapsed_ms),
                                      field("window_active_elapsed_ms", &V::window_active_elapsed_ms),
                                      field("main_tokens", &V::main_tokens),
                                      field("evaluator_tokens", &V::evaluator_tokens),
                                      field("evaluator_tokens_estimated", &V::evaluator_tokens_estimated),
                                      field("tool_calls", &V::tool_calls),
                                      field("auto_approve", &V::auto_approve),
                                      field("reason_code", &V::reason_code),
                                      field("display_reason", &V::display_reason),
                                      field("raw_reason", &V::raw_reason),
                                      field("stop_reason", &V::stop_reason),
                                      field("display_stop_reason", &V::display_stop_reason),
                                  }};
    return record;
}

// last_verification is written as null when unset, as in a step sent after the goal was cleared.
Record<GoalIterationPayload> const& json_record(std::type_identity<GoalIterationPayload>) {
    using P = GoalIterationPayload;
    static Record<P> const record{"GoalIterationPayload",
                                  {
                                      field("generation", &P::generation),
                                      field("iteration_id", &P::iteration_id),
                                      field("iteration", &P::iteration),
                                      field("window_iteration", &P::window_iteration),
                                      field("outcome", &P::outcome),
                                      field("last_verification", &P::last_verification),
                                  }};
    return record;
}

} // namespace korvane::forms
