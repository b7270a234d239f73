/*
 * Exercises HookChain by running its coroutines to completion on a runtime and inspecting both the
 * answers and a shared log of calls. ScriptedHook answers whatever a test sets in its public
 * fields. It also edits the conversation, request messages and text pieces it is handed, so the
 * results and the log show each hook seeing what earlier hooks left. Tests cover the empty chain,
 * all in order, first answer stops, and all run with first answer kept, including the default
 * route from offer_continuation to before_finish.
 */
#include "engine/kernel/hook.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell {
namespace {

using korvane::async::Task;

// Which hook ran which operation, in order.
struct HookCallLog {
    // One log is shared by every hook and read by the fixture, so appends and the copy in calls()
    // both take this lock.
    std::mutex lock;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
};

// A hook whose answers are set per test; every call is logged as "<name>.<operation>".
class ScriptedHook : public Hook {
public:
    ScriptedHook(std::string name, std::shared_ptr<HookCallLog> log) : name_(std::move(name)), log_(std::move(log)) {}

    // Answers are public so a test sets them before building the chain; left empty, each means no
    // answer, the same as the base defaults.
    std::optional<std::string> rejection;
    std::optional<std::string> finish_answer;
    std::optional<RateLimitDecision> rate_limit_answer;
    std::optional<korvane::json::Value> query_answer;
    std::string text_suffix; // appended to every text piece this hook filters

    Task<std::optional<std::string>> on_user_prompt(std::string&) override {
        log_->add(name_ + ".on_user_prompt");
        co_return rejection;
    }
    Task<void> refresh_on_turn_start(std::vector<Message>& conversation) override {
        // The size is logged before this hook appends its own message, so the entries show how
        // many messages earlier hooks left: 1, 2, 3 for hooks A, B, C.
        log_->add(name_ + ".refresh_on_turn_start saw " + std::to_string(conversation.size()));
        conversation.push_back(message::system_message("context of " + name_));
        co_return;
    }
    Task<void> on_turn_start(std::span<Message const> conversation) override {
        log_->add(name_ + ".on_turn_start saw " + std::to_string(conversation.size()));
        co_return;
    }
    // Logging from a const method compiles because constness does not reach through the shared_ptr
    // to the log.
    std::optional<korvane::json::Value> sync_query() const override {
        log_->add(name_ + ".sync_query");
        return query_answer;
    }
    Task<void> pre_request(std::vector<Message>& messages, TurnContext const& context) override {
        // The round is logged to show that every hook receives the same context the test passed,
        // here round 2.
        log_->add(name_ + ".pre_request saw " + std::to_string(messages.size()) + " round " +
                  std::to_string(context.round));
        messages.push_back(message::synthetic_user_message("reminder from " + name_));
        co_return;
    }
    Task<void> filter_text(std::string& piece) override {
        log_->add(name_ + ".filter_text saw " + piece);
        // An empty suffix, as hook C keeps in the order test, passes the piece on unchanged.
        piece += text_suffix;
        co_return;
    }
    Task<std::optional<std::string>> before_finish(std::span<Message const>) override {
        log_->add(name_ + ".before_finish");
        co_return finish_answer;
    }
    Task<void> on_turn_end(std::span<Message const>, StopReason reason) override {
        log_->add(name_ + ".on_turn_end " + std::string(to_string(reason)));
        co_return;
    }
    Task<std::optional<RateLimitDecision>> on_rate_limited(RateLimitInfo const&) override {
        log_->add(name_ + ".on_rate_limited");
        co_return rate_limit_answer;
    }

private:
    std::string name_;
    std::shared_ptr<HookCallLog> log_;
};

// A hook that offers its own continuation, with the hidden-round flag set.
class OfferingHook : public Hook {
public:
    // Overrides only offer_continuation, so its before_finish stays the default none and nothing
    // else is logged.
    OfferingHook(std::shared_ptr<HookCallLog> log) : log_(std::move(log)) {}
    Task<std::optional<ContinuationOffer>> offer_continuation(std::span<Message const>) override {
        log_->add("offering.offer_continuation");
        // Both flags true, so the tests can tell this offer from one built by the default route,
        // which is {text, false, false}.
        co_return ContinuationOffer{"verify the result", true, true};
    }

private:
    std::shared_ptr<HookCallLog> log_;
};

class HookChainTest : public ::testing::Test {
protected:
    // Blocks until the task finishes; a failed result becomes a runtime_error so the test fails,
    // and if constexpr skips dereferencing when T is void.
    template <class T>
    T run(Task<T> task) {
        auto result = runtime_.block_on(std::move(task));
        if (!result) throw std::runtime_error(result.error().message);
        if constexpr (!std::is_void_v<T>) return std::move(*result);
    }

    std::shared_ptr<ScriptedHook> hook(std::string name) {
        return std::make_shared<ScriptedHook>(std::move(name), log_);
    }
    // Returns a copy taken under the lock, so comparisons never read the log while it could
    // change.
    std::vector<std::string> calls() {
        std::lock_guard guard(log_->lock);
        return log_->calls;
    }

    korvane::async::Runtime runtime_;
    std::shared_ptr<HookCallLog> log_ = std::make_shared<HookCallLog>();
    // Tests copy this one-message conversation before handing it to a hook that appends, which is
    // why the first hook of each chain logs a size of 1.
    std::vector<Message> conversation_{message::user_message("hi")};
};

TEST_F(HookChainTest, AnEmptyChainDoesNothingAndAnswersNone) {
    HookChain chain({});
    std::vector<Message> conversation = conversation_;
    run(chain.on_session_start(conversation, false));
    run(chain.refresh_on_turn_start(conversation));
    // With no hooks, the mutating operations leave the conversation, prompt, piece and options
    // exactly as passed.
    EXPECT_EQ(conversation, conversation_);
    std::string prompt = "anything at all";
    EXPECT_EQ(run(chain.on_user_prompt(prompt)), std::nullopt);
    EXPECT_EQ(prompt, "anything at all");
    EXPECT_EQ(run(chain.before_finish(conversation)), std::nullopt);
    EXPECT_EQ(run(chain.offer_continuation(conversation)), std::nullopt);
    EXPECT_EQ(run(chain.on_rate_limited(RateLimitInfo{})), std::nullopt);
    EXPECT_EQ(chain.sync_query(), std::nullopt);
    std::string piece = "unchanged";
    run(chain.filter_text(piece));
    run(chain.filter_reasoning(piece));
    EXPECT_EQ(piece, "unchanged");
    RequestOptions options;
    run(chain.before_request(conversation, options, TurnContext{}));
    EXPECT_EQ(options, RequestOptions{});
    run(chain.on_turn_end(conversation, StopReason::Stopped));
    run(chain.on_session_end(conversation));
}

TEST_F(HookChainTest, AllInOrderCallsEveryHookAndHandsOnTheirChanges) {
    auto a = hook("A");
    auto b = hook("B");
    auto c = hook("C");
    a->text_suffix = "+a";
    b->text_suffix = "+b";
    HookChain chain({a, b, c});

    // The refresh runs over every hook first; the turn-start calls then see all that it added.
    std::vector<Message> turn = conversation_;
    run(chain.refresh_on_turn_start(turn));
    // One message plus one appended by each of the three hooks gives 4, with C's last since it
    // runs last.
    ASSERT_EQ(turn.size(), 4u);
    EXPECT_EQ(turn[3].text, "context of C");
    run(chain.on_turn_start(conversation_));
    std::string piece = "text";
    run(chain.filter_text(piece));
    // C's suffix is empty, so the piece ends after B's addition.
    EXPECT_EQ(piece, "text+a+b");

    std::vector<Message> request = conversation_;
    TurnContext context;
    context.round = 2;
    run(chain.pre_request(request, context));
    // Same arithmetic as the refresh: 1 message plus 3 reminders, the last from C.
    ASSERT_EQ(request.size(), 4u);
    EXPECT_EQ(request[3].text, "reminder from C");

    run(chain.on_turn_end(conversation_, StopReason::MaxRounds));

    std::vector<std::string> const expected{
        "A.refresh_on_turn_start saw 1", "B.refresh_on_turn_start saw 2", "C.refresh_on_turn_start saw 3",
        "A.on_turn_start saw 1",         "B.on_turn_start saw 1",         "C.on_turn_start saw 1",
        "A.filter_text saw text",        "B.filter_text saw text+a",      "C.filter_text saw text+a+b",
        "A.pre_request saw 1 round 2",   "B.pre_request saw 2 round 2",   "C.pre_request saw 3 round 2",
        "A.on_turn_end MaxRounds",       "B.on_turn_end MaxRounds",       "C.on_turn_end MaxRounds",
    };
    EXPECT_EQ(calls(), expected);
}

TEST_F(HookChainTest, FirstAnswerStopsTheChain) {
    auto a = hook("A");
    auto b = hook("B");
    auto c = hook("C");
    // B answers all three questions and C gives different answers, so returning C's value, or C
    // appearing in the log, would show the chain went past the first answer.
    b->rejection = "too long";
    c->rejection = "never asked";
    b->rate_limit_answer = RateLimitDecision{RateLimitDecision::RetryAfter{30}};
    c->rate_limit_answer = RateLimitDecision{RateLimitDecision::GiveUp{}};
    b->query_answer = korvane::json::Value("b");
    c->query_answer = korvane::json::Value("c");
    HookChain chain({a, b, c});

    std::string prompt = "write a novel";
    EXPECT_EQ(run(chain.on_user_prompt(prompt)), std::optional<std::string>("too long"));
    EXPECT_EQ(run(chain.on_rate_limited(RateLimitInfo{})),
              std::optional<RateLimitDecision>(RateLimitDecision{RateLimitDecision::RetryAfter{30}}));
    EXPECT_EQ(chain.sync_query(), std::optional<korvane::json::Value>("b"));

    std::vector<std::string> const expected{
        "A.on_user_prompt",  "B.on_user_prompt", "A.on_rate_limited",
        "B.on_rate_limited", "A.sync_query",     "B.sync_query",
    };
    EXPECT_EQ(calls(), expected);
}

TEST_F(HookChainTest, BeforeFinishRunsEveryHookAndKeepsTheFirstAnswer) {
    auto a = hook("A");
    auto b = hook("B");
    auto c = hook("C");
    b->finish_answer = "finish the to-do list";
    c->finish_answer = "a later answer";
    HookChain chain({a, b, c});

    // B's answer is kept even though C answered too, and C still appears in the log.
    EXPECT_EQ(run(chain.before_finish(conversation_)), std::optional<std::string>("finish the to-do list"));
    std::vector<std::string> const expected{"A.before_finish", "B.before_finish", "C.before_finish"};
    EXPECT_EQ(calls(), expected);
}

TEST_F(HookChainTest, AHookWithOnlyBeforeFinishStillOffersAContinuation) {
    // ScriptedHook does not override offer_continuation, so the Hook default calls this hook's
    // before_finish.
    auto only_finish = hook("A");
    only_finish->finish_answer = "continue with step 2";
    HookChain chain({only_finish});

    auto offer = run(chain.offer_continuation(conversation_));
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->text, "continue with step 2");
    // Present and false, not absent: the turn loop treats the two differently.
    EXPECT_EQ(offer->hidden_round, std::optional<bool>(false));
    EXPECT_FALSE(offer->verification);
}

TEST_F(HookChainTest, OfferContinuationRunsEveryHookAndKeepsTheFirstOffer) {
    auto silent = hook("A");
    auto by_default = hook("B");
    by_default->finish_answer = "from before_finish";
    auto offering = std::make_shared<OfferingHook>(log_);
    HookChain chain({silent, by_default, offering});

    auto offer = run(chain.offer_continuation(conversation_));
    // A and B reach offer_continuation through the default, hence their before_finish entries; B's
    // offer is kept, and the overriding hook still runs but its offer is dropped.
    EXPECT_EQ(offer, std::optional<ContinuationOffer>(ContinuationOffer{"from before_finish", false, false}));
    std::vector<std::string> const expected{"A.before_finish", "B.before_finish", "offering.offer_continuation"};
    EXPECT_EQ(calls(), expected);

    // With the overriding hook first, its offer is the first answer and is kept with both flags
    // true.
    HookChain offering_first({offering, by_default});
    EXPECT_EQ(run(offering_first.offer_continuation(conversation_)),
              std::optional<ContinuationOffer>(ContinuationOffer{"verify the result", true, true}));
}

} // namespace
} // namespace nimbrell
