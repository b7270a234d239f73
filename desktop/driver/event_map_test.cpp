#include "desktop/driver/event_map.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/source_path.hpp"

namespace korvane::event_map {
namespace {

using json::Value;
using nimbrell::EngineEvent;

Value events_json(EventMapOutput const& out) {
    Value events = Value::array();
    for (auto const& [name, payload] : out.events) events.push_back(Value{{"name", name}, {"payload", payload}});
    return events;
}

nimbrell::MessageMeta meta(float utilization) {
    nimbrell::MessageMeta m;
    m.tokens = {100, 20, 5};
    m.elapsed_ms = 900;
    m.reasoning_elapsed_ms = 40;
    m.ctx_window = 128000;
    m.used_tokens = 4000;
    m.utilization = utilization;
    m.round = 2;
    m.request_id = 7;
    m.finish_reason = "stop";
    m.first_token_ms = 300;
    m.provider_model = "glm-x";
    return m;
}

// Every arm of the map that emits front-end events, against one golden file.
TEST(EventMap, EveryArmGivesTheGoldenEventsAndPayloads) {
    nimbrell::ConversationSnapshot compacted;
    nimbrell::Message assistant;
    assistant.role = nimbrell::Role::Assistant;
    assistant.meta = meta(0.25f);
    compacted.messages = {assistant, nimbrell::Message{}};
    std::vector<std::pair<std::string, EngineEvent>> const arms = {
        {"start", EngineEvent::TurnStarted{}},
        {"stream opened", EngineEvent::StreamOpened{}},
        {"text", EngineEvent::TextDelta{"hi"}},
        {"streaming without id", EngineEvent::ToolCallStreaming{"{\"a\"", std::nullopt, std::nullopt, 1}},
        {"streaming", EngineEvent::ToolCallStreaming{":1}", "c1", "bash", 1}},
        {"batch started", EngineEvent::ToolBatchStarted{"b1", {{{"c1", "bash", "{}"}, true}}}},
        {"batch completed", EngineEvent::ToolBatchCompleted{"b1", 1, 2, 33}},
        {"call started", EngineEvent::ToolCallStarted{{"c1", "bash", "{\"command\":\"ls\"}"}}},
        {"output chunk", EngineEvent::ToolOutputChunk{"c1", "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"}},
        {"result", EngineEvent::ToolCallResult{{"c1", "fine", {}, false}}},
        {"failed result", EngineEvent::ToolCallResult{{"c1", "blocked: no", {}, true}}},
        {"loop guard", EngineEvent::ToolCallResult{{"c1", "blocked: [Loop guard] same", {}, true}}},
        {"usage", EngineEvent::RoundUsage{meta(0.5f)}},
        {"usage not finite", EngineEvent::RoundUsage{meta(std::numeric_limits<float>::quiet_NaN())}},
        {"sync", EngineEvent::MessagesSync{}},
        {"complete", EngineEvent::TurnComplete{nimbrell::StopReason::RepeatLoop}},
        {"error", EngineEvent::Error{"HTTP 401: [invalid_request_error] bad", std::nullopt, 401,
                                     nimbrell::ErrorClass::Final, true}},
        {"cancelled", EngineEvent::TurnCancelled{}},
        {"reasoning", EngineEvent::ReasoningDelta{"secret thoughts"}},
        {"warning", EngineEvent::Warning{"careful"}},
        {"recovery", EngineEvent::StreamRecovery{1, 3, false}},
        {"recovery finished", EngineEvent::StreamRecovery{1, 3, true}},
        {"retrying", EngineEvent::RoundRetrying{"overloaded", 5, 300, 2}},
        {"rate limited", EngineEvent::RateLimited{std::nullopt, "10:00", "resets", std::nullopt, true}},
        {"rate limited with message",
         EngineEvent::RateLimited{60, "10:00", "resets", "[Throttling.RateQuota] slow", false}},
        {"steered", EngineEvent::Steered{{{"more", {{"image/png", "AAAA"}}}}, 1}},
        {"compaction started", EngineEvent::CompactionStarted{{nimbrell::CompactionTrigger::Manual{"focus"}}}},
        {"compacted",
         EngineEvent::CompactionDone{compacted, {nimbrell::CompactionTrigger::Auto{0.9f}}, 3, 10, 5000, 900, true}},
        {"compacted without list",
         EngineEvent::CompactionDone{std::nullopt, {nimbrell::CompactionTrigger::Overflow{1}}, 3, 0, 1, 1, false}},
        {"compaction failed", EngineEvent::CompactionFailed{"no", {nimbrell::CompactionTrigger::Overflow{1}}}},
        {"policy stop", EngineEvent::PolicyStop{"stopped"}},
    };
    Value actual = Value::object();
    for (auto const& [label, event] : arms) {
        EventMapOutput const out = map_engine_event(event, 0);
        EXPECT_FALSE(out.approval || out.user_input || out.deny_request || out.null_reply_request) << label;
        actual[label] = events_json(out);
    }
    auto const path = korvane::testing::testdata_dir(__FILE__) / "event_map_arms.golden.json";
    if (std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << actual.dump(2) << "\n";
    std::ifstream in(path);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(actual.dump(2), Value::parse(golden.str()).dump(2));
}

TEST(EventMap, HostRequestsBecomeExactlyOneAction) {
    auto request = [](std::string kind, Value payload) {
        return map_engine_event(EngineEvent::HostRequest{std::move(kind), std::move(payload), 9}, 0);
    };
    EventMapOutput approval = request("approval", Value{{"call_id", "c"}, {"tool", "bash"}, {"args", "{}"}});
    ASSERT_TRUE(approval.approval);
    EXPECT_FALSE(approval.approval->host_guard);
    EXPECT_EQ(approval.approval->request_id, 9u);
    EXPECT_TRUE(
        request("approval", Value{{"call_id", "c"}, {"tool", "bash"}, {"args", "{}"}, {"guard", "delete_guard"}})
            .approval->host_guard);
    EXPECT_EQ(request("approval", Value{{"tool", "bash"}}).deny_request, 9u);
    EXPECT_EQ(request("Approval", Value::object()).null_reply_request, 9u);
    Value const question{
        {"question", "q"}, {"header", "h"}, {"mode", "text"}, {"options", Value::array()}, {"custom", true}};
    EventMapOutput const batch = request("request_user_input", Value{{"questions", {question, 5}}});
    ASSERT_TRUE(batch.user_input);
    EXPECT_TRUE(batch.user_input->multi);
    EXPECT_EQ(batch.user_input->questions.size(), 1u);
    EventMapOutput const single = request("request_user_input", Value(3));
    ASSERT_TRUE(single.user_input);
    EXPECT_FALSE(single.user_input->multi);
    EXPECT_TRUE(single.user_input->questions.empty());
    EXPECT_TRUE(batch.events.empty());
}

TEST(EventMap, ToolResultDisplayRedirectsOnlyTheGuardsExactRefusals) {
    struct Case {
        std::string text;
        bool error;
        std::string display;
        ToolResultStatus status;
    };
    std::string const recovery = "[Recovery: confirmed result reused; tool not executed again]\nout";
    Case const cases[] = {
        {"blocked: [Loop guard] x", true, "同一条命令已经连续跑了几次，结果没有变化，先停下来换个思路。",
         ToolResultStatus::Redirected},
        {"blocked: [Loop guard] x", false, "blocked: [Loop guard] x", ToolResultStatus::Plain},
        {"blocked: other", true, "blocked: other", ToolResultStatus::Error},
        {"blocked: This path holds Korvane's own sign-in tokens and API keys, so the call was not run.", true,
         "blocked: This path holds Korvane's own sign-in tokens and API keys, so the call was not run.",
         ToolResultStatus::Error},
        {"", true, "", ToolResultStatus::Error},
        {recovery, false, "（此前已执行过，沿用当时的结果，未重复执行）\nout", ToolResultStatus::Plain},
        {recovery.substr(0, 60), false, recovery.substr(0, 60), ToolResultStatus::Plain},
    };
    for (Case const& c : cases) {
        auto const [display, status] = tool_result_display(c.text, c.error);
        EXPECT_EQ(display, c.display) << c.text;
        EXPECT_EQ(status, c.status) << c.text;
    }
}

} // namespace
} // namespace korvane::event_map
