/*
 * Checks the goal records against a stored-goal fixture and hand-built cases. The fixture must
 * round-trip byte for byte and agree with python3's renderings. A table of malformed goals must
 * yield the expected error texts and positions. The session-text helpers must round-trip, and the
 * status view, event payload and iteration payload must be written with the expected keys and
 * order. sample_goal supplies the shared fixture goal, which several tests then vary.
 */
#include "desktop/forms/goal_records.hpp"

#include "base/json/write.hpp"
#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// Falls back to a default goal when the fixture fails to read, so later checks fail on their own
// values instead of stopping. The EXPECT records the read error.
StoredGoal sample_goal() {
    auto goal = json_forms::read<StoredGoal>(fixture("stored_goal.json"));
    EXPECT_TRUE(goal) << goal.error();
    return goal.value_or(StoredGoal{});
}

TEST(StoredGoal, FixtureRoundTripsAndMatchesPython) {
    std::string const text = fixture("stored_goal.json");
    StoredGoal const goal = sample_goal();
    // The written compact text must equal the fixture exactly, so the fixture fixes key order,
    // escaping and number form.
    EXPECT_EQ(json_forms::write_compact(goal), text);
    EXPECT_EQ(goal.status, GoalStatus::Paused);
    EXPECT_EQ(goal.stop_reason, GoalPauseReason::Unproductive);
    ASSERT_EQ(goal.verification_timeline.size(), 2u);
    EXPECT_EQ(goal.last_verification, goal.verification_timeline[1]);
    EXPECT_EQ(goal.evidence.recent_validations.at(0).command, "cargo test");

    // python3 reads the same text, and its compact and pretty renderings must match ours, pretty
    // form included.
    auto const python = testing::python_json_forms({text});
    ASSERT_EQ(python.size(), 1u) << "python3 did not answer";
    EXPECT_EQ(text, python[0].compact);
    EXPECT_EQ(json_forms::write_pretty(goal), python[0].pretty);

    // The same goal from a parsed value (as a command argument would give it).
    auto const from_value = json_forms::read_value<StoredGoal>(json::Value::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    // Reading from a parsed value must give the same goal as reading the text.
    EXPECT_EQ(*from_value, goal);
}

TEST(StoredGoal, ReadCases) {
    struct Case {
        std::string text;
        std::string result; // compact text written back, or the error
    };
    // The keys a StoredGoal cannot be read without; each case appends to this list or edits it.
    std::string const required =
        R"("version":1,"generation":3,"objective":"o","status":"active","budget_window":1,"iteration":0,)"
        R"("window_iteration":0,"started_at":5,"active_elapsed_ms":0,"window_active_elapsed_ms":0,"main_tokens":0,)"
        R"("evaluator_tokens":0,"tool_calls":0,"consecutive_evaluator_failures":0,"consecutive_unproductive_rounds":0)";
    // What a goal of only the required keys is written as: the defaults, false, empty and null.
    std::string const minimal =
        R"({"version":1,"generation":3,"objective":"o","status":"active","budget_window":1,"iteration":0,)"
        R"("window_iteration":0,"started_at":5,"active_elapsed_ms":0,"window_active_elapsed_ms":0,)"
        R"("active_since":null,"main_tokens":0,"evaluator_tokens":0,"evaluator_tokens_estimated":false,)"
        R"("tool_calls":0,"auto_approve":false,"consecutive_evaluator_failures":0,)"
        R"("consecutive_unproductive_rounds":0,"last_verification":null,"verification_timeline":[],)"
        R"("evidence":{"touched_files":[],"recent_tool_results":[],"recent_validations":[],)"
        R"("last_assistant_summaries":[]},"evidence_cursor_turn_id":0,"stop_reason":null})";
    auto const with = [&](std::string const& more) { return "{" + required + more + "}"; };
    // `text` with its first `from` replaced by `to`.
    auto const changed = [](std::string text, std::string const& from, std::string const& to) {
        // Each caller passes a `from` that occurs in the text; only its first occurrence is
        // replaced.
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto const replaced = [&](std::string const& from, std::string const& to) {
        return changed("{" + required + "}", from, to);
    };
    std::string const verdict = R"({"iteration":1,"budget_window":1,"window_iteration":1,"at":9,"met":true,)"
                                R"("reason_code":"met","raw_reason":"ok","tokens":7})";
    std::string const statuses = "expected one of `active`, `paused`, `budget_limited`, `complete`";
    // Each result is either the compact text written back or the error with its position. The
    // second case shows that explicit nulls equal missing optionals and that an unknown key is
    // skipped. The {"paused":null} form of a status reads as the plain variant, and a repeated key
    // is rejected.
    std::vector<Case> const cases = {
        {with(""), minimal},
        {with(R"(,"active_since":null,"last_verification":null,"stop_reason":null,"x":{"y":[]})"), minimal},
        {with(R"(,"evidence":{"touched_files":["a"]})"),
         changed(minimal, R"("touched_files":[])", R"("touched_files":["a"])")},
        {replaced(R"("status":"active")", R"("status":{"paused":null})"),
         changed(minimal, R"("status":"active")", R"("status":"paused")")},
        // Iteration outcomes are no statuses.
        {replaced(R"("status":"active")", R"("status":"failed")"),
         "unknown variant `failed`, " + statuses + " at line 1 column 61"},
        {replaced(R"("status":"active")", R"("status":"cleared")"),
         "unknown variant `cleared`, " + statuses + " at line 1 column 62"},
        {replaced(R"("status":"active")", R"("status":"Active")"),
         "unknown variant `Active`, " + statuses + " at line 1 column 61"},
        {replaced(R"("version":1,)", ""), "missing field `version` at line 1 column 292"},
        {replaced(R"("objective":"o",)", ""), "missing field `objective` at line 1 column 288"},
        {replaced(R"("iteration":0,)", R"("iteration":-1,)"),
         "invalid value: integer `-1`, expected u32 at line 1 column 94"},
        {replaced(R"("iteration":0,)", R"("iteration":4294967296,)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 102"},
        {replaced(R"("main_tokens":0)", R"("main_tokens":1.5)"),
         "invalid type: floating point `1.5`, expected u64 at line 1 column 198"},
        {replaced(R"("main_tokens":0)", R"("main_tokens":"0")"),
         "invalid type: string \"0\", expected u64 at line 1 column 198"},
        {with(R"(,"auto_approve":null)"), "invalid type: null, expected a boolean at line 1 column 323"},
        {with(R"(,"auto_approve":"true")"), "invalid type: string \"true\", expected a boolean at line 1 column 325"},
        {with(R"(,"version":1)"), "duplicate field `version` at line 1 column 313"},
        {with(R"(,"stop_reason":"paused")"),
         "unknown variant `paused`, expected one of `user_pause`, `app_restarted`, `evaluator_failures`, "
         "`unproductive`, `provider_unrecoverable`, `runtime_unavailable`, `budget_rounds`, `budget_time` at line 1 "
         "column 326"},
        {with(
             R"(,"last_verification":{"iteration":1,"budget_window":1,"window_iteration":1,"at":9,"met":true,"raw_reason":"r","tokens":1})"),
         "missing field `reason_code` at line 1 column 424"},
        {with(R"(,"last_verification":)" + verdict),
         changed(minimal, R"("last_verification":null)",
                 R"("last_verification":{"iteration":1,"budget_window":1,"window_iteration":1,"at":9,"met":true,)"
                 R"("reason_code":"met","raw_reason":"ok","tokens":7,"tokens_estimated":false})")},
        {with(R"(,"evidence":{"recent_validations":[{"command":"make","ok":true,"summary":"s"}]})"),
         "missing field `turn_id` at line 1 column 380"},
        {with(R"(,"evidence":null)"), "invalid type: null, expected struct GoalEvidence at line 1 column 319"},
        {"null", "invalid type: null, expected struct StoredGoal at line 1 column 4"},
    };
    // reread reads the text and writes it back, or returns the error text; streaming c.text names
    // the failing case.
    for (auto const& c : cases) EXPECT_EQ(reread<StoredGoal>(c.text), c.result) << c.text;
}

// goal_to_text must give back the fixture exactly. Text holding null reads as no goal, while a
// partial object fails at the first missing required field.
TEST(StoredGoal, HeldAsTextInTheSession) {
    StoredGoal goal = sample_goal();
    auto const text = goal_to_text(goal);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, fixture("stored_goal.json"));
    auto const back = goal_from_text(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, goal);
    EXPECT_EQ(goal_to_text(std::nullopt), std::nullopt);
    EXPECT_EQ(goal_from_text(std::nullopt).value(), std::nullopt);
    EXPECT_EQ(goal_from_text(json::RawJson{"null"}).value(), std::nullopt);
    EXPECT_EQ(goal_from_text(json::RawJson{R"({"version":1})"}).error(),
              "missing field `generation` at line 1 column 13");
}

// The fixture goal is paused as Unproductive with 3 rounds and has a tests-failing verdict, so its
// stored view carries the counted pause text and the verdict texts.
TEST(GoalStatusView, DisplayTextsAndElapsedTime) {
    StoredGoal goal = sample_goal();
    GoalStatusView const stored = goal_status_view(goal, GoalPhase::Idle);
    EXPECT_EQ(stored.display_stop_reason, "连续 3 次执行未取得进展（模型报错或未完成），已暂停");
    EXPECT_EQ(stored.reason_code, GoalReasonCode::TestsFailing);
    EXPECT_EQ(stored.display_reason, "仍有测试失败");
    EXPECT_EQ(stored.raw_reason, "2 tests still fail:\n- store::rewind");
    EXPECT_EQ(stored.active_elapsed_ms, 420000u);

    struct Case {
        GoalPauseReason reason;
        std::uint32_t rounds;
        char const* text;
    };
    // UserPause with 3 rounds checks that the count is ignored outside Unproductive, and
    // Unproductive with 0 checks the generic text.
    std::vector<Case> const pauses = {
        {GoalPauseReason::UserPause, 3, "已手动暂停"},
        {GoalPauseReason::AppRestarted, 0, "应用重启后已安全暂停"},
        {GoalPauseReason::EvaluatorFailures, 0, "校验器连续失败，已暂停"},
        {GoalPauseReason::Unproductive, 0, "连续多次执行未取得进展（模型报错或未完成），已暂停"},
        {GoalPauseReason::Unproductive, 12, "连续 12 次执行未取得进展（模型报错或未完成），已暂停"},
        {GoalPauseReason::ProviderUnrecoverable, 0, "模型服务不可用，已暂停"},
        {GoalPauseReason::RuntimeUnavailable, 0, "无法启动执行环境，已暂停"},
        {GoalPauseReason::BudgetRounds, 0, "已达到本窗口轮次上限，可点「恢复」继续"},
        {GoalPauseReason::BudgetTime, 0, "已达到本窗口时长上限，可点「恢复」继续"},
    };
    for (auto const& c : pauses) EXPECT_EQ(goal_pause_display(c.reason, c.rounds), c.text) << c.rounds;
    std::vector<std::pair<GoalReasonCode, char const*>> const codes = {
        {GoalReasonCode::Met, "校验通过，目标已完成"},
        {GoalReasonCode::TestsFailing, "仍有测试失败"},
        {GoalReasonCode::ValidationMissing, "尚未执行完成校验"},
        {GoalReasonCode::UnfinishedWork, "仍有未完成的工作"},
        {GoalReasonCode::ToolFailed, "工具执行失败"},
        {GoalReasonCode::EvaluatorError, "校验器暂时不可用"},
        {GoalReasonCode::Other, "目标尚未完成"},
    };
    for (auto const& [code, text] : codes) EXPECT_EQ(goal_reason_display(code), text);

    // A running goal: the live view adds the current stretch, and nothing when the clock is behind.
    goal.status = GoalStatus::Active;
    goal.stop_reason.reset();
    goal.active_since = 1'000'000;
    // The stretch is 1004500 - 1000000 = 4500, added to the fixture's totals of 420000 and 120000.
    GoalStatusView const live = goal_status_view(goal, GoalPhase::RunningTurn, 1'004'500);
    EXPECT_EQ(live.active_elapsed_ms, 424'500u);
    EXPECT_EQ(live.window_active_elapsed_ms, 124'500u);
    EXPECT_EQ(live.display_stop_reason, std::nullopt);
    // A clock behind active_since (999000) and no clock at all both leave the stored 420000.
    EXPECT_EQ(goal_status_view(goal, GoalPhase::RunningTurn, 999'000).active_elapsed_ms, 420'000u);
    EXPECT_EQ(goal_status_view(goal, GoalPhase::RunningTurn).active_elapsed_ms, 420'000u);
}

// Covers both forms of the view: the command reply in record order and the event payload in sorted
// order. All three texts are then checked against python3 and jq.
TEST(GoalStatusView, ReplyAndEventForms) {
    StoredGoal fresh;
    fresh.generation = 1;
    fresh.objective = "写 \"测试\"";
    fresh.started_at = 10;
    fresh.active_since = 10;
    fresh.auto_approve = true;
    // The quotes in the objective check that the reply escapes strings.
    GoalStatusView const view = goal_status_view(fresh, GoalPhase::Evaluating);
    std::string const reply = command_reply::encode(view);
    // No verdict yet: null, never empty texts.
    EXPECT_EQ(reply,
              R"({"generation":1,"status":"active","phase":"evaluating","objective":"写 \"测试\"","budget_window":1,)"
              R"("iteration":0,"window_iteration":0,"active_elapsed_ms":0,"window_active_elapsed_ms":0,)"
              R"("main_tokens":0,"evaluator_tokens":0,"evaluator_tokens_estimated":false,"tool_calls":0,)"
              R"("auto_approve":true,"reason_code":null,"display_reason":null,"raw_reason":null,)"
              R"("stop_reason":null,"display_stop_reason":null})");
    // `goal_status` of a session without a goal replies null.
    EXPECT_EQ(command_reply::encode(std::optional<GoalStatusView>()), "null");

    std::string const event =
        json::write_compact(goal_updated_payload(goal_status_view(sample_goal(), GoalPhase::Idle)));
    // The sample goal's fixture values appear in the event, e.g. budget_window 2 and auto_approve
    // true, after the sorted leading keys.
    EXPECT_TRUE(event.starts_with(R"({"goal":{"active_elapsed_ms":420000,"auto_approve":true,"budget_window":2,)"))
        << event;
    // The view's keys in ascending byte order (nlohmann's own order), and exactly these.
    json::Value const inner = json::Value::parse(event)["goal"];
    // Rewriting the parsed inner view must reproduce the event, which shows the event is already
    // in the value's own order.
    EXPECT_EQ(event, R"({"goal":)" + json::write_compact(inner) + "}");
    std::vector<std::string> keys;
    for (auto const& [key, value] : inner.items()) keys.push_back(key);
    std::vector<std::string> const sorted = {"active_elapsed_ms",
                                             "auto_approve",
                                             "budget_window",
                                             "display_reason",
                                             "display_stop_reason",
                                             "evaluator_tokens",
                                             "evaluator_tokens_estimated",
                                             "generation",
                                             "iteration",
                                             "main_tokens",
                                             "objective",
                                             "phase",
                                             "raw_reason",
                                             "reason_code",
                                             "status",
                                             "stop_reason",
                                             "tool_calls",
                                             "window_active_elapsed_ms",
                                             "window_iteration"};
    // Nineteen keys, one per view field; none is dropped even when its value is null.
    EXPECT_EQ(keys, sorted);
    // No view gives a payload whose goal is null.
    EXPECT_EQ(json::write_compact(goal_updated_payload(std::nullopt)), R"({"goal":null})");

    std::vector<std::string> const texts = {
        reply, command_reply::encode(goal_status_view(sample_goal(), GoalPhase::Idle)), event};
    auto const python = testing::python_json_forms(texts);
    auto const jq = testing::jq_forms(texts, false);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(texts[i], jq[i]);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
    }
}

// Keys come out sorted, iteration before iteration_id, and the nested verdict's keys are sorted as
// well.
TEST(GoalIterationPayload, WrittenThroughAValue) {
    GoalIterationPayload step;
    step.generation = 2;
    step.iteration_id = 40;
    step.iteration = 7;
    step.window_iteration = 3;
    step.outcome = GoalIterationOutcome::BudgetLimited;
    step.last_verification = sample_goal().last_verification;
    EXPECT_EQ(json::write_compact(json_forms::to_value(step)),
              R"({"generation":2,"iteration":7,"iteration_id":40,"last_verification":{"at":1734300420000,)"
              R"("budget_window":2,"iteration":7,"met":false,"raw_reason":"2 tests still fail:\n- store::rewind",)"
              R"("reason_code":"tests_failing","tokens":1300,"tokens_estimated":false,"window_iteration":3},)"
              R"("outcome":"budget_limited","window_iteration":3})");
    // Sent once the runtime holds no goal.
    GoalIterationPayload gone;
    // With no goal held, iteration and window_iteration stay 0 and last_verification is written as
    // null.
    gone.generation = 2;
    gone.iteration_id = 41;
    gone.outcome = GoalIterationOutcome::Cleared;
    EXPECT_EQ(json::write_compact(json_forms::to_value(gone)),
              R"({"generation":2,"iteration":0,"iteration_id":41,"last_verification":null,"outcome":"cleared",)"
              R"("window_iteration":0})");
}

// Empty evidence writes all four lists, and {} reads back to the same text because every list
// defaults. The fixture's evidence survives a trip through the evaluator text.
TEST(GoalEvidence, TextForTheEvaluator) {
    EXPECT_EQ(evidence_text(GoalEvidence{}),
              R"({"touched_files":[],"recent_tool_results":[],"recent_validations":[],"last_assistant_summaries":[]})");
    EXPECT_EQ(reread<GoalEvidence>("{}"), evidence_text(GoalEvidence{}));
    GoalEvidence const evidence = sample_goal().evidence;
    EXPECT_EQ(json_forms::read<GoalEvidence>(evidence_text(evidence)).value(), evidence);
}

} // namespace
} // namespace korvane::forms
