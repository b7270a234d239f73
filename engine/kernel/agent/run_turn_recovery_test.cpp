/*
 * Drives turns through scripted provider failures to check each recovery path of the turn loop:
 * compaction after a context overflow, retry backoff inside the wait budget, rate-limit waits and
 * hook decisions, broken and silent streams, empty and malformed rounds, and replies cut by the
 * output limit. Time runs on the fixture's test clock. `pass_next_pause` waits until the turn arms
 * a timer, measures it against `next_deadline` and advances the clock by exactly that much. This
 * lets a test record every pause in order and compare the pauses with the expected backoff. Events
 * are picked out by kind with `all_of_kind`, and the conversation is read back through a messages
 * sync.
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
using korvane::testing::failure;
using korvane::testing::finish;
using korvane::testing::open_failure;
using korvane::testing::ScriptedProvider;
using korvane::testing::ScriptedRound;
using korvane::testing::stall;
using korvane::testing::stream_error;
using korvane::testing::text;
using Kinds = std::vector<std::string>;
using Duration = korvane::async::Clock::duration;
using namespace std::chrono_literals;

// The start of the synthetic message that follows a kept partial reply after a broken stream; the
// tests match it as a prefix.
constexpr std::string_view kInterrupted = "[The previous assistant stream was interrupted.";
// The start of the synthetic prompt sent after a reply cut by the output limit; it is the last
// message of the next request.
constexpr std::string_view kOutputLimit = "Output limit hit — your last response was cut off before finishing.";

class RecoveryTest : public korvane::testing::TurnFixture {
protected:
    // Waits until the turn sleeps on the test clock, and lets that time pass; returns how long the
    // sleep was.
    Duration pass_next_pause() {
        // If no timer appears within 10 s, a zero pause is recorded, so the caller's comparison of
        // pause lists fails too.
        if (!clock_->wait_for_timers(1, 10s)) {
            ADD_FAILURE() << "the turn did not pause";
            return Duration::zero();
        }
        // The pause is the distance to the earliest pending deadline; for a first 503 backoff it
        // is 3 s, and advancing by that much wakes the turn.
        Duration const pause = *clock_->next_deadline() - clock_->now();
        clock_->advance(pause);
        return pause;
    }

    std::vector<Message> conversation() {
        EXPECT_TRUE(host_->send(TurnControl::SyncMessages{}));
        auto synced = host_->wait_for<EngineEvent::MessagesSync>();
        return synced ? synced->snapshot.messages : std::vector<Message>{};
    }
};

// Copies every event of type `T`, in the order the events arrived.
template <class T>
std::vector<T> all_of_kind(std::vector<EngineEvent> const& events) {
    std::vector<T> found;
    for (EngineEvent const& event : events)
        if (T const* wanted = event.get_if<T>()) found.push_back(*wanted);
    return found;
}

StopReason recovery_reason_of(std::vector<EngineEvent> const& events) {
    return events.back().get_if<EngineEvent::TurnComplete>()->stop_reason;
}

// `times` copies of the same round, for failures that repeat on every request.
std::vector<ScriptedRound> repeat(ScriptedRound const& round, int times) {
    return std::vector<ScriptedRound>(times, round);
}

// Four 413 failures: the first three are each compacted and retried (attempts 0, 1, 2). The fourth
// exceeds `kMaxRoundCompactions`, so the provider's message and status go out as the `Error`, and
// the turn ends as `ProviderError` after 4 requests.
TEST_F(RecoveryTest, AContextOverflowIsCompactedAndRetriedAtMostThreeTimes) {
    auto& host = start(repeat({open_failure(failure("request too large", 413))}, 4));
    auto events = host.run_turn("go");
    EXPECT_EQ(korvane::testing::event_kinds(events),
              (Kinds{"TurnStarted", "Warning", "CompactionDone", "Warning", "CompactionDone", "Warning",
                     "CompactionDone", "Error", "TurnComplete"}));
    auto const warnings = all_of_kind<EngineEvent::Warning>(events);
    for (std::size_t attempt = 0; attempt < warnings.size(); ++attempt)
        EXPECT_EQ(warnings[attempt].message,
                  "context overflow on round 1 (attempt " + std::to_string(attempt) + "); compacting and retrying");
    auto const error = all_of_kind<EngineEvent::Error>(events).at(0);
    EXPECT_EQ(error.message, "request too large");
    EXPECT_EQ(error.http_status, 413);
    EXPECT_EQ(recovery_reason_of(events), StopReason::ProviderError);
    EXPECT_EQ(provider_->request_count(), 4u);
}

// The backoff doubles from 3 s: 3, 6 and 12 s. The fourth 503 then ends the turn. The
// remaining-seconds field counts down from a 600 s budget: 600−3=597, 597−6=591, 591−12=579. The
// attempt numbers run 2, 3, 4.
TEST_F(RecoveryTest, RetryableErrorsWaitThreeSixAndTwelveSecondsThenGiveUp) {
    auto& host = start(repeat({open_failure(failure("HTTP 503: busy", 503, ErrorClass::Retryable))}, 4));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    std::vector<Duration> pauses;
    for (int i = 0; i < 3; ++i) pauses.push_back(pass_next_pause());
    auto events = host.until_turn_complete();
    EXPECT_EQ(pauses, (std::vector<Duration>{3s, 6s, 12s}));

    auto const scheduled = all_of_kind<EngineEvent::RetryScheduled>(events);
    auto const retrying = all_of_kind<EngineEvent::RoundRetrying>(events);
    ASSERT_EQ(scheduled.size(), 3u);
    ASSERT_EQ(retrying.size(), 3u);
    std::uint64_t const waits[] = {3, 6, 12};
    std::uint64_t const left[] = {597, 591, 579};
    for (std::uint32_t i = 0; i < 3; ++i) {
        // Both event kinds carry the same reason text for a retryable failure, whatever the
        // provider's message says; that message only reaches the final `Error`.
        EXPECT_EQ(scheduled[i], (EngineEvent::RetryScheduled{"上游服务暂时不可用", waits[i], i + 1, 3}));
        EXPECT_EQ(retrying[i], (EngineEvent::RoundRetrying{"上游服务暂时不可用", waits[i], left[i], i + 2}));
    }
    EXPECT_EQ(all_of_kind<EngineEvent::Error>(events).at(0).message, "HTTP 503: busy");
    EXPECT_EQ(recovery_reason_of(events), StopReason::ProviderError);
}

// A retry-after of 0 is raised to 1 s, and one of 300 is cut to 60 s. Without retry-after and with
// a 10 s budget, the waits are 3 s and 6 s, and the third is cut to the 1 s left (10−3−6). The
// next failure then ends the turn. `max_round_retries` of 10 keeps the retry count from ending the
// turn first.
TEST_F(RecoveryTest, RetryDelaysFollowTheServerAndStayInsideTheBudget) {
    struct Case {
        char const* name;
        std::optional<std::uint64_t> retry_after;
        std::chrono::milliseconds budget;
        std::vector<Duration> pauses;
        StopReason reason;
    };
    for (auto const& c :
         {Case{"retry after 0 waits a second", 0, 600s, {1s}, StopReason::Stopped},
          Case{"retry after 300 waits a minute", 300, 600s, {60s}, StopReason::Stopped},
          Case{"the last wait is cut to the budget", std::nullopt, 10s, {3s, 6s, 1s}, StopReason::ProviderError}}) {
        SCOPED_TRACE(c.name);
        reset();
        builder_.retry_budget = c.budget;
        builder_.max_round_retries = 10;
        ProviderFailure error = failure("overloaded", 529, ErrorClass::Retryable);
        error.retry_after = c.retry_after;
        auto script = repeat({open_failure(error)}, static_cast<int>(c.pauses.size()) + 1);
        // The script holds one failure per expected pause plus one more round; in the cases that
        // should succeed, that last round is an answer.
        if (c.reason == StopReason::Stopped) script.back() = answer_round("fine");
        auto& host = start(std::move(script));
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        std::vector<Duration> pauses;
        for (std::size_t i = 0; i < c.pauses.size(); ++i) pauses.push_back(pass_next_pause());
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(recovery_reason_of(host.until_turn_complete()), c.reason);
    }
}

// The first 429 without retry-after brings a quiet 1 s wait with no `RateLimited` event. Each of
// the next four waits is announced as auto-resuming, with a reset time equal to the pause taken.
// The sixth 429 goes past `kMaxRateLimitWaits` and ends the turn as `RateLimited` with a final
// notice and no `Error` event.
TEST_F(RecoveryTest, A429WithoutRetryAfterWaitsASecondQuietlyThenBacksOffAndGivesUpAfterFiveWaits) {
    auto& host = start(repeat({open_failure(failure("slow down", 429, ErrorClass::Retryable))}, 6));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    std::vector<Duration> pauses;
    for (int i = 0; i < 5; ++i) pauses.push_back(pass_next_pause());
    auto events = host.until_turn_complete();
    EXPECT_EQ(recovery_reason_of(events), StopReason::RateLimited);

    auto const limited = all_of_kind<EngineEvent::RateLimited>(events);
    ASSERT_EQ(limited.size(), 5u); // the first, quiet wait has none
    EXPECT_EQ(pauses[0], 1s);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(limited[i].auto_resuming);
        ASSERT_TRUE(limited[i].secs_until_reset);
        EXPECT_EQ(pauses[i + 1], std::chrono::seconds(*limited[i].secs_until_reset));
        EXPECT_FALSE(limited[i].server_message);
    }
    // The final notice has no reset time and empty descriptive fields, carries the provider's
    // message as it came, and is not auto-resuming.
    EXPECT_EQ(limited[4], (EngineEvent::RateLimited{std::nullopt, "", "", "slow down", false}));
    EXPECT_TRUE(all_of_kind<EngineEvent::Error>(events).empty());
}

// Answers every rate limit with a fixed decision and counts how often it was asked.
class RateLimitHook : public Hook {
public:
    // A null decision leaves the engine to handle the rate limit in its own way.
    explicit RateLimitHook(std::optional<RateLimitDecision> decision) : decision_(std::move(decision)) {}
    Task<std::optional<RateLimitDecision>> on_rate_limited(RateLimitInfo const&) override {
        // Atomic, because the hook may be called on the turn's strand while the test reads the
        // count on its own thread.
        ++asked;
        co_return decision_;
    }
    std::atomic<int> asked{0};

private:
    std::optional<RateLimitDecision> decision_;
};

// A retry-after of 7 with no hook decision brings one announced 7 s wait, and then the answer. An
// `insufficient_quota` code ends the turn at once without asking the hook. A hook's give-up
// decision fills the notice: its reset time and texts appear, and the server message is "wait",
// taken from "HTTP 429: wait".
TEST_F(RecoveryTest, RateLimitDecisions) {
    ProviderFailure with_delay = failure("HTTP 429: wait", 429, ErrorClass::Retryable);
    with_delay.retry_after = 7;
    ProviderFailure quota = failure("insufficient quota", 429, ErrorClass::Retryable, "insufficient_quota");
    struct Case {
        char const* name;
        ProviderFailure error;
        std::optional<RateLimitDecision> hook_decision;
        std::vector<Duration> pauses;
        std::vector<EngineEvent::RateLimited> notices;
        StopReason reason;
        int hook_asked;
    };
    for (auto const& c : {
             Case{"retry-after is waited for, announced",
                  with_delay,
                  std::nullopt,
                  {7s},
                  {{7, "", "", std::nullopt, true}},
                  StopReason::Stopped,
                  1},
             Case{"an empty quota is not the hooks' to decide",
                  quota,
                  RateLimitDecision{RateLimitDecision::RetryAfter{1}},
                  {},
                  {{std::nullopt, "", "", "insufficient quota", false}},
                  StopReason::RateLimited,
                  0},
             Case{"the hook's decision wins",
                  with_delay,
                  RateLimitDecision{RateLimitDecision::GiveUpAfter{3600, "resets at 10:00", "hourly limit"}},
                  {},
                  {{3600, "resets at 10:00", "hourly limit", "wait", false}},
                  StopReason::RateLimited,
                  1},
         }) {
        SCOPED_TRACE(c.name);
        reset();
        auto hook = std::make_shared<RateLimitHook>(c.hook_decision);
        // `builder_add_hook` takes the builder by value and returns the extended one, so the
        // result is assigned back.
        builder_ = engine::builder_add_hook(std::move(builder_), hook);
        auto& host = start({{open_failure(c.error)}, answer_round("after the wait")});
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        std::vector<Duration> pauses;
        for (std::size_t i = 0; i < c.pauses.size(); ++i) pauses.push_back(pass_next_pause());
        auto events = host.until_turn_complete();
        EXPECT_EQ(pauses, c.pauses);
        EXPECT_EQ(all_of_kind<EngineEvent::RateLimited>(events), c.notices);
        EXPECT_EQ(recovery_reason_of(events), c.reason);
        EXPECT_EQ(hook->asked, c.hook_asked);
    }
}

// A 429 that arrives after text has streamed ends the turn even though its retry-after of 5 s
// would allow a wait. The streamed text stays as the assistant message after the prompt, and the
// notice carries the 5 s but is not auto-resuming.
TEST_F(RecoveryTest, A429InsideAStreamKeepsWhatArrivedAndStopsEvenWhenItCouldWait) {
    ProviderFailure error = failure("too many", 429, ErrorClass::Retryable);
    error.retry_after = 5;
    auto& host = start({{text("half an answer"), stream_error(error)}});
    auto events = host.run_turn("go");
    EXPECT_EQ(recovery_reason_of(events), StopReason::RateLimited);
    EXPECT_EQ(all_of_kind<EngineEvent::RateLimited>(events),
              (std::vector<EngineEvent::RateLimited>{{5, "", "", "too many", false}}));
    auto const messages = conversation();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, Role::Assistant);
    EXPECT_EQ(messages[1].text, "half an answer");
}

// A stream that breaks after some text is continued once per turn: the text is kept, a notice is
// added, and the round is sent again. A second break ends the turn, as `Timeout` for the idle code
// and as `ProviderError` for a transport break. There is no continuation when nothing arrived
// before the break, or when a tool call was still streaming.
TEST_F(RecoveryTest, ABrokenStreamAfterOutputIsContinuedOncePerTurn) {
    auto broken = [](std::string code) {
        return failure("stream broke", std::nullopt, ErrorClass::Retryable, std::move(code));
    };
    struct Case {
        char const* name;
        std::vector<ScriptedRound> script;
        StopReason reason;
        bool continued;
    };
    std::string const transport = "stream_transport_interrupted";
    std::string const idle = "stream_idle_timeout";
    for (auto const& c : {
             Case{"continued, then finished",
                  {{text("first half"), stream_error(broken(transport))}, answer_round("second half")},
                  StopReason::Stopped,
                  true},
             Case{"a second break ends the turn",
                  {{text("first half"), stream_error(broken(transport))},
                   {text("more"), stream_error(broken(transport))}},
                  StopReason::ProviderError,
                  true},
             Case{"a second silence ends it as a time-out",
                  {{text("first half"), stream_error(broken(idle))}, {text("more"), stream_error(broken(idle))}},
                  StopReason::Timeout,
                  true},
             Case{"nothing to continue from", {{stream_error(broken(transport))}}, StopReason::ProviderError, false},
             Case{"a tool call was being streamed",
                  {{text("calling"), korvane::testing::event(ProviderEvent::ToolCallDelta{0, "c1", "read", "{"}),
                    stream_error(broken(transport))}},
                  StopReason::ProviderError,
                  false},
         }) {
        SCOPED_TRACE(c.name);
        reset();
        auto& host = start(c.script);
        auto events = host.run_turn("go");
        EXPECT_EQ(recovery_reason_of(events), c.reason);
        auto const recoveries = all_of_kind<EngineEvent::StreamRecovery>(events);
        if (!c.continued) {
            EXPECT_TRUE(recoveries.empty());
            continue;
        }
        ASSERT_FALSE(recoveries.empty());
        // The first recovery event is sent when the continuation starts; a second one, with its
        // last field true, follows only when the continued round completes.
        EXPECT_EQ(recoveries[0], (EngineEvent::StreamRecovery{1, 1, false}));
        if (c.reason == StopReason::Stopped) {
            EXPECT_EQ(recoveries, (std::vector<EngineEvent::StreamRecovery>{{1, 1, false}, {1, 1, true}}));
        } else {
            EXPECT_EQ(recoveries.size(), 1u);
        }
        // What arrived is kept, and the model is told to go on from it rather than start over.
        auto const messages = conversation();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[1].text, "first half");
        EXPECT_TRUE(messages[2].synthetic);
        EXPECT_TRUE(messages[2].text.starts_with(kInterrupted));
    }
}

// With a 1 s idle limit, each of the six stalls costs 1 s of silence. The five reconnects in
// between wait 200 ms, doubling up to 3200 ms, which makes 11 pauses. Reported wait seconds are
// whole seconds rounded down (200, 400, 800 ms → 0; 1600 → 1; 3200 → 3). The sixth silence goes
// past `kMaxReconnects` and ends the turn as `Timeout`.
TEST_F(RecoveryTest, ASilentStreamIsReconnectedFiveTimesThenGivenUp) {
    builder_.stream_idle_timeout = 1s;
    auto& host = start(repeat({stall()}, 6));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    std::vector<Duration> pauses;
    for (int i = 0; i < 11; ++i) pauses.push_back(pass_next_pause());
    auto events = host.until_turn_complete();
    // Each silence is the idle limit; each reconnect waits twice as long as the one before.
    EXPECT_EQ(pauses, (std::vector<Duration>{1s, 200ms, 1s, 400ms, 1s, 800ms, 1s, 1600ms, 1s, 3200ms, 1s}));
    std::vector<std::uint64_t> wait_secs;
    std::vector<std::uint32_t> attempts;
    for (auto const& r : all_of_kind<EngineEvent::RoundRetrying>(events)) {
        EXPECT_EQ(r.reason, "模型响应超时");
        wait_secs.push_back(r.wait_secs);
        attempts.push_back(r.attempt);
    }
    EXPECT_EQ(wait_secs, (std::vector<std::uint64_t>{0, 0, 0, 1, 3}));
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(all_of_kind<EngineEvent::Error>(events).at(0).message, "stream timeout after automatic reconnects");
    EXPECT_EQ(recovery_reason_of(events), StopReason::Timeout);
    EXPECT_EQ(provider_->request_count(), 6u);
}

// The first stream waits the full 300 s first-output limit. After a 200 ms reconnect, the
// reconnected stream waits only 120 s, even though the configured limit is higher. A 400 ms
// reconnect follows, and the third round answers.
TEST_F(RecoveryTest, AReconnectedStreamWaitsAtMostTheRecoveryLimit) {
    builder_.first_output_timeout = 300s;
    auto& host = start({{stall()}, {stall()}, answer_round("back")});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    std::vector<Duration> pauses;
    for (int i = 0; i < 4; ++i) pauses.push_back(pass_next_pause());
    EXPECT_EQ(pauses, (std::vector<Duration>{300s, 200ms, 120s, 400ms}));
    EXPECT_EQ(recovery_reason_of(host.until_turn_complete()), StopReason::Stopped);
}

TEST_F(RecoveryTest, WithoutATimeLimitASilentStreamWaitsUntilCancelled) {
    auto& host = start({{stall()}});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    ASSERT_TRUE(host.wait_for<EngineEvent::StreamOpened>());
    // With no first-output or idle limit set, opening the stream arms no timer at all, so only a
    // cancel can end the wait.
    EXPECT_EQ(clock_->pending_timers(), 0u);
    ASSERT_TRUE(host.send(TurnControl::Cancel{}));
    EXPECT_EQ(recovery_reason_of(host.until_turn_complete()), StopReason::Cancelled);
}

// Each of the first five empty rounds is retried after 1, 1, 2, 2 and 3 s, that is, retry n waits
// n/2 seconds rounded up. The sixth empty round goes past `kMaxEmptyRoundRetries` and ends the
// turn with an `Engine` class error as `ProviderError`.
TEST_F(RecoveryTest, EmptyRoundsAreRetriedFiveTimesThenTheTurnEnds) {
    auto& host = start(repeat({finish()}, 6));
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    std::vector<Duration> pauses;
    for (int i = 0; i < 5; ++i) pauses.push_back(pass_next_pause());
    auto events = host.until_turn_complete();
    EXPECT_EQ(pauses, (std::vector<Duration>{1s, 1s, 2s, 2s, 3s}));
    Kinds warnings;
    for (auto const& w : all_of_kind<EngineEvent::Warning>(events)) warnings.push_back(w.message);
    EXPECT_EQ(warnings, (Kinds{"模型返回空响应，1 秒后重试(1/5)...", "模型返回空响应，1 秒后重试(2/5)...",
                               "模型返回空响应，2 秒后重试(3/5)...", "模型返回空响应，2 秒后重试(4/5)...",
                               "模型返回空响应，3 秒后重试(5/5)..."}));
    auto const error = all_of_kind<EngineEvent::Error>(events).at(0);
    EXPECT_EQ(error.message, "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。");
    EXPECT_EQ(error.error_class, ErrorClass::Engine);
    EXPECT_EQ(recovery_reason_of(events), StopReason::ProviderError);
}

// A malformed event followed by a normal finish counts as an empty round. It takes the same 1 s
// first pause, but its warning text is different, and the answer in the next round ends the turn
// normally.
TEST_F(RecoveryTest, AnUnreadableRoundIsRetriedWithItsOwnNotice) {
    auto& host = start({{korvane::testing::event(ProviderEvent::Malformed{}), finish()}, answer_round("readable")});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    EXPECT_EQ(pass_next_pause(), 1s);
    auto events = host.until_turn_complete();
    EXPECT_EQ(all_of_kind<EngineEvent::Warning>(events),
              (std::vector<EngineEvent::Warning>{{"响应格式异常，1 秒后重试(1/5)..."}}));
    EXPECT_EQ(recovery_reason_of(events), StopReason::Stopped);
}

// Five rounds are each cut by the output limit. The first four are continued, with attempts 1 to 4
// out of 4. The fifth cut is left as it is: one warning carrying `length_limit_notice()` is sent,
// and the turn still ends as `Stopped`, not as an error.
TEST_F(RecoveryTest, RepliesCutByTheOutputLimitAreContinuedAtMostFourTimes) {
    std::vector<ScriptedRound> script;
    for (int i = 1; i <= 5; ++i) script.push_back({text("part " + std::to_string(i)), finish(true)});
    auto& host = start(std::move(script));
    auto events = host.run_turn("write a long file");
    std::vector<std::uint32_t> attempts;
    for (auto const& c : all_of_kind<EngineEvent::LengthContinuation>(events)) {
        EXPECT_EQ(c.max_attempts, 4u);
        attempts.push_back(c.attempt);
    }
    EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(all_of_kind<EngineEvent::Warning>(events),
              (std::vector<EngineEvent::Warning>{{std::string(engine::length_limit_notice())}}));
    EXPECT_EQ(engine::length_limit_notice(),
              "模型这次回复达到了长度上限，内容可能没写完。可以让它「继续」，会接着把剩下的部分补完。");
    EXPECT_EQ(recovery_reason_of(events), StopReason::Stopped);
    EXPECT_TRUE(provider_->requests()[1].messages.back().text.starts_with(kOutputLimit));
}

TEST_F(RecoveryTest, TheTruncationCheckpointAsksTheHostOnceContinuationsStopHelping) {
    // The same long opening twice: the model is starting over, so no automatic continuation.
    std::string const opening(100, 'a');
    for (bool const go_on : {true, false}) {
        SCOPED_TRACE(go_on ? "host continues" : "host declines");
        reset();
        builder_.host_checkpoints = true;
        // Both cut rounds begin with the same 100 characters, so the second attempt counts as
        // starting over. With host checkpoints on, the host is asked after 1 of 4 attempts.
        auto& host = start({{text(opening), finish(true)}, {text(opening), finish(true)}, answer_round("the end")});
        ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
        auto request = host.wait_for<EngineEvent::HostRequest>();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->kind, "output_truncation_checkpoint");
        EXPECT_EQ(request->payload, (Value{{"attempts", 1}, {"max_attempts", 4}}));
        ASSERT_TRUE(host.reply(request->id, Value{{"continue", go_on}}));
        auto rest = host.until_turn_complete();
        EXPECT_EQ(recovery_reason_of(rest), StopReason::Stopped);
        // `events()` holds everything the host received in this case, so this also checks that no
        // length-limit warning was sent before the checkpoint.
        EXPECT_TRUE(all_of_kind<EngineEvent::Warning>(host.events()).empty());
        // If the host continues, the third request carries the output-limit prompt and gets the
        // final answer; if it declines, the turn ends after 2 requests, and still as `Stopped`.
        EXPECT_EQ(provider_->request_count(), go_on ? 3u : 2u);
        if (go_on) {
            EXPECT_TRUE(provider_->requests()[2].messages.back().text.starts_with(kOutputLimit));
        }
    }
}

} // namespace
} // namespace nimbrell
