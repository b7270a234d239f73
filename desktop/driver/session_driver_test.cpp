#include "desktop/driver/session_driver.hpp"

#include <fstream>
#include <sstream>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/driver/driver_test_support.hpp"
#include "testing/source_path.hpp"

namespace korvane::driver::test {
namespace {

using json::Value;
using testing::ScriptedRound;

// Compares `actual` with the golden file; KORVANE_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(Value const& actual, std::string const& name) {
    auto const path = korvane::testing::testdata_dir(__FILE__) / name;
    if (std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path) << actual.dump(2) << "\n";
        return;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(actual.dump(2), Value::parse(text.str()).dump(2)) << name;
}

Value as_json(std::vector<event_map::FrontEvent> const& events) {
    Value out = Value::array();
    for (auto const& [name, payload] : events) out.push_back(Value{{"name", name}, {"payload", payload}});
    return out;
}

// Every audit row of the session, in row order: state, resolver, whether a wait was recorded.
std::vector<std::string> audit_rows(sessions::Store const& store) {
    auto db = store.open_default();
    EXPECT_TRUE(db.has_value());
    std::vector<std::string> rows;
    SQLite::Statement query(*db, "SELECT call_id, state, IFNULL(resolved_by, '-'), wait_ms IS NOT NULL, "
                                 "IFNULL(command_name, '-') FROM approval_audit ORDER BY id");
    while (query.executeStep()) {
        rows.push_back(query.getColumn(0).getString() + " " + query.getColumn(1).getString() + " " +
                       query.getColumn(2).getString() + (query.getColumn(3).getInt() ? " wait" : "") + " " +
                       query.getColumn(4).getString());
    }
    return rows;
}

class SessionDriverTest : public DriverFixture {};

TEST_F(SessionDriverTest, AScriptedTurnReachesTheFrontEndAsTheGoldenEvents) {
    testing::ScriptedToolOptions echo;
    echo.name = "echo";
    echo.output = "token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 printed";
    echo.chunks = {"working…"};
    add_tool(echo);
    start(
        {ScriptedRound{testing::reasoning("let me think"), testing::text("Hel"), testing::text("lo"),
                       testing::tool_call("c1", "echo", R"({"x":1})"), testing::usage(120, 30, 20), testing::finish()},
         testing::answer_round("done")},
        {});
    prompt("hi");
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    ASSERT_TRUE(emitter_->wait_for("agent-phase-change", [](Value const& p) { return p["phase"] == "idle"; }));
    expect_golden(as_json(emitter_->events()), "scripted_turn.golden.json");
    EXPECT_FALSE(run_active_->load());
}

TEST_F(SessionDriverTest, ApprovalAnswersReachTheEngineAndLeaveAuditRowsInOrder) {
    struct Case {
        std::string decision;
        bool runs;
        std::string final_state;
    };
    Case const cases[] = {{"allow", true, "approved_once"},
                          {"allow_always", true, "approved_always"},
                          {"deny", false, "denied"},
                          {"Allow", false, "denied"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.decision);
        names_.clear();
        tools_ = nimbrell::new_tool_map();
        emitter_ = std::make_shared<CapturingEmitter>();
        auto tool = add_named_tool("bash");
        auto asker = std::make_shared<AskingMiddleware>(
            "bash", "approval", [](nimbrell::ToolCall const& call) { return approval_payload(call); });
        middleware_ = {asker};
        std::string const call_id = "call-" + c.decision;
        start(
            {testing::tool_round({{call_id, "bash", R"({"command":"git push origin"})"}}), testing::answer_round("ok")},
            {});
        prompt("push");
        ASSERT_TRUE(emitter_->wait_for("agent-approval-needed"));
        auto const needed = emitter_->events();
        auto const card = std::find_if(needed.begin(), needed.end(),
                                       [](auto const& e) { return e.first == "agent-approval-needed"; });
        EXPECT_EQ(card->second["call"]["arguments"], R"({"command":"git push origin"})");
        EXPECT_EQ(card->second["reason"], "这条命令将在本机执行，请确认你信任它");
        EXPECT_EQ(std::prev(card)->second, Value({{"phase", "waiting_approval"}}));
        EXPECT_TRUE(answer_approval(*handle_, call_id, c.decision));
        // A second answer is refused and only recorded.
        EXPECT_FALSE(answer_approval(*handle_, call_id, "allow"));
        ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
        EXPECT_EQ(asker->replies(), std::vector<Value>{approval_reply_value(c.decision)});
        EXPECT_EQ(tool->executions(), c.runs ? 1u : 0u);
        EXPECT_TRUE(emitter_->wait_for("agent-approval-resolved", [&](Value const& p) {
            return p ==
                   Value{
                       {"call_id", call_id}, {"resolved_by", "user"}, {"state", c.final_state}, {"tool_name", "bash"}};
        }));
        stop();
        writer_->wait_idle();
        auto const rows = audit_rows(*store_);
        std::vector<std::string> mine;
        for (auto const& row : rows)
            if (row.starts_with(call_id + " ")) mine.push_back(row);
        EXPECT_THAT(mine,
                    ::testing::ElementsAre(call_id + " pending - git", call_id + " " + c.final_state + " user wait git",
                                           call_id + " superseded user git"));
    }
}

TEST_F(SessionDriverTest, CancelAnswersAWaitingApprovalWithNullAndCancelsItInTheStore) {
    auto tool = add_named_tool("bash");
    auto asker = std::make_shared<AskingMiddleware>(
        "bash", "approval", [](nimbrell::ToolCall const& call) { return approval_payload(call); });
    middleware_ = {asker};
    start({testing::tool_round({{"c1", "bash", R"({"command":"ls"})"}}), testing::answer_round("unused")}, {});
    prompt("go");
    ASSERT_TRUE(emitter_->wait_for("agent-approval-needed", [](Value const& p) { return p["call_id"] == "c1"; }));
    cancel_turn(*handle_);
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    EXPECT_EQ(tool->executions(), 0u);
    for (Value const& reply : asker->replies()) EXPECT_TRUE(reply.is_null());
    EXPECT_FALSE(answer_approval(*handle_, "c1", "allow"));
    stop();
    writer_->wait_idle();
    auto const rows = audit_rows(*store_);
    EXPECT_EQ(
        std::count_if(rows.begin(), rows.end(),
                      [](auto const& r) { return r.find(" cancelled runtime_cancel wait") != std::string::npos; }),
        1);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "c1 superseded user ls"), rows.end());
}

TEST_F(SessionDriverTest, AnApprovalNeverShownIsExpiredByTheWatchdogAndCancelsTheTurn) {
    auto tool = add_named_tool("bash");
    auto asker = std::make_shared<AskingMiddleware>(
        "bash", "approval", [](nimbrell::ToolCall const& call) { return approval_payload(call); });
    middleware_ = {asker};
    start({testing::tool_round({{"c1", "bash", R"({"command":"make"})"}}), testing::answer_round("unused")},
          delivery(std::chrono::seconds(60)));
    prompt("build");
    ASSERT_TRUE(emitter_->wait_for("agent-approval-needed"));
    ASSERT_TRUE(clock_->wait_for_timers(1, kWaitLimit));
    clock_->advance(std::chrono::seconds(60));
    ASSERT_TRUE(emitter_->wait_for("agent-error", [](Value const& p) {
        return p == Value{{"message", "等待你确认的请求未能送达界面，本轮已终止，请重新发送。"},
                          {"category", "request_delivery_failed"}};
    }));
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    EXPECT_EQ(tool->executions(), 0u);
    EXPECT_FALSE(answer_approval(*handle_, "c1", "allow"));
    EXPECT_TRUE(emitter_->wait_for("agent-approval-resolved", [](Value const& p) {
        return p["state"] == "timed_out" && p["resolved_by"] == "delivery_timeout";
    }));
}

TEST_F(SessionDriverTest, AnAcknowledgedApprovalOutlivesItsWatchdog) {
    add_named_tool("bash");
    auto asker = std::make_shared<AskingMiddleware>(
        "bash", "approval", [](nimbrell::ToolCall const& call) { return approval_payload(call); });
    middleware_ = {asker};
    start({testing::tool_round({{"c1", "bash", R"({"command":"make"})"}}), testing::answer_round("built")},
          delivery(std::chrono::seconds(60)));
    prompt("build");
    ASSERT_TRUE(emitter_->wait_for("agent-approval-needed"));
    ack_request_shown(*handle_, approval_key("c1"));
    ASSERT_TRUE(clock_->wait_for_timers(1, kWaitLimit));
    clock_->advance(std::chrono::seconds(61));
    EXPECT_TRUE(answer_approval(*handle_, "c1", "allow"));
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    for (auto const& name : emitter_->names()) EXPECT_NE(name, "agent-error");
}

// The permission mode answers the engine's ordinary requests only: a destructive delete and every
// request of the host's own guards still go before the user.
TEST_F(SessionDriverTest, AutoModeApprovesOrdinaryRequestsAndLeavesGuardsAndRootDeletesToTheUser) {
    struct Case {
        std::string command;
        std::optional<std::string> guard;
        bool asks_user;
    };
    Case const cases[] = {{"npm test", std::nullopt, false},
                          {"rm -rf /", std::nullopt, true},
                          {"rm a.txt", std::string("delete_guard"), true},
                          {"npm install", std::string("confirm_gate"), true}};
    auto mode = std::make_shared<PermissionMode>("auto");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.command);
        names_.clear();
        tools_ = nimbrell::new_tool_map();
        emitter_ = std::make_shared<CapturingEmitter>();
        auto tool = add_named_tool("bash");
        std::optional<std::string> guard = c.guard;
        auto asker = std::make_shared<AskingMiddleware>(
            "bash", "approval", [guard](nimbrell::ToolCall const& call) { return approval_payload(call, guard); });
        middleware_ = {asker};
        Value const args{{"command", c.command}};
        start({testing::tool_round({{"c1", "bash", args.dump()}}), testing::answer_round("ok")}, permission_mode(mode));
        prompt("go");
        if (c.asks_user) {
            ASSERT_TRUE(emitter_->wait_for("agent-approval-needed"));
            EXPECT_TRUE(answer_approval(*handle_, "c1", "allow"));
        }
        ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
        EXPECT_EQ(tool->executions(), 1u);
        std::string const resolver = c.asks_user ? "user" : "permission_mode";
        EXPECT_TRUE(emitter_->wait_for("agent-approval-resolved",
                                       [&](Value const& p) { return p["resolved_by"] == resolver; }));
        auto const names = emitter_->names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "agent-approval-needed"), c.asks_user ? 1 : 0);
        stop();
    }
}

TEST_F(SessionDriverTest, QuestionsAreAnsweredByTheUserOrDeclinedByAHostThatDoesNotAsk) {
    Value const two_questions{{"questions",
                               {{{"question", "Which?"},
                                 {"header", "Pick"},
                                 {"mode", "single"},
                                 {"options", {{{"label", "a"}}}},
                                 {"custom", false}},
                                7,
                                {{"question", "Why?"},
                                 {"header", "Reason"},
                                 {"mode", "text"},
                                 {"options", Value::array()},
                                 {"custom", true}}}}};
    for (bool host_asks : {true, false}) {
        SCOPED_TRACE(host_asks);
        names_.clear();
        tools_ = nimbrell::new_tool_map();
        emitter_ = std::make_shared<CapturingEmitter>();
        add_named_tool("ask");
        auto asker = std::make_shared<AskingMiddleware>("ask", "request_user_input",
                                                        [&](nimbrell::ToolCall const&) { return two_questions; });
        middleware_ = {asker};
        start({testing::tool_round({{"c1", "ask", "{}"}}), testing::answer_round("thanks")}, answering(host_asks));
        prompt("ask me");
        Value expected;
        if (host_asks) {
            ASSERT_TRUE(emitter_->wait_for("agent-user-input-needed"));
            auto const events = emitter_->events();
            auto const needed = std::find_if(events.begin(), events.end(),
                                             [](auto const& e) { return e.first == "agent-user-input-needed"; });
            expect_golden(needed->second, "user_input_needed.golden.json");
            std::uint64_t const id = needed->second["request_id"].get<std::uint64_t>();
            UserInputAnswer pick;
            pick.selected = {"a"};
            UserInputAnswer why;
            why.text = "because";
            EXPECT_TRUE(answer_user_input(*handle_, id, {pick, why}));
            EXPECT_FALSE(answer_user_input(*handle_, id, {pick}));
            expected = Value::parse(
                R"({"responses":[{"declined":false,"selected":["a"],"text":null},{"declined":false,"selected":[],"text":"because"}]})");
        } else {
            expected = Value::parse(
                R"({"responses":[{"declined":true,"selected":[],"text":null},{"declined":true,"selected":[],"text":null}]})");
        }
        ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
        EXPECT_EQ(asker->replies(), std::vector<Value>{expected});
        stop();
    }
}

TEST_F(SessionDriverTest, UnreadableAndUnknownHostRequestsAreAnsweredAtOnce) {
    add_named_tool("bash");
    add_named_tool("probe");
    auto bad_approval = std::make_shared<AskingMiddleware>("bash", "approval", [](nimbrell::ToolCall const&) {
        return Value{{"tool", 1}};
    });
    auto unknown = std::make_shared<AskingMiddleware>("probe", "checkpoint",
                                                      [](nimbrell::ToolCall const&) { return Value::object(); });
    middleware_ = {bad_approval, unknown};
    start({testing::tool_round({{"c1", "bash", "{}"}, {"c2", "probe", "{}"}}), testing::answer_round("ok")}, {});
    prompt("go");
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    EXPECT_EQ(bad_approval->replies(), std::vector<Value>{approval_reply_value("deny")});
    EXPECT_EQ(unknown->replies(), std::vector<Value>{Value(nullptr)});
    for (auto const& name : emitter_->names()) EXPECT_NE(name, "agent-approval-needed");
}

TEST_F(SessionDriverTest, TheJournalRecordsStartsAndEndsWithTheirTurnIds) {
    start({testing::answer_round("one"), testing::answer_round("two")}, {});
    prompt("first");
    ASSERT_TRUE(emitter_->wait_for("agent-turn-complete"));
    prompt("second");
    ASSERT_TRUE(emitter_->wait_count_of("agent-turn-complete", 2));
    // The run then ends with no turn running: only the approvals are cancelled, nothing is journaled.
    stop();
    std::vector<std::string> lines;
    for (Value line : journal_lines()) {
        EXPECT_TRUE(line["t"].is_number_unsigned());
        line.erase("t");
        lines.push_back(line.dump());
    }
    EXPECT_THAT(
        lines,
        ::testing::ElementsAre(
            R"({"e":"turn_started","session":"s1","turn":"rt-test:1"})",
            R"({"e":"turn_terminal","kind":"complete","session":"s1","turn":"rt-test:1","twin":false,"via":"event"})",
            R"({"e":"turn_started","session":"s1","turn":"rt-test:2"})",
            R"({"e":"turn_terminal","kind":"complete","session":"s1","turn":"rt-test:2","twin":false,"via":"event"})"));
    EXPECT_EQ(identity_.turn_seq->load(), 2u);
}

TEST_F(SessionDriverTest, TheRunEndingWhileATurnIsActiveReportsItCancelled) {
    start({}, {});
    run_active_->store(true);
    stop();
    auto const events = emitter_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (event_map::FrontEvent{"agent-turn-cancelled", Value::object()}));
    EXPECT_EQ(events[1], (event_map::FrontEvent{"agent-phase-change", Value{{"phase", "idle"}}}));
    auto const lines = journal_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["turn"], "rt-test:0");
    EXPECT_EQ(lines[0]["via"], "loop_exit");
    EXPECT_EQ(lines[0]["kind"], "cancelled");
}

TEST_F(SessionDriverTest, CommandsToARunThatIsGoneReportItAndJournalNothing) {
    start({}, {});
    auto& handle = *handle_;
    cancel_and_stop_turn(handle);
    // The stop ends the engine's task; then sends hand their messages back.
    for (int i = 0; i < 2000 && !handle.control.is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(handle.control.is_closed());
    EXPECT_TRUE(submit_prompt(handle, "late", {}));
    EXPECT_TRUE(send_steer_message(handle, "late", {}));
    EXPECT_TRUE(request_compaction(handle, std::nullopt));
    EXPECT_FALSE(answer_user_input(handle, 1, {}));
    EXPECT_EQ(identity_.turn_seq->load(), 0u);
    EXPECT_EQ(goal_phase(handle), 0);
    stop();
    EXPECT_TRUE(journal_lines().empty());
}

} // namespace
} // namespace korvane::driver::test
