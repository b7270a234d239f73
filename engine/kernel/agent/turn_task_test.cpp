/*
 * Tests the turn task by driving it as a host would: a fixture host sends `TurnControl` messages,
 * reads the `EngineEvent`s, asks for conversation syncs and joins the task, while a scripted
 * provider answers each round from a fixed list. `TaskRecordingHook` logs the session-start,
 * turn-end and session-end hook calls so tests can check them after the fact or block until one
 * happens, and it can reject prompts. Scripted tools and stream limits run on the fixture's test
 * clock, which only moves when a test advances it. Real time is used only to bound blocking waits,
 * so a stuck task fails a test instead of hanging it.
 */
#include "engine/kernel/agent/turn_task.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "engine/kernel/agent/tool_batch.hpp"
#include "engine/kernel/request.hpp"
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
using namespace std::chrono_literals;

// Real-time bound for every wait that blocks the test thread (hook log waits, timer registration
// waits); the task's own waits use the test clock instead, so this never shortens them.
constexpr auto kRealLimit = std::chrono::milliseconds(10'000);

// Records the task-level hook calls and can reject prompts.
class TaskRecordingHook : public Hook {
public:
    // When set, `on_user_prompt` returns it and the task turns down the prompt; the rejection test
    // expects this text to appear as "prompt rejected: too long".
    std::optional<std::string> rejection;

    // `std::to_string(bool)` goes through the `int` overload, so the entry reads "resumed 0" or
    // "resumed 1", as the log checks expect.
    Task<void> on_session_start(std::vector<Message>& conversation, bool resumed) override {
        record("session start, resumed " + std::to_string(resumed) + ", " + std::to_string(conversation.size()) +
               " messages");
        co_return;
    }
    // An empty optional lets the prompt through; any value rejects it with that text.
    Task<std::optional<std::string>> on_user_prompt(std::string&) override { co_return rejection; }
    Task<void> on_turn_end(std::span<Message const>, StopReason reason) override {
        record("turn end " + std::string(to_string(reason)));
        co_return;
    }
    Task<void> on_session_end(std::span<Message const> conversation) override {
        record("session end, " + std::to_string(conversation.size()) + " messages");
        co_return;
    }

    // Returns a copy taken under the lock, so the test thread reads a consistent log while the
    // task may still be recording.
    std::vector<std::string> log() const {
        std::lock_guard guard(lock_);
        return log_;
    }
    // Blocks the test thread until `entry` was recorded.
    bool wait_for(std::string const& entry) {
        // `wait_for` with a predicate checks the log before sleeping and after every notify, so an
        // entry recorded before the call still counts; it returns false once `kRealLimit` of real
        // time has passed.
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kRealLimit,
                                 [&] { return std::find(log_.begin(), log_.end(), entry) != log_.end(); });
    }

private:
    // Every append notifies all waiters so each pending `wait_for` re-checks its own entry.
    void record(std::string entry) {
        std::lock_guard guard(lock_);
        log_.push_back(std::move(entry));
        changed_.notify_all();
    }

    // Mutable so the const `log()` can still lock it.
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

class TurnTaskTest : public korvane::testing::TurnFixture {
protected:
    // Every test's builder gets the shared hook; tests that rebuild `builder_` for each case add
    // `hook_` again themselves.
    TurnTaskTest() { builder_ = engine::builder_add_hook(std::move(builder_), hook_); }

    // A tool that answers "ok" after `delay` on the test clock.
    void slow_tool(std::chrono::milliseconds delay) {
        // Using the test clock means the call finishes only when a test advances `clock_` past
        // `delay`; with 60s it stays running for the whole test.
        korvane::testing::ScriptedToolOptions options;
        options.name = "slow";
        options.clock = clock_;
        options.delay = delay;
        add_tool(std::move(options));
    }

    std::shared_ptr<TaskRecordingHook> hook_ = std::make_shared<TaskRecordingHook>();
};

// Event kinds as strings, in arrival order, for whole-sequence comparisons.
std::vector<std::string> kinds_of(std::vector<EngineEvent> const& events) {
    return korvane::testing::event_kinds(events);
}

// The kinds of `events` that are one of `wanted`, in order.
std::vector<std::string> only(std::vector<EngineEvent> const& events, std::vector<std::string> const& wanted) {
    // Filters in arrival order, so the result shows how the wanted kinds interleave with each
    // other.
    std::vector<std::string> kept;
    for (std::string& kind : korvane::testing::event_kinds(events))
        if (std::find(wanted.begin(), wanted.end(), kind) != wanted.end()) kept.push_back(std::move(kind));
    return kept;
}

TEST_F(TurnTaskTest, UserInputKeepsItsImagesAndAFollowUpIsASyntheticTextOnlyPrompt) {
    // One scripted round per turn: "one" answers the first prompt, "two" the follow-up.
    auto& host = start({answer_round("one"), answer_round("two")});
    ImageContent const image{"image/png", "iVBORw0KGgo="};
    ASSERT_TRUE(host.send(TurnControl::UserInput{"look", {image}}));
    auto first = host.until_turn_complete();
    EXPECT_EQ(kinds_of(first),
              (std::vector<std::string>{"TurnStarted", "StreamOpened", "TextDelta", "RoundUsage", "TurnComplete"}));
    ASSERT_TRUE(host.send(TurnControl::FollowUp{"more"}));
    host.until_turn_complete();

    auto const messages = sync().messages;
    // Four messages: the prompt, its answer, the follow-up and its answer.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].text, "look");
    EXPECT_FALSE(messages[0].synthetic);
    EXPECT_EQ(messages[0].images, std::vector<ImageContent>{image});
    EXPECT_EQ(messages[1].text, "one");
    EXPECT_EQ(messages[2].text, "more");
    EXPECT_TRUE(messages[2].synthetic);
    EXPECT_TRUE(messages[2].images.empty());
    EXPECT_EQ(messages[3].text, "two");
}

TEST_F(TurnTaskTest, AFollowUpKeepsTheToolLoopGuardAndAFreshPromptClearsIt) {
    struct Case {
        bool follow_up;
        bool warned;
    };
    // The follow-up case expects the guard warning in the second turn; the fresh-prompt case
    // expects none.
    for (auto const c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.follow_up ? "follow-up" : "fresh prompt");
        // Each turn runs one batch and then hits the round cap, which leaves the guard's memory as
        // the batch left it.
        builder_ = engine::builder_add_hook(engine::engine_builder_new(), hook_);
        // The builder is rebuilt for each case, so thresholds, round cap and tools from one case
        // never reach the next.
        builder_.tool_loop_thresholds = ToolLoopThresholds{2, 5};
        builder_.max_rounds = 1;
        // A new tool map and name list, so the previous case's "read" is not registered twice.
        tools_ = new_tool_map();
        names_.clear();
        instant_tool("read", "same");
        // Both rounds call "read" with the same arguments, so the second turn's batch is identical
        // to the first's.
        auto& host = start({tool_round({{"a", "read", "{}"}}), tool_round({{"b", "read", "{}"}})});
        host.run_turn("read it");
        if (c.follow_up) {
            ASSERT_TRUE(host.send(TurnControl::FollowUp{"once more"}));
        } else {
            ASSERT_TRUE(host.send(TurnControl::UserInput{"once more", {}}));
        }
        EXPECT_EQ(host.until_turn_complete().back().get_if<EngineEvent::TurnComplete>()->stop_reason,
                  StopReason::MaxRounds);
        // The second turn's batch repeats the first turn's: the guard warns only if it remembers it.
        bool const warned = sync().messages.back().text.starts_with("[Tool-loop guard]");
        EXPECT_EQ(warned, c.warned);
        // Ends this case's host and task before the next case starts a new one.
        host_.reset();
    }
}

// Asks the host before it answers, so that a test can act while the call is running; the host's
// messages arrive in order, so whatever the test sends before the reply is handled first.
class AskingTool : public Tool {
public:
    std::string name() const override { return "ask"; }
    std::string description() const override { return "Answers once the host has."; }
    Value parameters() const override { return Value::object(); }
    Task<ToolResult> execute(std::string, ToolContext context) override {
        // Suspends the call until the host replies to its request; the reply's JSON text becomes
        // the tool output.
        Value answer = co_await request::await_host_reply(*context.host_requests, "request_user_input", Value("ok?"));
        // `false` marks the result as a success.
        co_return ToolResult{"", answer.dump(), {}, false};
    }
};

TEST_F(TurnTaskTest, InputDuringATurnSteersItAtTheNextRoundBoundary) {
    add_tool(std::make_shared<AskingTool>());
    auto& host = start({tool_round({{"c1", "ask", "{}"}}), answer_round("steered")});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    // Waits for the tool's request to reach the host, so the turn is known to be inside its tool
    // call.
    auto asked = host.wait_for<EngineEvent::HostRequest>();
    ASSERT_TRUE(asked);
    // Sent before the reply, so the task handles it first, while the call is still open, and takes
    // it as steering.
    ASSERT_TRUE(host.send(TurnControl::UserInput{"also check the tests", {}}));
    ASSERT_TRUE(host.reply(asked->id, Value("yes")));
    auto rest = host.until_turn_complete();
    // Events after the host request: the answered call, then the steering input, then the second
    // round that answers it.
    EXPECT_EQ(kinds_of(rest), (std::vector<std::string>{"ToolCallResult", "Steered", "StreamOpened", "TextDelta",
                                                        "RoundUsage", "TurnComplete"}));
    auto const& steered = *rest[1].get_if<EngineEvent::Steered>();
    EXPECT_EQ(steered.count, 1u);
    EXPECT_EQ(steered.inputs.front().text, "also check the tests");
    // Taken into the same turn as a genuine user message, right after the tool result.
    Message const last = provider_->requests().back().messages.back();
    EXPECT_EQ(last.text, "also check the tests");
    EXPECT_FALSE(last.synthetic);
    // Waits 50 ms of real time to show the steering input did not queue a turn of its own.
    EXPECT_FALSE(host.next(std::chrono::milliseconds(50))); // no second turn
}

TEST_F(TurnTaskTest, FollowUpsSyncsAndCompactionsWaitForTheTurnAndRunInArrivalOrder) {
    // The one-second call keeps the first turn open while the test queues the follow-ups, the sync
    // and the compaction.
    slow_tool(1s);
    auto& host =
        start({tool_round({{"c1", "slow", "{}"}}), answer_round("first"), answer_round("f1"), answer_round("f2")});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    ASSERT_TRUE(host.wait_for<EngineEvent::ToolCallStarted>());
    ASSERT_TRUE(host.send(TurnControl::FollowUp{"f1"}));
    ASSERT_TRUE(host.send(TurnControl::SyncMessages{}));
    ASSERT_TRUE(host.send(TurnControl::FollowUp{"f2"}));
    ASSERT_TRUE(host.send(TurnControl::Compact{"focus"}));
    // Waits in real time until the slow call has registered its timer; advancing the clock earlier
    // would fire nothing and leave the turn waiting.
    ASSERT_TRUE(clock_->wait_for_timers(1, kRealLimit));
    clock_->advance(1s);
    ASSERT_TRUE(host.wait_for<EngineEvent::CompactionDone>());

    // Arrival order is kept: first turn, f1's turn, the sync, f2's turn, then the compaction.
    EXPECT_EQ(only(host.events(), {"TurnStarted", "TurnComplete", "MessagesSync", "CompactionDone"}),
              (std::vector<std::string>{"TurnStarted", "TurnComplete", "TurnStarted", "TurnComplete", "MessagesSync",
                                        "TurnStarted", "TurnComplete", "CompactionDone"}));
    // The sync between the follow-ups shows the first follow-up's turn and nothing of the second.
    auto const& synced = std::find_if(host.events().begin(), host.events().end(),
                                      [](EngineEvent const& e) { return e.is<EngineEvent::MessagesSync>(); })
                             ->get_if<EngineEvent::MessagesSync>()
                             ->snapshot;
    ASSERT_FALSE(synced.messages.empty());
    EXPECT_EQ(synced.messages.back().text, "f1");
    // Turn ids start at 1, so after the prompt's turn and f1's turn the highest id is 2.
    EXPECT_EQ(synced.last_turn_id, 2u);
}

TEST_F(TurnTaskTest, CancelAndStopDuringAStream) {
    struct Case {
        char const* name;
        TurnControl control;
        bool marker;
    };
    for (auto const& c : {Case{"cancel", TurnControl::Cancel{}, true}, Case{"stop", TurnControl::Stop{}, false}}) {
        SCOPED_TRACE(c.name);
        builder_ = engine::builder_add_hook(engine::engine_builder_new(), hook_);
        // One round whose stream sends "partial" and then never ends by itself, so the turn ends
        // only through the control message.
        auto& host = start({{korvane::testing::text("partial"), korvane::testing::stall()}});
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        ASSERT_TRUE(host.wait_for<EngineEvent::TextDelta>());
        ASSERT_TRUE(host.send(c.control));
        auto rest = host.until_turn_complete();
        EXPECT_EQ(kinds_of(rest), (std::vector<std::string>{"TurnCancelled", "TurnComplete"}));
        EXPECT_EQ(rest.back().get_if<EngineEvent::TurnComplete>()->stop_reason, StopReason::Cancelled);

        // Nothing of the turn reached the conversation but its prompt, which a cancelled turn
        // without assistant output takes back; only a cancel leaves the interruption marker.
        std::vector<Message> messages;
        if (c.marker) {
            messages = sync().messages;
            // A cancel ends only the turn; the task stays up for further prompts.
            EXPECT_FALSE(host.task_finished());
        } else {
            // After a Stop during a turn the task emits one last `MessagesSync` before it ends,
            // unlike a Stop while idle, which ends without one.
            auto synced = host.wait_for<EngineEvent::MessagesSync>();
            ASSERT_TRUE(synced);
            messages = synced->snapshot.messages;
            EXPECT_TRUE(host.join().has_value());
        }
        // Cancel leaves just the interruption marker; Stop leaves an empty conversation.
        ASSERT_EQ(messages.size(), c.marker ? 1u : 0u);
        if (c.marker) {
            EXPECT_TRUE(message::is_user_interruption_marker(messages[0]));
        }
        host_.reset();
    }
}

TEST_F(TurnTaskTest, CancelDuringAToolCallAnswersItAsCancelled) {
    for (bool const answers_open_calls : {false, true}) {
        SCOPED_TRACE(answers_open_calls ? "open calls answered" : "turn taken back");
        builder_ = engine::builder_add_hook(engine::engine_builder_new(), hook_);
        // Decides whether a cancel keeps the turn with its open call answered, or cuts the
        // conversation back to before the prompt.
        builder_.cancel_answers_open_calls = answers_open_calls;
        tools_ = new_tool_map();
        names_.clear();
        // Sixty seconds on the test clock, which is never advanced, so the call is still running
        // when the cancel arrives.
        slow_tool(60s);
        auto& host = start({tool_round({{"c1", "slow", "{}"}})});
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        ASSERT_TRUE(host.wait_for<EngineEvent::ToolCallStarted>());
        ASSERT_TRUE(host.send(TurnControl::Cancel{}));
        auto rest = host.until_turn_complete();
        ASSERT_EQ(kinds_of(rest), (std::vector<std::string>{"ToolCallResult", "TurnCancelled", "TurnComplete"}));
        ToolResult const& result = rest[0].get_if<EngineEvent::ToolCallResult>()->result;
        // The running call is answered with the cancellation text as an error result in both
        // cases.
        EXPECT_EQ(result.output, engine::kCancelledWhileRunningText);
        EXPECT_TRUE(result.is_error);

        auto const messages = sync().messages;
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(message::is_user_interruption_marker(messages.back()));
        // Kept with its answered call, or cut back to before the prompt.
        EXPECT_EQ(messages.size(), answers_open_calls ? 4u : 1u);
        host_.reset();
    }
}

TEST_F(TurnTaskTest, StopWhileIdleEndsTheTaskWithoutASync) {
    auto& host = start({answer_round("hi")});
    host.run_turn("hello");
    ASSERT_TRUE(host.send(TurnControl::Stop{}));
    ASSERT_TRUE(host.join().has_value());
    EXPECT_EQ(host.kinds().back(), "TurnComplete");
    // Two messages reach the session-end hook: the prompt and its answer.
    EXPECT_EQ(hook_->log().back(), "session end, 2 messages");
    // A message sent to a finished task comes back to the sender.
    EXPECT_FALSE(host.send(TurnControl::UserInput{"anyone?", {}}));
}

TEST_F(TurnTaskTest, ClosingTheControlChannelDuringAToolCallAbandonsTheTurn) {
    // The second call waits for the first, which holds the batch's exclusion lock.
    slow_tool(60s);
    // Two calls in one batch; the second waits behind the first, so abandoning happens with one
    // call running and one pending.
    auto& host = start({tool_round({{"c1", "slow", "{}"}, {"c2", "slow", R"({"n":2})"}})});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    ASSERT_TRUE(host.wait_for<EngineEvent::ToolCallStarted>());
    // Closing the control channel ends the task even though the turn is in the middle of a call.
    host.drop_control();
    ASSERT_TRUE(host.join().has_value());

    // No further event of the turn and no TurnComplete: only the conversation reached so far.
    EXPECT_EQ(host.kinds(), (std::vector<std::string>{"TurnStarted", "StreamOpened", "RoundUsage", "ToolBatchStarted",
                                                      "ToolCallStarted", "MessagesSync"}));
    auto const& synced = host.events().back().get_if<EngineEvent::MessagesSync>()->snapshot;
    // The prompt and the assistant message carrying both calls; no tool result was added before
    // the turn was abandoned.
    ASSERT_EQ(synced.messages.size(), 2u);
    EXPECT_EQ(synced.messages[1].tool_calls.size(), 2u);
    // The session-end hook still runs on the abandoned conversation; no turn-end entry is logged.
    EXPECT_EQ(hook_->log(),
              (std::vector<std::string>{"session start, resumed 0, 0 messages", "session end, 2 messages"}));

    TurnOutcome outcome;
    for (EngineEvent const& event : host.events()) engine::record_turn_event(outcome, event);
    // Without a `TurnComplete` and with no join error, `join_turn_task` reports an internal error
    // of class `Engine`.
    TurnOutcome const joined = engine::join_turn_task(outcome, false, std::nullopt);
    EXPECT_EQ(joined.stop_reason, StopReason::InternalError);
    EXPECT_EQ(joined.error_message, "agent task ended without a TurnComplete event");
    EXPECT_EQ(joined.error_code, "internal_error");
    EXPECT_EQ(joined.error_class, ErrorClass::Engine);
}

TEST_F(TurnTaskTest, ClosingTheControlChannelWhileIdleEndsTheTaskWithoutASync) {
    auto& host = start({answer_round("hi")});
    host.run_turn("hello");
    host.drop_control();
    ASSERT_TRUE(host.join().has_value());
    EXPECT_EQ(host.kinds().back(), "TurnComplete");
    EXPECT_EQ(hook_->log().back(), "session end, 2 messages");
}

TEST_F(TurnTaskTest, ARejectedPromptLeavesTheConversationAsItWas) {
    hook_->rejection = "too long";
    // No rounds are scripted: a rejected prompt never reaches the provider.
    auto& host = start({});
    auto events = host.run_turn("a very long prompt");
    ASSERT_EQ(kinds_of(events), (std::vector<std::string>{"Error", "TurnComplete"}));
    auto const& error = *events[0].get_if<EngineEvent::Error>();
    EXPECT_EQ(error.message, "prompt rejected: too long");
    EXPECT_EQ(error.error_class, ErrorClass::Engine);
    // A rejection carries no error code.
    EXPECT_FALSE(error.code);
    EXPECT_EQ(events[1].get_if<EngineEvent::TurnComplete>()->stop_reason, StopReason::PromptRejected);
    // The rejected prompt is not added to the conversation.
    EXPECT_TRUE(sync().messages.empty());
    EXPECT_EQ(provider_->request_count(), 0u);
}

TEST_F(TurnTaskTest, StartingFromASnapshot) {
    // An assistant message with an open call "t1" and meta ids turn 7, request 11.
    Message answered = message::assistant_with_tool_calls("", {{"t1", "read", "{}"}});
    answered.meta = MessageMeta{};
    answered.meta->turn_id = 7;
    answered.meta->request_id = 11;
    struct Case {
        char const* name;
        std::uint32_t version;
        std::vector<std::string> warnings;
        std::vector<std::string> texts; // of the conversation before the new turn
        std::uint64_t next_turn_id;
        std::uint64_t next_request_id;
    };
    // Version 1 restores the conversation: its answered open call shows up as "(cancelled)", and
    // ids continue at turn 8 and request 11 + 1 = 12; version 2 is refused with a warning, so the
    // task starts from the system prompt with ids 1 and 1.
    for (auto const& c : {Case{"version 1", 1, {}, {"old question", "", "(cancelled)"}, 8, 12},
                          Case{"version 2",
                               2,
                               {"unsupported snapshot version 2 (kernel supports 1); starting empty"},
                               {"be brief"},
                               1,
                               1}}) {
        SCOPED_TRACE(c.name);
        builder_ = engine::builder_add_hook(engine::engine_builder_new(), hook_);
        builder_.system_prompt = "be brief";
        builder_ = engine::builder_set_messages(
            std::move(builder_),
            ConversationSnapshot{{message::user_message("old question"), answered}, 3, 0, 0, c.version});
        auto& host = start({answer_round("new")});
        // Synced before any turn, so it shows the restored or freshly started conversation.
        auto before = sync();
        std::vector<std::string> texts;
        for (Message const& m : before.messages) texts.push_back(m.text);
        // A restored conversation gets no new system message, and its open call is answered.
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(before.epoch, c.version == 1 ? 3u : 0u);
        std::vector<std::string> warnings;
        // Warnings are read from events sent before the first turn.
        for (EngineEvent const& e : host.events())
            if (auto const* w = e.get_if<EngineEvent::Warning>()) warnings.push_back(w->message);
        EXPECT_EQ(warnings, c.warnings);

        // Turn and request ids go on from the restored conversation's.
        auto usage = host.run_turn("next");
        auto const used = std::find_if(usage.begin(), usage.end(),
                                       [](EngineEvent const& e) { return e.is<EngineEvent::RoundUsage>(); });
        ASSERT_NE(used, usage.end());
        EXPECT_EQ(used->get_if<EngineEvent::RoundUsage>()->meta.turn_id, c.next_turn_id);
        EXPECT_EQ(used->get_if<EngineEvent::RoundUsage>()->meta.request_id, c.next_request_id);
        host_.reset();
    }
}

TEST_F(TurnTaskTest, AHostRequestTheHostCanNeverSeeDoesNotHoldTheTurn) {
    // The host stopped reading events but kept its control sender, and requests have no timeout:
    // the round-cap checkpoint must not wait for an answer that cannot come.
    builder_.max_rounds = 1;
    builder_.host_checkpoints = true;
    instant_tool("read");
    auto& host = start({tool_round({{"c1", "read", "{}"}})});
    // The host keeps its control sender but no longer reads events, so nothing can answer the
    // checkpoint's host request.
    host.drop_events();
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    // The turn must still end, as the hook log shows, within `kRealLimit` of real time.
    EXPECT_TRUE(hook_->wait_for("turn end MaxRounds"));
    // Then closing the control channel must let the idle task end so the join succeeds.
    host.drop_control();
    EXPECT_TRUE(host.join().has_value());
}

TEST_F(TurnTaskTest, ASingleTurnRunnerCollectsItsOutcome) {
    instant_tool("read", "file text");
    // Built by hand rather than through `start()`, since this test drives the raw `TurnHandle`
    // itself.
    provider_ = std::make_shared<ScriptedProvider>(
        std::vector<ScriptedRound>{tool_round({{"c1", "read", "{}"}}), answer_round("all done")}, clock_);
    builder_ = engine::builder_set_tools(engine::builder_set_provider(std::move(builder_), provider_),
                                         tool::registry_subset(*tools_, names_));
    // `value()` assumes the builder is complete; building fails otherwise.
    TurnHandle handle = engine::start_turn(runtime_, engine::build_engine(std::move(builder_)).value());

    // The way sub-agents drive one turn: prompt, collect, stop after TurnComplete, join.
    auto runner = [](TurnHandle handle) -> Task<TurnOutcome> {
        (void)unbounded_send_turn_control(handle.control, TurnControl::UserInput{"summarise", {}});
        TurnOutcome outcome;
        bool seen = false;
        std::optional<korvane::async::JoinError> join_error;
        for (;;) {
            TurnStreamItem item = co_await engine::next_turn_event(handle.events, handle.task);
            if (auto* event = std::get_if<TurnStreamItem::Event>(&item.value)) {
                engine::record_turn_event(outcome, event->event);
                if (event->event.is<EngineEvent::TurnComplete>()) {
                    seen = true;
                    (void)unbounded_send_turn_control(handle.control, TurnControl::Stop{});
                }
                continue;
            }
            // A `TaskEnded` item already carries the join result; after `EventsEnded` the runner
            // still has to join the task itself.
            auto ended = std::holds_alternative<TurnStreamItem::TaskEnded>(item.value)
                             ? std::get<TurnStreamItem::TaskEnded>(item.value).result
                             : co_await handle.task.join();
            if (!ended) join_error = ended.error();
            break;
        }
        // A clean join after a seen `TurnComplete` returns the outcome unchanged.
        co_return engine::join_turn_task(std::move(outcome), seen, join_error);
    };
    auto outcome = runtime_.block_on(runner(std::move(handle)));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->text, "all done");
    ASSERT_EQ(outcome->tool_results.size(), 1u);
    EXPECT_EQ(outcome->tool_results[0].output, "file text");
    // `Stopped` is the stop reason of a turn the model finished normally.
    EXPECT_EQ(outcome->stop_reason, StopReason::Stopped);
    EXPECT_FALSE(outcome->error_message);
}

TEST(JoinTurnTask, ReportsHowATaskEndedWithoutTurnComplete) {
    // An outcome that already holds a provider error, used to check what `join_turn_task` keeps or
    // replaces.
    TurnOutcome with_error;
    with_error.text = "partial";
    with_error.error_message = "boom";
    with_error.error_code = "provider";
    with_error.http_status = 500;
    with_error.stop_reason = StopReason::ProviderError;
    struct Case {
        char const* name;
        TurnOutcome outcome;
        bool seen;
        std::optional<korvane::async::JoinError> error;
        std::optional<std::string> message;
        StopReason reason;
    };
    for (auto const& c : {
             // Seen and cleanly joined: the outcome comes back as it was, even with an error stop
             // reason.
             Case{"seen, clean: unchanged even with an error reason", with_error, true, std::nullopt, "boom",
                  StopReason::ProviderError},
             Case{"not seen", TurnOutcome{}, false, std::nullopt, "agent task ended without a TurnComplete event",
                  StopReason::InternalError},
             Case{"panicked, with an earlier error", with_error, true,
                  korvane::async::JoinError{"bad access", korvane::async::JoinErrorKind::Exception},
                  "agent task panicked: bad access; previous error: boom", StopReason::InternalError},
             Case{"aborted", TurnOutcome{}, false,
                  korvane::async::JoinError{korvane::async::detail::kTaskDestroyed,
                                            korvane::async::JoinErrorKind::Destroyed},
                  "agent task cancelled or aborted: task was destroyed before it finished", StopReason::InternalError},
         }) {
        SCOPED_TRACE(c.name);
        TurnOutcome const joined = engine::join_turn_task(c.outcome, c.seen, c.error);
        EXPECT_EQ(joined.error_message, c.message);
        EXPECT_EQ(joined.stop_reason, c.reason);
        EXPECT_EQ(joined.text, c.outcome.text); // what was collected stays
        // Every internal-error case replaces the code and class and clears the HTTP status, but
        // keeps the collected text.
        if (c.reason == StopReason::InternalError) {
            EXPECT_EQ(joined.error_code, "internal_error");
            EXPECT_EQ(joined.error_class, ErrorClass::Engine);
            EXPECT_FALSE(joined.http_status);
        } else {
            // Without an internal error nothing at all may change.
            EXPECT_EQ(joined, c.outcome);
        }
    }
}

} // namespace
} // namespace nimbrell
