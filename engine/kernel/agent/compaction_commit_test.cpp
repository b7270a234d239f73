/*
 * Tests the compaction module from its measures, through candidate building, to the commit and the
 * automatic step. Three scripted fakes stand in for the engine's collaborators. WindowProvider
 * reports a fixed context window. ScriptedCompactor answers every request with one preset plan and
 * records what it was asked. ScriptedPersister records every snapshot and can be told to fail. The
 * commit tests run the coroutines to completion with the runtime's block_on, then drain the event
 * channel to check which events were emitted and in what order.
 */
#include "engine/kernel/agent/compaction_commit.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell {
namespace {

using korvane::async::Runtime;
using korvane::async::RuntimeOptions;
using korvane::async::Task;

// Only context_window matters to these tests; a window of 0 forces the fallback on the window
// reported in message metadata.
class WindowProvider : public Provider {
public:
    explicit WindowProvider(std::uint32_t window) : window_(window) {}
    std::string_view name() const override { return "window"; }
    std::uint32_t context_window() const override { return window_; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {}; }
    void set_session_id(std::string) override {}
    Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&) override {
        // Every chat fails, so no test here can reach the provider's streaming path by accident.
        co_return std::unexpected(ProviderFailure{});
    }

private:
    std::uint32_t window_;
};

// Answers every request with the same plan and records what it was asked.
class ScriptedCompactor : public Compactor {
public:
    // Copies the request's fields into a Seen, because the request's message span is only lent for
    // the duration of the call.
    Task<CompactionPlan> compact(CompactionRequest const& request) override {
        requests.push_back(Seen{request.trigger, request.messages.size(), request.protected_prefix,
                                request.context_window, request.used_tokens, request.utilization});
        co_return plan;
    }
    // The announce answer decides whether CompactionStarted is emitted and which once-flag the
    // automatic step uses.
    bool announces(CompactionRequest const&) const override { return announce; }

    struct Seen {
        CompactionTrigger trigger;
        std::size_t messages = 0;
        std::size_t protected_prefix = 0;
        std::uint32_t context_window = 0;
        std::uint32_t used_tokens = 0;
        float utilization = 0.0f;
    };
    CompactionPlan plan;
    bool announce = true;
    std::vector<Seen> requests;
};

class ScriptedPersister : public Persister {
public:
    // The snapshot is recorded before the failure is returned, so a failed save still shows up in
    // saved.
    std::expected<void, std::string> save(ConversationSnapshot const& snapshot) override {
        saved.push_back(snapshot);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::optional<std::string> failure;
    std::vector<ConversationSnapshot> saved;
};

// An assistant message with no tool calls, optionally carrying usage metadata.
Message assistant(std::string text, std::optional<MessageMeta> meta = std::nullopt) {
    Message m = message::assistant_with_tool_calls(std::move(text), {});
    m.meta = std::move(meta);
    return m;
}

// Usage metadata with only the fields the window measure and the rescaling read.
MessageMeta usage(std::uint32_t used, std::uint32_t window, float utilization = 0.0f) {
    MessageMeta meta;
    meta.used_tokens = used;
    meta.ctx_window = window;
    meta.utilization = utilization;
    return meta;
}

// A system message, a user request and `more` assistant messages "m<i>" (i counted from 2).
std::vector<Message> conversation_of(std::size_t more) {
    std::vector<Message> messages{message::system_message("sys"), message::user_message("task")};
    // The text of the message at index i is "m<i>" for every i >= 2, so index arithmetic can be
    // checked directly against the texts.
    for (std::size_t i = 0; i < more; ++i) messages.push_back(assistant("m" + std::to_string(i + 2)));
    return messages;
}

std::vector<std::string> texts(std::vector<Message> const& messages) {
    std::vector<std::string> out;
    for (auto const& m : messages) out.push_back(m.text);
    return out;
}

// --- Measures -----------------------------------------------------------------------------------

TEST(CompactionMeasureTest, ByteSizeCountsTextCallsReasoningAndResultIds) {
    Message m = message::assistant_with_tool_calls("abcd", {ToolCall{"id", "name", "{}"}});
    m.reasoning = "why";
    m.images = {ImageContent{"image/png", "AAAAAAAA"}};
    m.reasoning_blocks = {ReasoningBlock{"block", "opaque", std::nullopt}};
    m.meta = usage(1, 2);
    // The size is 4 ("abcd") + 2 ("id") + 4 ("name") + 2 ("{}") + 3 ("why") = 15; the image, the
    // reasoning block and the metadata add nothing.
    EXPECT_EQ(message::byte_size(m), 4u + 2 + 4 + 2 + 3);
    Message const result = message::tool_result_message("call", "out", false);
    // The size is the text "out" (3) plus the tool call id "call" (4).
    EXPECT_EQ(message::byte_size(result), 3u + 4);
    std::vector<Message> const both{m, result};
    // The conversation size is the sum of the two: 15 + 7 = 22.
    EXPECT_EQ(message::byte_size(both), 15u + 7);
}

TEST(CompactionMeasureTest, TheProtectedPrefixEndsAfterTheFirstGenuineUserRequest) {
    struct Case {
        char const* name;
        std::vector<Message> messages;
        std::size_t prefix;
    };
    // The synthetic case gives 4 because the first genuine user message sits at index 3. The last
    // two cases fall back to 1 (a system message first) and 0 (a synthetic user first).
    Case const cases[] = {
        {"empty", {}, 0},
        {"system and user", {message::system_message("s"), message::user_message("u"), assistant("a")}, 2},
        {"synthetic users are skipped",
         {message::system_message("s"), message::synthetic_user_message("note"), assistant("a"),
          message::user_message("u")},
         4},
        {"only synthetic users after a system message",
         {message::system_message("s"), message::synthetic_user_message("note")},
         1},
        {"a synthetic user first", {message::synthetic_user_message("note"), assistant("a")}, 0},
    };
    for (auto const& c : cases) EXPECT_EQ(message::protected_prefix_len(c.messages), c.prefix) << c.name;
}

TEST(CompactionMeasureTest, TheWindowFallsBackOnTheReportedOneCappedAt128000) {
    auto engine = engine::build_engine(
                      engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(),
                                                                             std::make_shared<WindowProvider>(0)),
                                                tool::registry_subset(*new_tool_map(), {})))
                      .value();
    std::vector<Message> messages = conversation_of(0);
    messages.push_back(assistant("a", usage(150'000, 200'000)));
    auto request =
        engine::build_compaction_request(engine, CompactionTrigger{CompactionTrigger::Manual{"focus"}}, messages);
    // The provider reports 0, so the metadata's 200,000 is used, capped at 128,000.
    EXPECT_EQ(request.context_window, 128'000u);
    EXPECT_EQ(request.used_tokens, 150'000u);
    // 150,000 / 128,000 = 1.171875, which is exact in a float, so an equality check is sound;
    // utilisation above 1 is not clamped.
    EXPECT_EQ(request.utilization, 1.171875f);
    EXPECT_EQ(request.protected_prefix, 2u);
    EXPECT_EQ(request.trigger, CompactionTrigger{CompactionTrigger::Manual{"focus"}});

    // Without usage everything is 0, and the provider is still asked.
    engine.provider = std::make_shared<WindowProvider>(1000);
    // The only assistant message carries no meta, so has_meta is false and the used tokens and
    // utilisation stay 0, while the window still comes from the provider.
    auto const plain = conversation_of(1);
    request = engine::build_compaction_request(engine, CompactionTrigger{CompactionTrigger::Auto{}}, plain);
    EXPECT_EQ(request.context_window, 1000u);
    EXPECT_EQ(request.used_tokens, 0u);
    EXPECT_EQ(request.utilization, 0.0f);
}

TEST(CompactionMeasureTest, AutomaticCompactionIsDueFromTheThresholdOn) {
    struct Case {
        char const* name;
        std::optional<float> threshold;
        std::uint32_t provider_window;
        std::optional<MessageMeta> meta;
        std::optional<float> due;
    };
    // In the last case the provider says 0, so 150,000 is capped at 128,000, giving 100,000 /
    // 128,000 = 0.78125 ≥ 0.5. With no window anywhere, min(0, 128,000) stays 0 and nothing is
    // due.
    Case const cases[] = {
        {"no threshold", std::nullopt, 100'000, usage(99'000, 0), std::nullopt},
        {"exactly at the threshold", 0.8f, 100'000, usage(80'000, 0), 0.8f},
        {"below the threshold", 0.8f, 100'000, usage(79'999, 0), std::nullopt},
        {"no usage", 0.8f, 100'000, std::nullopt, std::nullopt},
        {"no window anywhere", 0.8f, 0, usage(80'000, 0), std::nullopt},
        {"the reported window", 0.5f, 0, usage(100'000, 150'000), 100'000.0f / 128'000.0f},
    };
    for (auto const& c : cases) {
        auto engine =
            engine::build_engine(engine::builder_set_tools(
                                     engine::builder_set_provider(engine::engine_builder_new(),
                                                                  std::make_shared<WindowProvider>(c.provider_window)),
                                     tool::registry_subset(*new_tool_map(), {})))
                .value();
        engine.auto_compact_threshold = c.threshold;
        std::vector<Message> messages = conversation_of(0);
        messages.push_back(assistant("a", c.meta));
        // A trailing user message does not hide the usage, because the newest assistant is
        // searched for from the back.
        messages.push_back(message::user_message("next"));
        auto due = engine::compaction_due(engine, messages);
        if (!c.due) {
            EXPECT_EQ(due, std::nullopt) << c.name;
        } else {
            EXPECT_EQ(due, (std::optional<CompactionTrigger>(CompactionTrigger{CompactionTrigger::Auto{*c.due}})))
                << c.name;
        }
    }
}

// --- Candidates ---------------------------------------------------------------------------------

TEST(CompactionCandidateTest, RemovalStartsAfterTheProtectedPrefixAndTheSummaryTakesItsPlace) {
    // This gives 42 messages. remove_from 0 is raised to the prefix 2, so keep_end = 2 and resume
    // = 30. The result is 2 kept messages, the summary, and old indexes 30..41 (12 messages).
    std::vector<Message> const messages = conversation_of(40);
    CompactionPlan plan;
    plan.remove_from = 0;
    plan.remove_to = 30;
    plan.summary = "summary";
    plan.replacements = {{35, "replaced 35"},
                         {10, "inside the removed range"},
                         {1, "inside the prefix"},
                         {500, "out of range"},
                         {35, "later entries win"}};
    // Old index 36 maps to 36 - 30 + 2 + 1 = 9. Index 3 is inside the removed range, so its
    // reasoning leaves with the message.
    plan.reasoning_strips = {36, 3};
    auto with_reasoning = messages;
    with_reasoning[36].reasoning = "r";
    with_reasoning[36].reasoning_blocks = {ReasoningBlock{"b", std::nullopt, std::nullopt}};
    with_reasoning[3].reasoning = "kept: removed range";

    auto candidate = engine::build_compaction_candidate(with_reasoning, plan, 2, 4);
    ASSERT_TRUE(candidate.committed);
    ASSERT_TRUE(candidate.messages.has_value());
    auto const& out = *candidate.messages;
    // Replacements at 10 (removed), 1 (protected) and 500 (beyond the new size) map to nothing and
    // are skipped. Both entries for 35 apply in order, so the second one overwrites the first.
    ASSERT_EQ(out.size(), 2u + 1 + 12);
    EXPECT_EQ(out[0].text, "sys");
    EXPECT_EQ(out[1].text, "task");
    EXPECT_EQ(out[2].role, Role::User);
    EXPECT_TRUE(out[2].synthetic);
    EXPECT_EQ(out[2].text, "summary");
    EXPECT_EQ(out[3].text, "m30");
    // Old index 35 lands on 35 - 30 + 2 + 1 = 8.
    EXPECT_EQ(out[8].text, "later entries win");
    EXPECT_EQ(out[9].reasoning, std::nullopt);
    EXPECT_TRUE(out[9].reasoning_blocks.empty());
    EXPECT_EQ(candidate.old_epoch, 4u);
    EXPECT_EQ(candidate.next_epoch, 5u);
    EXPECT_EQ(candidate.epoch, 5u);
    // 42 old messages minus 15 new ones gives 27.
    EXPECT_EQ(candidate.removed, 42u - 15u);
    EXPECT_EQ(candidate.bytes_before, message::byte_size(with_reasoning));
    EXPECT_EQ(candidate.bytes_after, message::byte_size(out));
}

TEST(CompactionCandidateTest, APlanThatDoesNotShrinkTheConversationIsNotAccepted) {
    std::vector<Message> const messages = conversation_of(5);
    CompactionPlan plan;
    plan.remove_from = 4;
    // keep_end = max(4, 2) = 4 and resume = max(2, 4) = 4, so the range is empty. Adding the
    // summary makes the candidate larger, so it is rejected and the epoch stays 7.
    plan.remove_to = 2; // inverted: removes nothing
    plan.summary = "summary";
    auto candidate = engine::build_compaction_candidate(messages, plan, 2, 7);
    EXPECT_FALSE(candidate.committed);
    EXPECT_EQ(candidate.messages, std::nullopt);
    EXPECT_EQ(candidate.epoch, 7u);
    EXPECT_EQ(candidate.removed, 0u);
    EXPECT_GT(candidate.bytes_after, candidate.bytes_before);

    // The empty plan (what the null compactor answers) changes nothing either.
    candidate = engine::build_compaction_candidate(messages, CompactionPlan{}, 2, 7);
    EXPECT_FALSE(candidate.committed);
    EXPECT_EQ(candidate.bytes_after, candidate.bytes_before);
}

// The empty plan still repairs what needs it: results that answer no call are dropped, and a
// conversation shortened so is accepted, as any other shorter rebuild is.
TEST(CompactionCandidateTest, TheEmptyPlanOverBrokenPairsRepairsThem) {
    std::vector<Message> messages = conversation_of(2);
    std::vector<std::string> expected = texts(messages);
    expected.push_back("end");
    // The orphan result makes tool_pairs_intact false, which forces the rebuild; the repair then
    // drops the result, so the rebuild is smaller and accepted, raising the epoch from 3 to 4.
    messages.push_back(message::tool_result_message("gone", "a result whose call is gone", false));
    messages.push_back(assistant("end"));
    auto candidate = engine::build_compaction_candidate(messages, CompactionPlan{}, 2, 3);
    ASSERT_TRUE(candidate.committed);
    EXPECT_EQ(texts(*candidate.messages), expected);
    EXPECT_EQ(candidate.epoch, 4u);
    EXPECT_LT(candidate.bytes_after, candidate.bytes_before);
}

TEST(CompactionCandidateTest, ACutThroughACallAndItsResultsIsRepairedAndTheNoteAppended) {
    std::vector<Message> messages = conversation_of(2);
    messages.push_back(message::assistant_with_tool_calls("calling", {ToolCall{"c1", "read", "{}"}}));
    messages.push_back(message::tool_result_message("c1", "a long result text", false));
    messages.push_back(assistant("end"));
    CompactionPlan plan;
    plan.remove_from = 2;
    // Old indexes are 0 sys, 1 task, 2 m2, 3 m3, 4 call, 5 result, 6 end. Removing 2..4 leaves the
    // result with no call, and the repair drops it.
    plan.remove_to = 5; // takes the call but not its result
    plan.trailing_note = "note";
    auto candidate = engine::build_compaction_candidate(messages, plan, 2, 0);
    ASSERT_TRUE(candidate.committed);
    // The note is appended before the repair runs. The removed bytes outweigh "note", so the
    // candidate is accepted.
    EXPECT_EQ(texts(*candidate.messages), (std::vector<std::string>{"sys", "task", "end", "note"}));
    EXPECT_TRUE(candidate.messages->back().synthetic);
}

TEST(CompactionCandidateTest, TheNewestAssistantUsageShrinksWithTheConversation) {
    // 100,000 bytes before, 25,000 after.
    std::vector<Message> messages{message::user_message(std::string(10'000, 'u')), assistant(std::string(75'000, 'x')),
                                  assistant(std::string(15'000, 'y'), usage(150'001, 200'000, 0.8f))};
    CompactionPlan plan;
    plan.remove_from = 1;
    plan.remove_to = 2;
    // The user message comes first, so the prefix is 1. Removing index 1 drops 75,000 bytes,
    // giving a ratio of 25,000 / 100,000 = 0.25.
    auto candidate = engine::build_compaction_candidate(messages, plan, 1, 0);
    ASSERT_TRUE(candidate.committed);
    EXPECT_EQ(candidate.bytes_before, 100'000u);
    EXPECT_EQ(candidate.bytes_after, 25'000u);
    auto const& meta = candidate.messages->back().meta;
    ASSERT_TRUE(meta.has_value());
    // 150,001 × 0.25 = 37,500.25, which rounds to 37,500; the utilisation 0.8 × 0.25 = 0.2.
    // ctx_window is not rescaled.
    EXPECT_EQ(meta->used_tokens, 37'500u);
    EXPECT_FLOAT_EQ(meta->utilization, 0.2f);
    EXPECT_EQ(meta->ctx_window, 200'000u);
}

// --- Commit -------------------------------------------------------------------------------------

class CompactionCommitTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so compactor exists before this body runs. The body
    // replaces the member-initialised engine, which has a 0 window and no compactor, with one that
    // has a 100,000 window and the scripted compactor.
    CompactionCommitTest() {
        engine =
            engine::build_engine(
                engine::builder_set_compactor(
                    engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(),
                                                                           std::make_shared<WindowProvider>(100'000)),
                                              tool::registry_subset(*new_tool_map(), {})),
                    compactor))
                .value();
        // Shrinks by dropping everything between the request and the newest message.
        compactor->plan.remove_from = 2;
        compactor->plan.remove_to = 8;
        compactor->plan.summary = "short";
        // There are 10 messages; removing old 2..7 and adding the summary leaves sys, task, short,
        // m8 and m9. The newest assistant, m9, reports 0.9 utilisation.
        conversation = conversation_of(8);
        conversation.back().meta = usage(90'000, 100'000, 0.9f);
        conversation.back().meta->turn_id = 3;
        conversation.back().meta->request_id = 11;
    }

    void commit(CompactionTrigger trigger, CompactionCounters counters = {}) {
        auto done = runtime.block_on(
            engine::commit_compaction(std::move(trigger), engine, conversation, epoch, channel.first, counters));
        // Checks that the task finished with a value, so the assertions that follow see its
        // completed effects.
        ASSERT_TRUE(done.has_value());
    }
    std::vector<EngineEvent> events() {
        std::vector<EngineEvent> out;
        while (auto event = channel.second.try_recv()) out.push_back(std::move(*event));
        return out;
    }

    Runtime runtime{RuntimeOptions{.task_threads = 2}};
    std::shared_ptr<ScriptedCompactor> compactor = std::make_shared<ScriptedCompactor>();
    Engine engine = engine::build_engine(
                        engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(),
                                                                               std::make_shared<WindowProvider>(0)),
                                                  tool::registry_subset(*new_tool_map(), {})))
                        .value();
    std::vector<Message> conversation;
    std::uint64_t epoch = 2;
    // The channel is unbounded, so emitting an event inside the task never waits for the test to
    // receive it.
    std::pair<EngineEventSender, EngineEventReceiver> channel = korvane::async::unbounded_channel<EngineEvent>();
};

TEST_F(CompactionCommitTest, AnAcceptedAutomaticCompactionReplacesTheConversation) {
    auto const before = conversation;
    CompactionTrigger const trigger{CompactionTrigger::Auto{0.9f}};
    commit(trigger);

    ASSERT_EQ(compactor->requests.size(), 1u);
    EXPECT_EQ(compactor->requests[0].trigger, trigger);
    EXPECT_EQ(compactor->requests[0].messages, 10u);
    EXPECT_EQ(compactor->requests[0].protected_prefix, 2u);
    EXPECT_EQ(compactor->requests[0].context_window, 100'000u);
    // The window comes from the provider and the used tokens from m9's metadata.
    EXPECT_EQ(compactor->requests[0].used_tokens, 90'000u);

    EXPECT_EQ(texts(conversation), (std::vector<std::string>{"sys", "task", "short", "m8", "m9"}));
    EXPECT_EQ(epoch, 3u);
    auto const seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], EngineEvent(EngineEvent::CompactionStarted{trigger}));
    auto const* done = seen[1].get_if<EngineEvent::CompactionDone>();
    ASSERT_NE(done, nullptr);
    // 10 - 5 = 5 messages removed. An automatic trigger builds no snapshot, so it is nullopt.
    EXPECT_EQ(*done, (EngineEvent::CompactionDone{std::nullopt, trigger, 3, 10 - 5, message::byte_size(before),
                                                  message::byte_size(conversation), true}));
}

TEST_F(CompactionCommitTest, AnUnannouncedCompactionThatDoesNotShrinkChangesNothing) {
    compactor->announce = false;
    compactor->plan = CompactionPlan{};
    // The trailing note alone makes the plan count as a change, so the conversation is rebuilt;
    // the rebuild is longer and therefore rejected. With announce false, only CompactionDone is
    // emitted.
    compactor->plan.trailing_note = "longer";
    auto const before = conversation;
    CompactionTrigger const trigger{CompactionTrigger::Overflow{1}};
    commit(trigger);
    EXPECT_EQ(conversation, before);
    EXPECT_EQ(epoch, 2u);
    auto const seen = events();
    ASSERT_EQ(seen.size(), 1u);
    auto const* done = seen[0].get_if<EngineEvent::CompactionDone>();
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->committed);
    EXPECT_EQ(done->epoch, 2u);
    EXPECT_EQ(done->removed, 0u);
    EXPECT_EQ(done->snapshot, std::nullopt);
    EXPECT_EQ(done->bytes_before, message::byte_size(before));
    EXPECT_GT(done->bytes_after, done->bytes_before);
}

TEST_F(CompactionCommitTest, AManualCompactionIsSavedBeforeItIsCommitted) {
    auto persister = std::make_shared<ScriptedPersister>();
    engine.persister = persister;
    CompactionTrigger const trigger{CompactionTrigger::Manual{"the parser"}};
    // The counters are raised against the metadata's highest values: turn_id max(3, 5) = 5 and
    // request_id max(11, 9) = 11.
    commit(trigger, CompactionCounters{5, 9});

    ASSERT_EQ(persister->saved.size(), 1u);
    ConversationSnapshot const& saved = persister->saved[0];
    EXPECT_EQ(saved.messages, conversation);
    EXPECT_EQ(saved.epoch, 3u);
    EXPECT_EQ(saved.last_turn_id, 5u);     // the task's counter is higher than the metadata's
    EXPECT_EQ(saved.last_request_id, 11u); // the metadata's is higher than the task's counter
    EXPECT_EQ(saved.version, 1u);
    EXPECT_EQ(epoch, 3u);
    auto const seen = events();
    ASSERT_EQ(seen.size(), 2u);
    auto const* done = seen[1].get_if<EngineEvent::CompactionDone>();
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->committed);
    // The same snapshot that was saved is carried in the CompactionDone event.
    EXPECT_EQ(done->snapshot, std::optional<ConversationSnapshot>(saved));
    EXPECT_EQ(done->trigger, trigger);
}

TEST_F(CompactionCommitTest, AManualCompactionWhoseSaveFailsChangesNothing) {
    auto persister = std::make_shared<ScriptedPersister>();
    persister->failure = "database is locked";
    engine.persister = persister;
    auto const before = conversation;
    CompactionTrigger const trigger{CompactionTrigger::Manual{}};
    commit(trigger);
    // The save was attempted once; its failure left the conversation and the epoch unchanged and
    // emitted CompactionFailed after CompactionStarted.
    EXPECT_EQ(persister->saved.size(), 1u);
    EXPECT_EQ(conversation, before);
    EXPECT_EQ(epoch, 2u);
    auto const seen = events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], EngineEvent(EngineEvent::CompactionFailed{"database is locked", trigger}));
}

TEST_F(CompactionCommitTest, AManualCompactionWithoutPersisterCommitsWithItsSnapshot) {
    // With no persister, a manual trigger still builds its snapshot and commits it.
    commit(CompactionTrigger{CompactionTrigger::Manual{}});
    EXPECT_EQ(epoch, 3u);
    auto const seen = events();
    ASSERT_EQ(seen.size(), 2u);
    auto const* done = seen[1].get_if<EngineEvent::CompactionDone>();
    ASSERT_NE(done, nullptr);
    ASSERT_TRUE(done->snapshot.has_value());
    EXPECT_EQ(done->snapshot->messages, conversation);
}

TEST_F(CompactionCommitTest, TheNullCompactorChangesNothingAndAnnouncesNothing) {
    engine.compactor = compaction::null_compactor();
    auto const before = conversation;
    commit(CompactionTrigger{CompactionTrigger::Manual{}});
    EXPECT_EQ(conversation, before);
    EXPECT_EQ(epoch, 2u);
    auto const seen = events();
    // A single event, CompactionDone with committed false, shows that the null compactor neither
    // announced the compaction nor shortened the conversation.
    ASSERT_EQ(seen.size(), 1u);
    auto const* done = seen[0].get_if<EngineEvent::CompactionDone>();
    ASSERT_NE(done, nullptr);
    EXPECT_FALSE(done->committed);
}

TEST_F(CompactionCommitTest, TheAutomaticStepRunsOnceAnnouncedAndOnceNot) {
    engine.auto_compact_threshold = 0.8f;
    // A plan that never commits keeps the conversation due, so only the once-flags decide.
    compactor->plan = CompactionPlan{};
    AutoCompactionOnce once;
    auto step = [&] {
        auto done = runtime.block_on(
            engine::auto_compaction_step(engine, conversation, epoch, channel.first, CompactionCounters{}, once));
        ASSERT_TRUE(done.has_value());
    };
    step();
    // This step finds once.announced already set and returns before asking the compactor.
    step();
    EXPECT_EQ(compactor->requests.size(), 1u);
    compactor->announce = false;
    step();
    // announce is now false, so the step uses the silent flag: the first call here runs, and the
    // second is skipped.
    step();
    EXPECT_EQ(compactor->requests.size(), 2u);
    EXPECT_EQ(compactor->requests[0].trigger, CompactionTrigger{CompactionTrigger::Auto{0.9f}});

    // Not due: nothing runs, whatever the flags.
    AutoCompactionOnce fresh;
    // 0.9 < 0.95, so compaction_due returns none before any once-flag is read.
    engine.auto_compact_threshold = 0.95f;
    auto done = runtime.block_on(
        engine::auto_compaction_step(engine, conversation, epoch, channel.first, CompactionCounters{}, fresh));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(compactor->requests.size(), 2u);
}

} // namespace
} // namespace nimbrell
