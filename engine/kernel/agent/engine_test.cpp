/*
 * Tests the engine builder and a few small engine helpers. It checks that a builder given only a
 * provider and tools yields the listed defaults, that setters replace and release what they held,
 * that hooks and middleware keep the order they were added in, and which error a missing provider
 * or registry reports. Table-driven cases pin down parse_reasoning_effort and
 * select_stream_timeout. Two finish_turn tests show that hooks run before TurnComplete is emitted
 * and that a closed receiver does not fail the turn. Stubs give the builder the smallest objects
 * it accepts, and Runtime::block_on drives each coroutine to completion.
 */
#include "engine/kernel/agent/engine.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "engine/kernel/agent/finish_turn.hpp"

namespace nimbrell {
namespace {

using korvane::async::Task;
using namespace std::chrono_literals;

// Provider whose every chat call fails at once with an empty ProviderFailure; these tests only
// need a provider to hold, never a reply.
class StubProvider : public Provider {
public:
    std::string_view name() const override { return "stub"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {}; }
    void set_session_id(std::string) override {}
    Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&) override {
        co_return std::unexpected(ProviderFailure{});
    }
};

// Middleware that lets every tool call go ahead unchanged.
class StubMiddleware : public Middleware {
public:
    Task<MiddlewareDecision> before_tool(ToolCall&, std::shared_ptr<Tool> const&,
                                         std::shared_ptr<PendingRequests> const&) override {
        co_return MiddlewareDecision::Continue{};
    }
};

// Persister that accepts every snapshot and keeps nothing, so it can be installed and compared by
// pointer.
class StubPersister : public Persister {
public:
    std::expected<void, std::string> save(ConversationSnapshot const&) override { return {}; }
};

// Logs "<name>" on turn start and, on turn end, whether `TurnComplete` had already been sent.
class OrderHook : public Hook {
public:
    // With host left null, on_turn_end always logs "not sent yet". The pointer is not owned and
    // must outlive the hook.
    OrderHook(std::string name, std::shared_ptr<std::vector<std::string>> log, EngineEventReceiver* host = nullptr)
        : name_(std::move(name)), log_(std::move(log)), host_(host) {}
    Task<void> on_turn_start(std::span<Message const>) override {
        log_->push_back(name_);
        co_return;
    }
    Task<void> on_turn_end(std::span<Message const> conversation, StopReason reason) override {
        // try_recv takes the event it reads, so a TurnComplete already in the channel would be
        // consumed here and missing from the test's own later try_recv.
        bool const complete_already_sent = host_ && host_->try_recv().has_value();
        log_->push_back(name_ + " saw the end: " + std::string(to_string(reason)) + ", " +
                        std::to_string(conversation.size()) + " messages, TurnComplete " +
                        (complete_already_sent ? "already sent" : "not sent yet"));
        co_return;
    }

private:
    std::string name_;
    // Shared by every hook in a chain, so all their entries land in one vector in call order.
    std::shared_ptr<std::vector<std::string>> log_;
    EngineEventReceiver* host_;
};

// Selecting no names from a fresh tool map gives a registry with no tools that still satisfies the
// builder's tools requirement.
std::shared_ptr<ToolRegistry> empty_registry() {
    auto map = new_tool_map();
    return tool::registry_subset(*map, {});
}

// The smallest builder that builds: the stub provider plus an empty registry.
EngineBuilder minimal_builder() {
    return engine::builder_set_tools(
        engine::builder_set_provider(engine::engine_builder_new(), std::make_shared<StubProvider>()), empty_registry());
}

TEST(EngineBuilderTest, AProviderAndToolsAloneGiveTheDefaults) {
    auto provider = std::make_shared<StubProvider>();
    auto tools = empty_registry();
    Engine const engine =
        engine::build_engine(
            engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(), provider), tools))
            .value();
    EXPECT_EQ(engine.provider, provider);
    EXPECT_EQ(engine.tools, tools);
    EXPECT_TRUE(engine.middleware.empty());
    ASSERT_NE(engine.hooks, nullptr);
    // Even with no hooks added, hooks is a HookChain, so this reference cast succeeds and its list
    // is empty.
    EXPECT_TRUE(dynamic_cast<HookChain const&>(*engine.hooks).hooks().empty());
    ASSERT_NE(engine.compactor, nullptr);
    // The compactor defaults to a NullCompactor object, not to null.
    EXPECT_NE(dynamic_cast<NullCompactor*>(engine.compactor.get()), nullptr);
    EXPECT_EQ(engine.persister, nullptr);
    ASSERT_NE(engine.clock, nullptr);
    EXPECT_EQ(engine.conversation, std::nullopt);
    EXPECT_EQ(engine.system_prompt, "");
    EXPECT_EQ(engine.working_dir, std::nullopt);
    EXPECT_EQ(engine.shared_working_dir, nullptr);
    EXPECT_FALSE(engine.cancel_token.has_value());
    EXPECT_EQ(engine.session_id, nullptr);
    // The setting is stored as this variant, so Plain::Auto has to be wrapped in it for the
    // comparison.
    EXPECT_EQ(engine.request_options.reasoning.setting,
              (std::variant<ReasoningOption::Plain, std::string>(ReasoningOption::Plain::Auto)));
    EXPECT_EQ(engine.request_options.max_output_tokens, std::nullopt);
    EXPECT_EQ(engine.request_options.output_limit_extra, std::nullopt);
    EXPECT_FALSE(engine.request_options.stream);
    EXPECT_EQ(engine.request_options.reasoning_effort, std::nullopt);
    EXPECT_EQ(engine.max_parallel_tools, std::nullopt);
    EXPECT_EQ(engine.tool_output_cap, 65536u);
    EXPECT_EQ(engine.max_rounds, std::nullopt);
    // Rounds are unbounded by default, but offer continuations stop at 50, retries at 3 within a
    // 600 s budget, and recovery waits at 120 s.
    EXPECT_EQ(engine.max_offer_continuations, std::optional<std::uint32_t>(50));
    EXPECT_EQ(engine.max_round_retries, 3u);
    EXPECT_EQ(engine.retry_budget, 600s);
    EXPECT_EQ(engine.stream_idle_timeout, std::nullopt);
    EXPECT_EQ(engine.first_output_timeout, std::nullopt);
    EXPECT_EQ(engine.recovery_timeout, std::optional<std::chrono::milliseconds>(120s));
    EXPECT_EQ(engine.host_request_timeout, std::nullopt);
    EXPECT_EQ(engine.auto_compact_threshold, std::nullopt);
    EXPECT_EQ(engine.tool_loop_thresholds, std::nullopt);
    EXPECT_FALSE(engine.cancel_answers_open_calls);
    EXPECT_FALSE(engine.host_checkpoints);
}

TEST(EngineBuilderTest, SettersReplaceAndReleaseWhatTheyReplace) {
    auto first = std::make_shared<StubProvider>();
    // Watches whether anything still owns the first provider once the second setter replaces it.
    std::weak_ptr<Provider> first_alive = first;
    auto second = std::make_shared<StubProvider>();
    auto builder =
        engine::builder_set_provider(engine::builder_set_provider(minimal_builder(), std::move(first)), second);
    // The builder held the last reference to first, so replacing it destroys the object.
    EXPECT_TRUE(first_alive.expired());

    // The default compactor is owned only by the builder, so replacing it must free it.
    std::weak_ptr<Compactor> null_compactor = builder.compactor;
    auto compactor = std::make_shared<NullCompactor>();
    builder = engine::builder_set_compactor(std::move(builder), compactor);
    EXPECT_TRUE(null_compactor.expired());

    auto persister = std::make_shared<StubPersister>();
    builder = engine::builder_set_persister(std::move(builder), persister);

    ConversationSnapshot older;
    older.epoch = 1;
    ConversationSnapshot newer;
    newer.messages.push_back(message::user_message("restored"));
    newer.epoch = 4;
    // A second set_messages replaces the first snapshot outright: the engine ends up with the
    // epoch-4 snapshot holding one message.
    builder = engine::builder_set_messages(engine::builder_set_messages(std::move(builder), older), newer);

    std::string session = "session-1";
    builder = engine::builder_set_session_id(std::move(builder), "session-0");
    // Session ids are held as shared const strings; this weak pointer watches the one made from
    // "session-0".
    std::weak_ptr<std::string const> old_session = builder.session_id;
    builder = engine::builder_set_session_id(std::move(builder), session);
    // The builder took its own copy of the string, so this change leaves the stored id at
    // "session-1".
    session = "changed afterwards";
    EXPECT_TRUE(old_session.expired());

    korvane::async::CancellationToken token;
    builder = engine::builder_set_cancel_token(std::move(builder), token);

    Engine const engine = engine::build_engine(std::move(builder)).value();
    EXPECT_EQ(engine.provider, second);
    EXPECT_EQ(engine.compactor, compactor);
    EXPECT_EQ(engine.persister, persister);
    EXPECT_EQ(engine.conversation, std::optional<ConversationSnapshot>(newer));
    ASSERT_NE(engine.session_id, nullptr);
    EXPECT_EQ(*engine.session_id, "session-1");
    ASSERT_TRUE(engine.cancel_token.has_value());
    token.cancel();
    EXPECT_TRUE(engine.cancel_token->is_cancelled()); // the same token, not a copy of its state
}

TEST(EngineBuilderTest, HooksAndMiddlewaresKeepTheOrderTheyWereAddedIn) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto m1 = std::make_shared<StubMiddleware>();
    auto m2 = std::make_shared<StubMiddleware>();
    auto builder = minimal_builder();
    // Three hooks named A, B and C are added in that order, all writing to one log.
    for (auto name : {"A", "B", "C"})
        builder = engine::builder_add_hook(std::move(builder), std::make_shared<OrderHook>(name, log));
    builder = engine::builder_add_middleware(engine::builder_add_middleware(std::move(builder), m1), m2);
    Engine engine = engine::build_engine(std::move(builder)).value();

    EXPECT_EQ(engine.middleware, (std::vector<std::shared_ptr<Middleware>>{m1, m2}));
    korvane::async::Runtime runtime;
    // Each hook appends its name on turn start, so the log records the order in which the chain
    // calls them.
    ASSERT_TRUE(runtime.block_on(engine.hooks->on_turn_start({})).has_value());
    EXPECT_EQ(*log, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(EngineBuilderTest, MissingProviderOrToolsIsReportedInThatOrder) {
    struct Case {
        char const* label;
        EngineBuilder builder;
        char const* error;
    };
    // The provider is checked before the tools, so with both missing only the provider error is
    // reported.
    Case cases[] = {
        {"neither", engine::engine_builder_new(), "provider is required"},
        {"tools only", engine::builder_set_tools(engine::engine_builder_new(), empty_registry()),
         "provider is required"},
        {"provider only", engine::builder_set_provider(engine::engine_builder_new(), std::make_shared<StubProvider>()),
         "tools are required"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each builder is moved out of its case, so each case can be built only once.
        auto built = engine::build_engine(std::move(c.builder));
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), c.error);
    }
}

TEST(NullCompactorTest, PlansNothingAndAnnouncesNothing) {
    auto compactor = compaction::null_compactor();
    std::vector<Message> const conversation{message::system_message("s"), message::user_message("u")};
    CompactionRequest const request{
        CompactionTrigger{CompactionTrigger::Manual{"focus"}}, conversation, 1, 1000, 900, 0.9f};
    EXPECT_FALSE(compactor->announces(request));
    korvane::async::Runtime runtime;
    auto plan = runtime.block_on(compactor->compact(request));
    ASSERT_TRUE(plan.has_value());
    // The plan equals a default-constructed one, and its removal range is empty because its start
    // and end coincide.
    EXPECT_EQ(*plan, CompactionPlan{});
    EXPECT_EQ(plan->remove_from, plan->remove_to);
}

TEST(ParseReasoningEffort, TrimsLowerCasesAndMatchesExactly) {
    struct Case {
        std::optional<std::string_view> text;
        std::optional<ReasoningEffort> expected;
    };
    // Surrounding white space is trimmed and case is ignored. Absent input, other words, inner
    // spaces, punctuation and bare prefixes give no level.
    std::vector<Case> const cases{
        {std::nullopt, std::nullopt},
        {" High ", ReasoningEffort::High},
        {"XHIGH", ReasoningEffort::XHigh},
        {"low", ReasoningEffort::Low},
        {"Medium", ReasoningEffort::Medium},
        {"max", ReasoningEffort::Max},
        {"\t\nmax\r\n", ReasoningEffort::Max},
        {"\xE3\x80\x80low\xC2\xA0", ReasoningEffort::Low}, // ideographic and no-break spaces
        {"minimal", std::nullopt},
        {"hi", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"x high", std::nullopt},
        {"high!", std::nullopt},
        {"\xE2\x80\x8Bhigh", std::nullopt}, // a zero-width space is not white space
    };
    for (auto const& c : cases) {
        // Tags each failure with its input, or with "(absent)" when there is none.
        SCOPED_TRACE(c.text ? std::string(*c.text) : std::string("(absent)"));
        EXPECT_EQ(engine::parse_reasoning_effort(c.text), c.expected);
    }
}

TEST(ParseReasoningEffort, ReadsBackEveryStoredLevel) {
    for (auto effort : {ReasoningEffort::Low, ReasoningEffort::Medium, ReasoningEffort::High, ReasoningEffort::XHigh,
                        ReasoningEffort::Max}) {
        // Round trip: the text to_string writes for each level must parse back to that level.
        EXPECT_EQ(engine::parse_reasoning_effort(to_string(effort)), effort) << to_string(effort);
    }
}

TEST(SelectStreamTimeout, FollowsTheFirstOutputIdleAndRecoveryLimits) {
    using Limit = std::optional<std::chrono::milliseconds>;
    struct Case {
        char const* label;
        Limit first_output;
        Limit idle;
        Limit recovery;
        bool recovering;
        bool output_seen;
        Limit expected;
    };
    // An unset limit.
    Limit const none;
    // Before any output, the first-output limit applies (300 s). While recovering, it is capped by
    // the recovery limit: min(300, 120) = 120 s. Once output is seen, the idle limit (60 s)
    // applies, and a larger recovery limit leaves it unchanged. With no idle limit after output,
    // there is no limit. The idle limit alone applies in every state.
    std::vector<Case> const cases{
        {"idle only, before output", none, 90s, 120s, false, false, 90s},
        {"idle only, after output", none, 90s, 120s, false, true, 90s},
        {"idle only, recovering", none, 90s, 120s, true, false, 90s},
        {"first output until output", 300s, 60s, 120s, false, false, 300s},
        {"idle once output was seen", 300s, 60s, 120s, false, true, 60s},
        {"recovery caps the first-output limit", 300s, 60s, 120s, true, false, 120s},
        {"recovery above the idle limit changes nothing", 300s, 60s, 120s, true, true, 60s},
        {"neither set", none, none, 120s, false, false, none},
        {"neither set, even when recovering", none, none, 120s, true, true, none},
        {"first output only, after output: no limit", 300s, none, 120s, false, true, none},
        {"no recovery limit", 300s, 60s, none, true, false, 300s},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case uses a fresh engine and sets the three limits directly on it, bypassing the
        // builder.
        Engine engine = engine::build_engine(minimal_builder()).value();
        engine.first_output_timeout = c.first_output;
        engine.stream_idle_timeout = c.idle;
        engine.recovery_timeout = c.recovery;
        EXPECT_EQ(engine::select_stream_timeout(engine, c.recovering, c.output_seen), c.expected);
    }
}

TEST(DefaultEngineClockTest, ReadingsNeverGoBack) {
    DefaultEngineClock clock;
    auto const first = clock.now_ms();
    auto const second = clock.now_ms();
    // Two readings taken in sequence must not decrease.
    EXPECT_LE(first, second);
}

TEST(FinishTurn, HooksSeeTheEndBeforeTheHostGetsTurnComplete) {
    // finish_turn sends on events; the hooks peek at host, and the test then reads the rest from
    // it.
    auto [events, host] = korvane::async::unbounded_channel<EngineEvent>();
    auto log = std::make_shared<std::vector<std::string>>();
    HookChain chain({std::make_shared<OrderHook>("A", log, &host), std::make_shared<OrderHook>("B", log, &host)});
    std::vector<Message> const conversation{message::user_message("q"), message::user_message("more")};

    korvane::async::Runtime runtime;
    // A cancelled turn over two messages; each hook logs the reason and size it is given.
    ASSERT_TRUE(runtime.block_on(engine::finish_turn(chain, events, conversation, StopReason::Cancelled)).has_value());

    // Both hooks found the channel empty, so on_turn_end ran in full before TurnComplete was
    // emitted.
    EXPECT_EQ(*log, (std::vector<std::string>{"A saw the end: Cancelled, 2 messages, TurnComplete not sent yet",
                                              "B saw the end: Cancelled, 2 messages, TurnComplete not sent yet"}));
    // Exactly one event arrives, and it carries the same reason the hooks saw.
    EXPECT_EQ(host.try_recv(), std::optional<EngineEvent>(EngineEvent::TurnComplete{StopReason::Cancelled}));
    EXPECT_EQ(host.try_recv(), std::nullopt);
}

TEST(FinishTurn, CompletesWhenTheHostStoppedListening) {
    auto [events, host] = korvane::async::unbounded_channel<EngineEvent>();
    { auto gone = std::move(host); }
    HookChain chain({});
    korvane::async::Runtime runtime;
    // The turn still finishes normally when nobody can receive TurnComplete.
    EXPECT_TRUE(runtime.block_on(engine::finish_turn(chain, events, {}, StopReason::Stopped)).has_value());
}

} // namespace
} // namespace nimbrell
