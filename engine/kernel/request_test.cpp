/*
 * Exercises host requests from the host's side. The fixture builds a `PendingRequests` whose event
 * channel ends in `host_`, spawns askers on a runtime driven by a manual clock, reads each
 * `HostRequest` as the host would, and answers with `resolve_host_request`. The cases cover id
 * numbering, dropped unknown or repeated replies, release by cancellation, a host that stopped
 * reading, a dropped state, and timeouts. Timeouts run on the manual clock or on the steady clock.
 */
#include "engine/kernel/request.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell {
namespace {

using korvane::json::Value;
using namespace std::chrono_literals;

// Real-time bound for `wait_for_timers`, so a test fails instead of hanging if an asker never arms
// its timer.
constexpr auto kRealLimit = std::chrono::milliseconds(10'000);

// The runtime takes its timers from this clock; with the manual clock, time moves only through
// `advance`.
korvane::async::RuntimeOptions with_clock(std::shared_ptr<korvane::async::Clock> clock) {
    korvane::async::RuntimeOptions options;
    options.clock = std::move(clock);
    return options;
}

class HostRequestTest : public ::testing::Test {
protected:
    // A fresh request state for one turn task, its event channel's host end kept here.
    void make_pending(std::optional<PendingRequests::Duration> timeout, std::shared_ptr<korvane::async::Clock> clock) {
        // The host end is kept so tests can read the emitted events, or reset it to stop reading
        // them.
        auto [events, host] = korvane::async::unbounded_channel<EngineEvent>();
        host_.emplace(std::move(host));
        pending_ = request::new_pending_requests(std::move(events), timeout, std::move(clock));
    }

    // Starts one asker on the runtime.
    korvane::async::JoinHandle<Value> ask(std::string kind, Value payload) {
        // The asker runs only once spawned; `await_host_reply` does nothing until awaited.
        return runtime_.spawn(request::await_host_reply(*pending_, std::move(kind), std::move(payload)));
    }

    // The next event the host sees; the asker emits it only after registering.
    EngineEvent::HostRequest next_request() {
        // Blocks until the asker has emitted, and it emits only after registering, so a reply sent
        // right after this returns finds its entry.
        auto event = runtime_.block_on(host_->recv());
        EXPECT_TRUE(event.has_value() && event->has_value());
        auto* request = (*event)->get_if<EngineEvent::HostRequest>();
        EXPECT_NE(request, nullptr);
        // Falls back to an empty request so the test can go on after the failed expectations
        // above.
        return request ? *request : EngineEvent::HostRequest{};
    }

    // A failed asker reports its error and yields a string no test expects, so the caller's
    // comparison fails as well.
    static Value answer_of(korvane::async::JoinHandle<Value>& asker) {
        auto result = asker.wait();
        EXPECT_TRUE(result.has_value()) << result.error().message;
        return result ? *result : Value("asker failed");
    }

    std::shared_ptr<korvane::async::ManualClock> clock_ = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime_{with_clock(clock_)};
    std::optional<EngineEventReceiver> host_;
    std::shared_ptr<PendingRequests> pending_;
};

TEST_F(HostRequestTest, AReplySentAsSoonAsTheEventIsSeenAlwaysArrives) {
    make_pending(std::nullopt, nullptr);
    // The host's answer is returned as it is, JSON null included (indistinguishable from no answer).
    std::vector<Value> const answers{Value{{"decision", "allow"}}, Value("yes"), Value(nullptr), Value::array({1, 2})};
    for (std::uint64_t round = 0; round < 40; ++round) {
        Value const& answer = answers[round % answers.size()];
        auto asker = ask("approval", Value{{"tool", "bash"}, {"round", round}});
        auto request = next_request();
        EXPECT_EQ(request.kind, "approval");
        EXPECT_EQ(request.payload, (Value{{"tool", "bash"}, {"round", round}}));
        EXPECT_EQ(request.id, round + 1); // ids count from 1 per turn task
        request::resolve_host_request(*pending_, request.id, answer);
        EXPECT_EQ(answer_of(asker), answer);
    }
    // Every answered request has removed its own entry.
    EXPECT_EQ(pending_->waiting_count(), 0u);
}

TEST_F(HostRequestTest, UnknownAndRepeatedRepliesAreDropped) {
    make_pending(std::nullopt, nullptr);
    auto first = ask("request_user_input", Value("which file?"));
    auto first_request = next_request();

    // Id 99 was never issued: the reply is dropped and the first asker keeps waiting.
    request::resolve_host_request(*pending_, 99, Value("never issued"));
    EXPECT_EQ(pending_->waiting_count(), 1u);
    EXPECT_FALSE(first.is_finished());

    request::resolve_host_request(*pending_, first_request.id, Value("main.cpp"));
    EXPECT_EQ(answer_of(first), Value("main.cpp"));

    // A second reply to the answered id must not reach the next request.
    auto second = ask("request_user_input", Value("and the line?"));
    auto second_request = next_request();
    EXPECT_EQ(second_request.id, first_request.id + 1);
    // The first entry left the map when it was answered, so this stale reply is dropped instead of
    // reaching the second request.
    request::resolve_host_request(*pending_, first_request.id, Value("stale"));
    EXPECT_EQ(pending_->waiting_count(), 1u);
    request::resolve_host_request(*pending_, second_request.id, Value(42));
    EXPECT_EQ(answer_of(second), Value(42));
}

TEST_F(HostRequestTest, ConcurrentRequestsGetConsecutiveIdsAndAreAnsweredIndependently) {
    make_pending(std::nullopt, nullptr);
    auto a = ask("approval", Value("A"));
    auto b = ask("approval", Value("B"));
    auto one = next_request();
    auto two = next_request();
    // Compared as sets: the two spawned askers may take ids 1 and 2 in either order.
    EXPECT_EQ((std::set<std::uint64_t>{one.id, two.id}), (std::set<std::uint64_t>{1, 2}));

    // Answered in the reverse order of their ids.
    auto const& later = one.id > two.id ? one : two;
    auto const& earlier = one.id > two.id ? two : one;
    // Each answer is built from its request's payload, so each asker's result proves it got its
    // own reply whichever id it took.
    request::resolve_host_request(*pending_, later.id, Value("for " + later.payload.get<std::string>()));
    request::resolve_host_request(*pending_, earlier.id, Value("for " + earlier.payload.get<std::string>()));
    EXPECT_EQ(answer_of(a), Value("for A"));
    EXPECT_EQ(answer_of(b), Value("for B"));
}

TEST_F(HostRequestTest, CancelReleasesEveryWaitingRequestWithNull) {
    make_pending(std::nullopt, nullptr);
    std::vector<korvane::async::JoinHandle<Value>> askers;
    for (int i = 0; i < 3; ++i) askers.push_back(ask("approval", Value(i)));
    // Draining the three events ensures all three are registered before the release.
    for (int i = 0; i < 3; ++i) next_request();
    EXPECT_EQ(pending_->waiting_count(), 3u);

    request::cancel_host_requests(*pending_);
    EXPECT_EQ(pending_->waiting_count(), 0u);
    for (auto& asker : askers) EXPECT_EQ(answer_of(asker), Value(nullptr));

    // Requests made after the release wait as usual.
    auto after = ask("approval", Value("after"));
    auto request = next_request();
    // Ids keep counting across a release: 1 to 3 were used, so the next is 4.
    EXPECT_EQ(request.id, 4u);
    request::resolve_host_request(*pending_, request.id, Value("allow"));
    EXPECT_EQ(answer_of(after), Value("allow"));
}

TEST_F(HostRequestTest, ARequestTheHostCanNeverSeeAnswersNullAtOnce) {
    // The host stopped reading events but kept its control sender, and no timeout is set: nothing
    // could ever answer, so the asker must not wait (its turn would hang for good).
    make_pending(std::nullopt, nullptr);
    // Dropping the receiver makes the asker's emit fail, which must end the request at once.
    host_.reset();
    auto asker = ask("round_cap_checkpoint", Value("unseen"));
    EXPECT_EQ(answer_of(asker), Value(nullptr));
    EXPECT_EQ(pending_->waiting_count(), 0u);
}

TEST_F(HostRequestTest, DroppingTheStateAnswersWaitingRequestsWithNull) {
    make_pending(std::nullopt, nullptr);
    auto asker = ask("approval", Value("x"));
    next_request();
    // Destroying the state drops the waiting sender, which answers the asker with null.
    pending_.reset(); // the turn task ended
    EXPECT_EQ(answer_of(asker), Value(nullptr));
}

TEST_F(HostRequestTest, ATimedOutRequestAnswersNullAndLeavesTheMap) {
    make_pending(2s, clock_);
    auto asker = ask("approval", Value("slow host"));
    auto request = next_request();
    // Waits until the asker has armed its timeout timer; advancing earlier would move time past a
    // timer that does not exist yet.
    ASSERT_TRUE(clock_->wait_for_timers(1, kRealLimit));

    // One millisecond short of the 2 s deadline: the timer is still pending and the entry still
    // registered.
    clock_->advance(1999ms);
    EXPECT_EQ(clock_->pending_timers(), 1u); // not due yet: still waiting
    EXPECT_EQ(pending_->waiting_count(), 1u);

    // Reaches exactly 2 s, so the timer fires and the asker withdraws its entry and answers null.
    clock_->advance(1ms);
    EXPECT_EQ(answer_of(asker), Value(nullptr));
    EXPECT_EQ(pending_->waiting_count(), 0u);
    request::resolve_host_request(*pending_, request.id, Value("too late")); // dropped
    EXPECT_EQ(pending_->waiting_count(), 0u);
}

TEST_F(HostRequestTest, AReplyAtTheSameWakeAsTheDeadlineWins) {
    make_pending(2s, clock_);
    // Repeated for thirty rounds because the reply and the deadline race inside the runtime.
    for (int round = 0; round < 30; ++round) {
        auto asker = ask("output_truncation_checkpoint", Value(round));
        auto request = next_request();
        ASSERT_TRUE(clock_->wait_for_timers(1, kRealLimit));
        // Both the reply and the deadline are there before the asker wakes up again.
        request::resolve_host_request(*pending_, request.id, Value("continue"));
        // The reply already took the entry, so when the deadline fires, `withdraw` finds nothing
        // and the asker reads the reply from its one-shot.
        clock_->advance(2s);
        EXPECT_EQ(answer_of(asker), Value("continue")) << "round " << round;
    }
}

TEST_F(HostRequestTest, AReplyBeforeTheDeadlineIsReturned) {
    make_pending(2s, clock_);
    auto asker = ask("round_cap_checkpoint", Value::object());
    auto request = next_request();
    ASSERT_TRUE(clock_->wait_for_timers(1, kRealLimit));
    // Halfway to the deadline, so the reply arrives well before the timer.
    clock_->advance(1s);
    request::resolve_host_request(*pending_, request.id, Value(true));
    EXPECT_EQ(answer_of(asker), Value(true));
}

TEST_F(HostRequestTest, WithoutAClockTheSteadyClockMeasuresTheTimeout) {
    // With no clock, the request builds a steady clock on its own executor; 1 ms of real time
    // passes while `answer_of` waits.
    make_pending(1ms, nullptr);
    auto asker = ask("approval", Value("nobody answers"));
    EXPECT_EQ(answer_of(asker), Value(nullptr));
    EXPECT_EQ(pending_->waiting_count(), 0u);
}

TEST(ApprovalDecisionValue, OneDeniesEverythingElseAllows) {
    struct Case {
        ApprovalDecision decision;
        char const* json;
    };
    // Values 2 and 255 lie outside the named decisions and must still allow.
    for (auto const& c : std::vector<Case>{{ApprovalDecision::Deny, R"({"decision":"deny"})"},
                                           {ApprovalDecision::Allow, R"({"decision":"allow"})"},
                                           {ApprovalDecision{2}, R"({"decision":"allow"})"},
                                           {ApprovalDecision{255}, R"({"decision":"allow"})"}}) {
        EXPECT_EQ(engine::approval_decision_value(c.decision).dump(), c.json) << int(c.decision);
    }
}

} // namespace
} // namespace nimbrell
