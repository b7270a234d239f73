/*
 * Checks the kernel's event vocabulary and channels. Each StopReason prints its exact name through
 * both to_string and operator<<, and keeps its declaration index as its number. Compaction trigger
 * labels depend only on the trigger kind. Events from a sender and its copies arrive in send
 * order. A raw send to a channel whose receiver was destroyed hands the value back, while
 * emit_event drops it without failing.
 */
#include "engine/kernel/events.hpp"

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrell {
namespace {

TEST(StopReasonText, EveryReasonPrintsItsExactName) {
    // The table must list reasons in declaration order, because the loop compares each reason's
    // number with its position; a new reason goes at the end of both the enumeration and this
    // table.
    std::vector<std::pair<StopReason, std::string_view>> const names{
        {StopReason::Stopped, "Stopped"},
        {StopReason::MaxRounds, "MaxRounds"},
        {StopReason::MaxContinuations, "MaxContinuations"},
        {StopReason::RepeatLoop, "RepeatLoop"},
        {StopReason::ToolLoopDetected, "ToolLoopDetected"},
        {StopReason::ProviderError, "ProviderError"},
        {StopReason::InternalError, "InternalError"},
        {StopReason::Timeout, "Timeout"},
        {StopReason::Cancelled, "Cancelled"},
        {StopReason::PromptRejected, "PromptRejected"},
        {StopReason::PolicyDenied, "PolicyDenied"},
        {StopReason::RateLimited, "RateLimited"},
        {StopReason::StoppedByPolicy, "StoppedByPolicy"},
        {StopReason::RunawayFuse, "RunawayFuse"},
        {StopReason::InvariantViolated, "InvariantViolated"},
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const [reason, name] = names[i];
        // Declaration order is part of the enumeration: hosts store the numbers.
        EXPECT_EQ(static_cast<std::size_t>(reason), i) << name;
        EXPECT_EQ(to_string(reason), name);
        // The stream operator is checked on its own so it must print the same text as to_string.
        std::ostringstream printed;
        printed << reason;
        EXPECT_EQ(printed.str(), name);
    }
}

TEST(CompactionTriggerText, HostsShowTheThreeKinds) {
    // Only the alternative decides the label: Manual gives "manual" both with a reason text and
    // default-built, and the payload numbers play no part.
    EXPECT_EQ(compaction_trigger_label({CompactionTrigger::Auto{0.91f}}), "auto");
    EXPECT_EQ(compaction_trigger_label({CompactionTrigger::Manual{"tests"}}), "manual");
    EXPECT_EQ(compaction_trigger_label({CompactionTrigger::Manual{}}), "manual");
    EXPECT_EQ(compaction_trigger_label({CompactionTrigger::Overflow{2}}), "overflow");
}

TEST(EventChannel, EventsArriveInOrderFromEveryClonedSender) {
    auto [turn, host] = korvane::async::unbounded_channel<EngineEvent>();
    // Copying the sender gives a second handle on the same channel, so both feed the one receiver
    // in the order the sends happen.
    EngineEventSender tool_output = turn; // a clone, as a tool's output callback holds
    engine::emit_event(turn, EngineEvent::TurnStarted{});
    engine::emit_event(tool_output, EngineEvent::ToolOutputChunk{"c1", "a"});
    engine::emit_event(turn, EngineEvent::TextDelta{"hello"});
    engine::emit_event(turn, EngineEvent::TurnComplete{StopReason::Stopped});

    std::vector<EngineEvent> seen;
    while (auto event = host.try_recv()) seen.push_back(std::move(*event));
    std::vector<EngineEvent> const expected{EngineEvent::TurnStarted{}, EngineEvent::ToolOutputChunk{"c1", "a"},
                                            EngineEvent::TextDelta{"hello"},
                                            EngineEvent::TurnComplete{StopReason::Stopped}};
    EXPECT_EQ(seen, expected);
    // The assertion stops the test if the last event is another kind, so the get_if result
    // dereferenced on the next line is never null.
    ASSERT_TRUE(seen.back().is<EngineEvent::TurnComplete>());
    EXPECT_EQ(seen.back().get_if<EngineEvent::TurnComplete>()->stop_reason, StopReason::Stopped);
}

TEST(EventChannel, AnEventForAHostThatStoppedListeningIsDropped) {
    auto [turn, host] = korvane::async::unbounded_channel<EngineEvent>();
    { auto gone = std::move(host); }

    // host was moved into a block-scoped local and destroyed at its closing brace, so every send
    // below finds no receiver.
    EngineEvent const error = EngineEvent::Error{"boom", "internal_error", 500, ErrorClass::Engine, true};
    // The raw send hands the event back untouched; the emit swallows it and returns normally.
    EXPECT_EQ(unbounded_send_engine_event(turn, error), std::optional<EngineEvent>(error));
    engine::emit_event(turn, error);
    // A second emit after a dropped one still returns normally, and is_closed confirms the channel
    // knows its receiver is gone.
    engine::emit_event(turn, EngineEvent::TurnComplete{StopReason::Stopped});
    EXPECT_TRUE(turn.is_closed());
}

TEST(ControlChannel, AMessageForAFinishedTurnTaskIsHandedBackUnchanged) {
    std::vector<TurnControl> const messages{
        TurnControl::UserInput{"fix the build", {ImageContent{"image/png", "iVBORw0KGgo="}}},
        TurnControl::FollowUp{"continue"},
        TurnControl::HostReply{korvane::json::Value{{"decision", "allow"}}, 3},
        TurnControl::SyncMessages{},
        TurnControl::Compact{"keep the plan"},
        TurnControl::Cancel{},
        TurnControl::Stop{},
    };
    for (auto const& message : messages) {
        // A fresh channel per message with its receiver destroyed at once, so each alternative,
        // with or without payload, is sent into a closed channel on its own.
        auto [host, task] = korvane::async::unbounded_channel<TurnControl>();
        { auto finished = std::move(task); }
        EXPECT_EQ(unbounded_send_turn_control(host, message), std::optional<TurnControl>(message));
    }
}

TEST(ControlChannel, AListeningTurnTaskReceivesTheMessage) {
    auto [host, task] = korvane::async::unbounded_channel<TurnControl>();
    // An empty result means the message was queued, so the receiver can take it with try_recv
    // without awaiting.
    EXPECT_EQ(unbounded_send_turn_control(host, TurnControl::Cancel{}), std::nullopt);
    auto received = task.try_recv();
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(received->is<TurnControl::Cancel>());
}

} // namespace
} // namespace nimbrell
