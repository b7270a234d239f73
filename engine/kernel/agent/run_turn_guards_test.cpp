/*
 * Drives whole turns through a scripted provider and scripted tools to check the guards that end
 * or steer a turn: the round cap and its host checkpoint, the tool-loop guard, the same-pattern
 * detector, steering input that resets both detectors, and a policy stop. Each test sets
 * `builder_` on the `TurnFixture`, registers tools, starts a host with a script of rounds, and
 * then reads back the turn's events, the provider's request count and the synthetic messages the
 * turn added. Looped tests call `reset()` before they set up each case.
 */
#include "engine/kernel/agent/run_turn.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "testing/event_collector.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/scripted_tool.hpp"
#include "testing/turn_fixture.hpp"

namespace nimbrell {
namespace {

using korvane::async::Task;
using korvane::json::Value;
using korvane::testing::answer_round;
using korvane::testing::EventCollector;
using korvane::testing::ScriptedProvider;
using korvane::testing::ScriptedRound;
using korvane::testing::tool_round;
using Kinds = std::vector<std::string>;
using namespace std::chrono_literals;

// Only the start of the repeat detector's nudge; the tests match it with `starts_with`, so the
// rest of the text may change freely.
constexpr std::string_view kNudge =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row.";

class GuardsTest : public korvane::testing::TurnFixture {
protected:
    // The texts of the synthetic messages the turn put into the conversation, in order.
    Kinds synthetic_texts() {
        // Asks the running task for a snapshot of the conversation, so that this also sees
        // messages the turn added without sending an event for them.
        EXPECT_TRUE(host_->send(TurnControl::SyncMessages{}));
        auto synced = host_->wait_for<EngineEvent::MessagesSync>();
        Kinds texts;
        // When no sync arrives, the list stays empty, and the failed expectation above reports the
        // problem.
        if (synced)
            for (Message const& m : synced->snapshot.messages)
                if (m.synthetic) texts.push_back(m.text);
        return texts;
    }
};

// Each round is one `read` call with the same `{}` arguments; only the call id (c0, c1, …)
// differs, so the guards see every round as the same call.
std::vector<ScriptedRound> repeated_reads(int rounds) {
    std::vector<ScriptedRound> script;
    for (int i = 0; i < rounds; ++i) script.push_back(tool_round({{"c" + std::to_string(i), "read", "{}"}}));
    return script;
}

// Assumes that the last event is `TurnComplete`; `get_if` is dereferenced without a check.
StopReason reason_of(std::vector<EngineEvent> const& turn) {
    return turn.back().get_if<EngineEvent::TurnComplete>()->stop_reason;
}

// With a cap of 2 and 5 scripted rounds, only 2 requests are sent. The `Error` just before
// `TurnComplete` names the cap, is of class `Engine`, and has neither a provider code nor an HTTP
// status.
TEST_F(GuardsTest, TheRoundCapWithoutCheckpointsEndsTheTurn) {
    builder_.max_rounds = 2;
    instant_tool("read");
    auto& host = start(repeated_reads(5));
    auto turn = host.run_turn("go");
    EXPECT_EQ(reason_of(turn), StopReason::MaxRounds);
    ASSERT_GE(turn.size(), 2u);
    auto const& error = *turn[turn.size() - 2].get_if<EngineEvent::Error>();
    EXPECT_EQ(error.message, "max rounds (2) reached");
    EXPECT_EQ(error.error_class, ErrorClass::Engine);
    EXPECT_FALSE(error.code || error.http_status);
    EXPECT_EQ(provider_->request_count(), 2u);
}

// At round 2 the host is asked. "continue": true raises the cap by `base`, from 2 to 4. Rounds 3
// and 4 then run, so the second checkpoint arrives after 4 requests, and its payload shows cap 4
// at round 4.
TEST_F(GuardsTest, TheRoundCapCheckpointRaisesTheCapWhenTheHostSaysContinue) {
    builder_.max_rounds = 2;
    builder_.host_checkpoints = true;
    instant_tool("read");
    auto& host = start(repeated_reads(6));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));

    auto first = host.wait_for<EngineEvent::HostRequest>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, "round_cap_checkpoint");
    EXPECT_EQ(first->payload, (Value{{"base", 2}, {"cap", 2}, {"round", 2}}));
    ASSERT_TRUE(host.reply(first->id, Value{{"continue", true}}));

    auto second = host.wait_for<EngineEvent::HostRequest>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, (Value{{"base", 2}, {"cap", 4}, {"round", 4}}));
    EXPECT_EQ(provider_->request_count(), 4u);
    ASSERT_TRUE(host.reply(second->id, Value{{"continue", false}}));
    auto rest = host.until_turn_complete();
    // Declining at a checkpoint ends the turn as `MaxRounds`, but the only event is
    // `TurnComplete`; unlike the uncheckpointed cap, no `Error` is sent.
    EXPECT_EQ(korvane::testing::event_kinds(rest), (Kinds{"TurnComplete"})); // no error event after a checkpoint
    EXPECT_EQ(reason_of(rest), StopReason::MaxRounds);
}

// Only an object whose "continue" is the boolean true raises the cap. A false value, a bare
// string, the text "true", null and silence all end the turn after the single request that the cap
// of 1 allows.
TEST_F(GuardsTest, AnythingButContinueTrueAtTheCheckpointEndsTheTurn) {
    struct Case {
        char const* name;
        std::optional<Value> reply; // none: nobody answers before the request's timeout
    };
    for (auto const& c : {Case{"continue false", Value{{"continue", false}}}, Case{"a string", Value("yes")},
                          Case{"continue as text", Value{{"continue", "true"}}}, Case{"null", Value(nullptr)},
                          Case{"no answer in time", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        reset();
        builder_.max_rounds = 1;
        builder_.host_checkpoints = true;
        builder_.host_request_timeout = 30s;
        instant_tool("read");
        auto& host = start(repeated_reads(2));
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        auto request = host.wait_for<EngineEvent::HostRequest>();
        ASSERT_TRUE(request);
        if (c.reply) {
            ASSERT_TRUE(host.reply(request->id, *c.reply));
        } else {
            // Waits until the host request's timeout is armed on the test clock, then moves the
            // clock past the 30 s timeout so that the request expires without a reply.
            ASSERT_TRUE(clock_->wait_for_timers(1, 10s));
            clock_->advance(30s);
        }
        auto rest = host.until_turn_complete();
        EXPECT_EQ(korvane::testing::event_kinds(rest), (Kinds{"TurnComplete"}));
        EXPECT_EQ(reason_of(rest), StopReason::MaxRounds);
        EXPECT_EQ(provider_->request_count(), 1u);
    }
}

// With thresholds {2, 3}, identical results twice bring a synthetic warning, and three times stop
// the turn. So only 3 of the 4 scripted rounds are requested, and the stop is sent as a `Warning`,
// not an `Error`.
TEST_F(GuardsTest, TheToolLoopGuardWarnsThenStopsAndSilencesTheRepeatDetector) {
    builder_.tool_loop_thresholds = ToolLoopThresholds{2, 3};
    instant_tool("read", "same output");
    auto& host = start(repeated_reads(4));
    auto turn = host.run_turn("go");
    EXPECT_EQ(reason_of(turn), StopReason::ToolLoopDetected);
    EXPECT_EQ(provider_->request_count(), 3u);
    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2].get_if<EngineEvent::Warning>()->message,
              "Stopped: the model repeated the same action 3 times with no new result and did not change course — "
              "it looks stuck (for example an edit that keeps failing the same way). Send a new message to continue: "
              "rephrase the request, or give a concrete hint.");
    // Exactly the guard's warning, after the second batch; the repeat detector said nothing.
    EXPECT_EQ(synthetic_texts(),
              (Kinds{"[Tool-loop guard] The same tool call or read-only batch has returned the same result(s) 2 "
                     "times. Do not repeat it unchanged. Reassess the task, use a different action, or explain why no "
                     "further progress is possible. If repetition is intentional, make the progress observable "
                     "instead of issuing the identical call again."}));
}

// Seven rounds are scripted, but the sixth identical batch stops the turn, so the seventh is never
// requested. The nudge is added once, after the third batch, and is not repeated at the fourth or
// fifth.
TEST_F(GuardsTest, TheSameCallPatternIsNudgedOnceAtThreeAndStoppedAtSix) {
    // Two calls that are not parallel-safe never qualify for the tool-loop guard.
    builder_.tool_loop_thresholds = ToolLoopThresholds{2, 3};
    instant_tool("edit");
    instant_tool("test");
    std::vector<ScriptedRound> script;
    for (int i = 0; i < 7; ++i) {
        // The order of the calls changes; the pattern does not.
        std::string const n = std::to_string(i);
        // Even and odd rounds list `edit` and `test` in opposite order, which shows that the
        // pattern does not depend on call order.
        script.push_back(i % 2 == 0 ? tool_round({{"e" + n, "edit", R"({"x":1})"}, {"t" + n, "test", "{}"}})
                                    : tool_round({{"t" + n, "test", "{}"}, {"e" + n, "edit", R"({"x":1})"}}));
    }
    auto& host = start(std::move(script));
    auto turn = host.run_turn("fix it");
    EXPECT_EQ(reason_of(turn), StopReason::RepeatLoop);
    EXPECT_EQ(provider_->request_count(), 6u);
    EXPECT_EQ(turn[turn.size() - 2].get_if<EngineEvent::Error>()->message,
              "stopped: the model repeated the same tool-call pattern for 6 consecutive rounds");
    Kinds const texts = synthetic_texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(kNudge));
    // Sent with the fourth request, right after the third identical batch.
    auto const fourth = provider_->requests()[3].messages;
    EXPECT_TRUE(fourth.back().text.starts_with(kNudge));
}

// `{"a":1}` and `{"a": 1}` differ only by a space, yet they count as different patterns, because
// arguments are compared as text. Six alternating rounds then an answer end normally, with no
// nudge.
TEST_F(GuardsTest, DifferentArgumentTextIsADifferentPattern) {
    instant_tool("read");
    std::vector<ScriptedRound> script;
    for (int i = 0; i < 6; ++i)
        script.push_back(tool_round({{"c" + std::to_string(i), "read", i % 2 == 0 ? R"({"a":1})" : R"({"a": 1})"}}));
    script.push_back(answer_round("done"));
    auto& host = start(std::move(script));
    EXPECT_EQ(reason_of(host.run_turn("go")), StopReason::Stopped);
    EXPECT_TRUE(synthetic_texts().empty());
}

// Asks the host before it answers, so that a test can act while the call is running; the host's
// messages arrive in order, so whatever the test sends before the reply is handled first.
class AskingTool : public Tool {
public:
    std::string name() const override { return "read"; }
    std::string description() const override { return "Reads after asking."; }
    Value parameters() const override { return Value::object(); }
    // The reply's content is ignored; the tool always returns the same output, so the loop guard
    // would fire if steering did not reset it.
    Task<ToolResult> execute(std::string, ToolContext context) override {
        (void)co_await request::await_host_reply(*context.host_requests, "request_user_input", Value("go on?"));
        co_return ToolResult{"", "same output", {}, false};
    }
};

// In each of the 4 batches, new user input reaches the task while the tool is still waiting, so it
// is queued before the batch ends. Even with thresholds {2, 3}, no warning, nudge or stop follows,
// and the scripted answer ends the turn as `Stopped`.
TEST_F(GuardsTest, SteeringWaitingAfterABatchResetsBothDetectors) {
    builder_.tool_loop_thresholds = ToolLoopThresholds{2, 3};
    names_.push_back("read");
    // `read` is registered by hand here because it must be the asking tool rather than the instant
    // one.
    tool::register_tool(*tools_, std::make_shared<AskingTool>());
    auto script = repeated_reads(4);
    script.push_back(answer_round("done"));
    auto& host = start(std::move(script));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    for (int batch = 0; batch < 4; ++batch) {
        auto asked = host.wait_for<EngineEvent::HostRequest>();
        ASSERT_TRUE(asked);
        // New input before every batch ends: no repetition ever counts.
        ASSERT_TRUE(host.send(TurnControl::UserInput{"keep going " + std::to_string(batch), {}}));
        // Sent after the steering input, so by the time the batch finishes the steer queue already
        // holds input.
        ASSERT_TRUE(host.reply(asked->id, Value(true)));
    }
    auto rest = host.until_turn_complete();
    EXPECT_EQ(reason_of(rest), StopReason::Stopped);
    EXPECT_TRUE(synthetic_texts().empty());
}

// The batch holds a successful `read` and a `deploy` that returns an image and a policy stop. The
// turn ends as `PolicyDenied`, with a `PolicyStop` event before `TurnComplete` that carries the
// tool's message.
TEST_F(GuardsTest, APolicyStopEndsTheTurnBeforeAnyLoopCheck) {
    instant_tool("read");
    korvane::testing::ScriptedToolOptions deploy;
    deploy.name = "deploy";
    deploy.images = {ImageContent{"image/png", "AAAA"}};
    deploy.policy_stop = ToolPolicyStop{"deployments need a human"};
    add_tool(std::move(deploy));
    auto& host = start({tool_round({{"c1", "read", "{}"}, {"c2", "deploy", "{}"}})});
    auto turn = host.run_turn("ship it");
    EXPECT_EQ(reason_of(turn), StopReason::PolicyDenied);
    ASSERT_GE(turn.size(), 2u);
    EXPECT_EQ(turn[turn.size() - 2].get_if<EngineEvent::PolicyStop>()->message, "deployments need a human");
    // The read succeeded, yet no images message and no loop message follow the batch.
    EXPECT_TRUE(synthetic_texts().empty());
}

} // namespace
} // namespace nimbrell
