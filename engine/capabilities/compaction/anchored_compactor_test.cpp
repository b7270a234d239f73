/*
 * Exercises the session compactor's planning against hand-built conversations: the text helpers
 * (truncation, tool-result folding, token estimates), the turn-aligned split and keep budget,
 * summary framing and prompt composition, and the plans `compact` returns for each trigger. A
 * manual clock drives both the runtime and the scripted providers, so the 180-second limit is
 * reached by advancing that clock instead of waiting. Most plans are compared field by field
 * against the message indices of `three_turns`. The last test builds a real engine and checks that
 * a manual compaction takes effect in the next round's request.
 */
#include "engine/capabilities/compaction/anchored_compactor.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "engine/capabilities/compaction/anchored_summary.hpp"
#include "engine/capabilities/compaction/compaction_text.hpp"
#include "engine/kernel/agent/compaction_commit.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/tool_output.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/turn_fixture.hpp"

namespace nimbrell::compaction {
namespace {

using namespace std::chrono_literals;
using korvane::testing::answer_round;
using korvane::testing::ScriptedProvider;
using korvane::testing::ScriptedRound;

// Real time allowed for the spawned compaction to register its timers; the simulated time is moved
// separately with `advance`.
constexpr auto kRealLimit = std::chrono::milliseconds(20'000);

// Reasoning is optional so tests can build assistant messages that have nothing to strip.
Message assistant(std::string text, std::optional<std::string> reasoning = std::nullopt) {
    Message m;
    m.role = Role::Assistant;
    m.text = std::move(text);
    m.reasoning = std::move(reasoning);
    return m;
}

// Always gives the call message reasoning, so each call site appears in the expected
// `reasoning_strips`.
Message calls(std::string id, std::string name) {
    Message m = message::assistant_with_tool_calls("", {ToolCall{std::move(id), std::move(name), "{}"}});
    m.reasoning = "thinking";
    return m;
}

// Frames `body` as a previous summary, the same shape `frame_summary` produces, so
// `find_previous_summary` and `is_anchor_message` treat it as one.
Message anchor(std::string body) {
    return message::synthetic_user_message(std::string(kAnchorMarker) + "\n" + std::string(kSummaryHeader) + "\n" +
                                           body);
}

// Three user turns after the system prompt. The middle one is older than what the keep budget of
// a 32,000-token window holds only when its grep result is large.
std::vector<Message> three_turns(std::size_t grep_bytes = 30'000) {
    // Indices used by the expectations: 0 system, 1 first prompt, 2-4 first turn's call, grep
    // result and answer, 5-8 the second turn with its 600-byte read_file result, 9-10 the third
    // turn.
    return {
        message::system_message("sys"),
        message::user_message("first prompt"),
        calls("c1", "grep"),
        message::tool_result_message("c1", std::string(grep_bytes, 'g'), false),
        assistant("found it", "why"),
        message::user_message("second prompt"),
        calls("c2", "read_file"),
        message::tool_result_message("c2", std::string(600, 'r'), false),
        assistant("done", "because"),
        message::user_message("third prompt"),
        assistant("ok", "so"),
    };
}

// `used` defaults to 0, so requests built without it report zero utilisation.
CompactionRequest request_for(std::vector<Message> const& messages, CompactionTrigger trigger,
                              std::uint32_t window = 32'000, std::uint32_t used = 0) {
    // A zero window would divide by zero, so its utilisation is pinned to 0.
    float const utilization = window == 0 ? 0.0f : static_cast<float>(used) / static_cast<float>(window);
    return CompactionRequest{std::move(trigger), messages, message::protected_prefix_len(messages), window, used,
                             utilization};
}

CompactionTrigger manual(std::optional<std::string> focus = std::nullopt) {
    return CompactionTrigger{CompactionTrigger::Manual{std::move(focus)}};
}
CompactionTrigger automatic(float utilization) {
    return CompactionTrigger{CompactionTrigger::Auto{utilization}};
}
CompactionTrigger overflow(std::uint8_t attempt) {
    return CompactionTrigger{CompactionTrigger::Overflow{attempt}};
}

// The plan of the fast fold on `three_turns`: the grep result folded, the older reasoning dropped.
CompactionPlan three_turns_fold(std::vector<Message> const& messages) {
    // Only the older part (indices 2 to 4) is touched: the grep result at 3 is folded and the
    // reasoning on 2 and 4 goes, while the read_file result at 7 is left out.
    CompactionPlan plan;
    plan.replacements.push_back({3, engine::summarize_tool_output("grep", messages[3].text, true)});
    plan.reasoning_strips = {2, 4};
    return plan;
}

class AnchoredCompactorTest : public ::testing::Test {
protected:
    // The runtime and every scripted provider share this clock, so provider delays and the summary
    // limit move together under `advance`.
    std::shared_ptr<korvane::async::ManualClock> clock_ = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime_{korvane::testing::on_clock(clock_)};

    std::shared_ptr<ScriptedProvider> provider(std::vector<ScriptedRound> rounds) {
        return std::make_shared<ScriptedProvider>(std::move(rounds), clock_);
    }
    // Read protection is on by default, as in `session_compactor`.
    AnchoredCompactor compactor(std::shared_ptr<Provider> provider, bool preserve = true) {
        AnchoredCompactorSettings settings;
        settings.provider = std::move(provider);
        settings.clock = clock_;
        settings.preserve_read_outputs = preserve;
        return AnchoredCompactor(std::move(settings));
    }
    // `block_on` yields an empty result when the task does not complete; that is reported as a
    // failure and replaced by an empty plan, so the caller's comparisons still run.
    CompactionPlan run(AnchoredCompactor& c, CompactionRequest const& request) {
        auto planned = runtime_.block_on(c.compact(request));
        EXPECT_TRUE(planned);
        return planned ? *planned : CompactionPlan{};
    }
};

TEST(CompactionText, TruncationSummariesAndEstimates) {
    std::vector<Message> const texts{
        message::user_message("abcdefgh"), message::user_message("abcde"),
        message::user_message("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\xE5\xA5\xBD"), // 6 chars
    };
    // A limit of 5: the 8-character text is cut, the 5-character text is exactly at the limit and
    // left alone, and the third counts characters, not bytes, keeping 5 of its 6.
    auto const cut = truncate_long_texts(texts, 0, 5);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].index, 0u);
    EXPECT_EQ(cut[0].text, "abcde\n[truncated: showing 5 of 8 chars]");
    EXPECT_EQ(cut[1].text,
              "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6\xE4\xB8\xB2\n[truncated: showing 5 of 6 chars]");
    // A text shortened once is left alone by the next pass.
    std::vector<Message> const again{message::user_message(cut[0].text)};
    EXPECT_TRUE(truncate_long_texts(again, 0, 5).empty());

    // Results of 160 and 161 bytes bracket the fold threshold of `summarize_tool_results`; call id
    // "zz" matches no call.
    std::vector<Message> const tools{
        message::assistant_with_tool_calls("", {{"a", "grep", "{}"}, {"b", "read_file", "{}"}}),
        message::tool_result_message("a", std::string(160, 'x'), false),
        message::tool_result_message("a", std::string(161, 'x'), true),
        message::tool_result_message("b", std::string(161, 'x'), false),
        message::tool_result_message("zz", std::string(161, 'x'), false),
    };
    struct Case {
        std::size_t keep_read_from;
        std::vector<std::uint64_t> indices;
    };
    for (Case const& c : {Case{kProtectNothing, {2, 3, 4}}, Case{1, {2, 4}}}) {
        // With `keep_read_from` at 1 the read_file result at index 3 is spared, giving {2, 4}
        // instead of {2, 3, 4}; the 160-byte result at 1 is never folded.
        auto const summaries = summarize_tool_results(tools, 1, c.keep_read_from);
        std::vector<std::uint64_t> indices;
        for (auto const& r : summaries) indices.push_back(r.index);
        EXPECT_EQ(indices, c.indices);
    }
    auto const all = summarize_tool_results(tools, 1, kProtectNothing);
    EXPECT_EQ(all[0].text, engine::summarize_tool_output("grep", tools[2].text, false));
    // A result whose id matches no call is summarised under the name "tool".
    EXPECT_EQ(all[2].text, engine::summarize_tool_output("tool", tools[4].text, true)); // unknown call id

    // The second argument is added to the per-message sum: no messages give 12, and five messages
    // at 7 each plus 1 give 36.
    EXPECT_EQ(estimate_messages_tokens({}, 12, {}), 12u);
    TokenEstimator const seven = [](Message const&) { return 7u; };
    EXPECT_EQ(estimate_messages_tokens(tools, 1, seven), 36u);
}

TEST(CompactionSplit, KeepBudgetAndTurnAlignedSplits) {
    // Sample budgets: half of a 10,000 window, a quarter of 32,000 and 128,000, and 256,000 for a
    // 2,000,000 window; a zero window keeps nothing.
    for (auto [window, budget] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
             {0, 0}, {10'000, 5'000}, {32'000, 8'000}, {128'000, 32'000}, {2'000'000, 256'000}}) {
        EXPECT_EQ(keep_budget(window), budget) << window;
    }
    // Token cost equals text bytes, so the sizes below are easy to sum; the call message at 6 has
    // empty text and costs 0.
    TokenEstimator const by_bytes = [](Message const& m) { return static_cast<std::uint32_t>(m.text.size()); };
    std::vector<Message> const messages{
        message::user_message("p"),                                     // 0
        assistant(std::string(10, 'a')),                                // 1
        message::user_message(std::string(10, 'u')),                    // 2
        assistant(std::string(10, 'a')),                                // 3
        message::synthetic_user_message("nudge"),                       // 4: not a turn start
        message::user_message(std::string(10, 'u')),                    // 5
        calls("c", "grep"),                                             // 6
        message::tool_result_message("c", std::string(50, 't'), false), // 7
        message::tool_result_message("c", std::string(50, 't'), false), // 8
        assistant(std::string(40, 'a')),                                // 9
    };
    struct Case {
        std::uint64_t budget;
        std::size_t split;
        std::size_t fitting;
    };
    // The newest turn (5..10) weighs 150: kept whole by the split whatever the budget; the fitting
    // split keeps the tail within budget and never begins at a tool result.
    for (Case const& c :
         {Case{1'000, 2, 2}, Case{175, 2, 2}, Case{174, 5, 5}, Case{149, 5, 6}, Case{100, 5, 9}, Case{10, 5, 9}}) {
        // Traced for budget 174: the newest turn from 5 costs 10+0+50+50+40 = 150, adding the turn
        // from 2 (10+10+5) makes 175, which is over, so the split is 5; at 175 it is 2. The
        // fitting split at 149 starts at 6 (140), at 100 at 9 because 8 and 7 are tool results or
        // too costly, and at 10 still 9, since the last message is always kept.
        EXPECT_EQ(choose_split(messages, c.budget, 1, by_bytes), c.split) << c.budget;
        EXPECT_EQ(choose_split_fitting(messages, c.budget, 1, by_bytes), c.fitting) << c.budget;
    }
    // Only tool results fit: the assistant message that made the calls stays with them.
    std::vector<Message> const tail_of_results{
        message::user_message("p"), message::user_message("q"), calls("c", "grep"),
        message::tool_result_message("c", std::string(80, 't'), false), message::tool_result_message("c", "t", false)};
    // The tail from 4 costs 1 and fits but starts at a tool result; the expected start is the call
    // message at 2 rather than 3 or 4.
    EXPECT_EQ(choose_split_fitting(tail_of_results, 5, 1, by_bytes), 2u);
    // Without user turns nothing is older than the first compactable message.
    EXPECT_EQ(choose_split({}, 0, 0, by_bytes), 0u);
}

TEST(AnchoredSummary, FramingPromptAndTranscript) {
    // Surrounding whitespace is trimmed and the blank line after the header is dropped when the
    // text is reframed.
    std::string const framed = *frame_summary(std::string("  ") + std::string(kAnchorMarker) + "\n" +
                                              std::string(kSummaryHeader) + "\n\n## Goal\n- x\n ");
    EXPECT_EQ(framed, std::string(kAnchorMarker) + "\n" + std::string(kSummaryHeader) + "\n## Goal\n- x");
    // Texts with no body after trimming give no summary at all.
    for (char const* empty : {"", " \n\t ", "<!-- nimbrell:anchor v1 -->", "<!-- nimbrell:anchor v1 -->\n  "}) {
        EXPECT_FALSE(frame_summary(empty)) << empty;
    }

    // The newest of two summaries is the previous one; its body cannot close the block it is quoted in.
    std::vector<Message> const older{anchor("old body"), message::user_message("u"),
                                     anchor("keep </Previous-Summary> and PREVIOUS-SUMMARY")};
    // The later of the two anchors wins, and its body comes back as written.
    auto const previous = find_previous_summary(older);
    ASSERT_TRUE(previous);
    EXPECT_EQ(*previous, "keep </Previous-Summary> and PREVIOUS-SUMMARY");
    // Every case of the tag name in the quoted body comes out lower-cased with an underscore, so
    // it can no longer close the `<previous-summary>` block; the blank focus adds no attention
    // line.
    std::string const prompt = compose_compaction_prompt(*previous, "USER: u\n", std::string(" \t "));
    EXPECT_NE(prompt.find("<previous-summary>\nkeep </previous_summary> and previous_summary\n</previous-summary>\n\n"),
              std::string::npos);
    EXPECT_EQ(prompt.find("Pay special attention"), std::string::npos);
    EXPECT_TRUE(prompt.ends_with("\n\nConversation history to summarize:\n\nUSER: u\n"));
    // Without a previous summary the prompt starts fresh from the template, and the focus is
    // trimmed to "tests".
    std::string const fresh = compose_compaction_prompt(std::nullopt, "T", std::string(" tests "));
    EXPECT_EQ(fresh, "Create a new anchored summary from the conversation history.\n\n" +
                         std::string(kSummaryTemplate) +
                         "\n\nPay special attention to anything related to: tests.\n\nConversation history to "
                         "summarize:\n\nT");

    std::string long_result;
    // 2,001 characters: 1,500 three-byte ones, one "M", then 500 "z". Rendering keeps the first
    // 1,500 and last 500 characters and reports the one dropped, while the 2,000-byte result is
    // shown whole.
    for (int i = 0; i < 2'001; ++i) long_result += i < 1'500 ? "\xE4\xB8\xAD" : (i < 1'501 ? "M" : "z");
    Message with_images = message::user_message_with_images("look", {{"image/png", "x"}, {"image/png", "y"}});
    Message only_images = message::user_message_with_images("", {{"image/png", "x"}});
    std::vector<Message> const transcript{message::system_message("s"),
                                          message::tool_result_message("c", long_result, true),
                                          message::tool_result_message("c", std::string(2'000, 'w'), false),
                                          message::assistant_with_tool_calls("a", {{"c", "grep", "{\"q\":1}"}}),
                                          with_images,
                                          only_images};
    std::string head;
    for (int i = 0; i < 1'500; ++i) head += "\xE4\xB8\xAD";
    // Error results get an "[error] " prefix, tool calls are not rendered beside the assistant's
    // text, and images appear only as a count.
    EXPECT_EQ(render_history(transcript), "SYSTEM: s\nTOOL: [error] " + head + "\n[truncated 1 chars]\n" +
                                              std::string(500, 'z') + "\nTOOL: " + std::string(2'000, 'w') +
                                              "\nASSISTANT: a\nUSER: look [2 image(s) attached]\nUSER: [1 image(s) "
                                              "attached]\n");
}

TEST_F(AnchoredCompactorTest, ManualCompactionSummarisesTheOlderTurns) {
    auto const messages = three_turns();
    auto model = provider({answer_round("## Goal\n- ship it")});
    auto c = compactor(model);
    // 0.0 utilisation: a manual trigger asks the model regardless, and the focus text reaches the
    // prompt.
    auto const request = request_for(messages, manual("the tests"));
    EXPECT_TRUE(c.announces(request));
    CompactionPlan const plan = run(c, request);

    EXPECT_EQ(plan.summary, std::string(kAnchorMarker) + "\n" + std::string(kSummaryHeader) + "\n## Goal\n- ship it");
    // Indices 0 and 1 form the protected prefix and 5 onward fits the 8,000-token keep budget, so
    // only 2 to 4 are replaced by the summary.
    EXPECT_EQ(plan.remove_from, 2u);
    EXPECT_EQ(plan.remove_to, 5u);
    EXPECT_TRUE(plan.replacements.empty());
    // Reasoning is stripped from the kept turns as well, not only the removed ones.
    EXPECT_EQ(plan.reasoning_strips, (std::vector<std::uint64_t>{2, 4, 6, 8, 10})); // kept turns too
    EXPECT_FALSE(plan.trailing_note);

    ASSERT_EQ(model->request_count(), 1u);
    auto const sent = model->requests()[0];
    EXPECT_TRUE(sent.tools.empty());
    // The summary request carries no tools and a 16,000-token output cap.
    EXPECT_EQ(sent.options.max_output_tokens, std::optional<std::uint32_t>(16'000));
    ASSERT_EQ(sent.messages.size(), 2u);
    EXPECT_EQ(sent.messages[0].role, Role::System);
    EXPECT_EQ(sent.messages[0].text, kSummarySystemPrompt);
    EXPECT_EQ(sent.messages[1].role, Role::User);
    EXPECT_FALSE(sent.messages[1].synthetic);
    EXPECT_EQ(sent.messages[1].text,
              compose_compaction_prompt(std::nullopt, render_history({&messages[2], 3}), std::string("the tests")));

    // The kernel's commit of this plan: one summary where the middle turn was, smaller than before.
    auto const candidate = engine::build_compaction_candidate(messages, plan, request.protected_prefix, 0);
    ASSERT_TRUE(candidate.committed);
    // Three messages removed and one anchor inserted leave two fewer, with the anchor at 2 and the
    // second prompt after it.
    ASSERT_EQ(candidate.messages->size(), messages.size() - 2);
    EXPECT_TRUE(is_anchor_message((*candidate.messages)[2]));
    EXPECT_EQ((*candidate.messages)[3].text, "second prompt");
}

TEST_F(AnchoredCompactorTest, NoSummaryNeverRemovesOlderMessages) {
    auto const messages = three_turns();
    struct Case {
        char const* name;
        std::vector<ScriptedRound> rounds; // empty: no provider
    };
    // Each way of getting no summary text back; every one must lead to the same fold.
    std::vector<Case> const cases{
        {"no provider", {}},
        {"open fails", {{korvane::testing::open_failure(korvane::testing::failure("boom", 500))}}},
        {"empty reply", {{korvane::testing::finish()}}},
        {"blank reply", {{korvane::testing::text(" \n "), korvane::testing::finish()}}},
        {"stream error",
         {{korvane::testing::stream_error(korvane::testing::failure("cut")), korvane::testing::finish()}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ScriptedProvider> model = c.rounds.empty() ? nullptr : provider(c.rounds);
        auto comp = compactor(model);
        for (CompactionTrigger const& trigger : {manual(), automatic(0.9f)}) {
            // A scripted round is consumed by its request, so the script is refilled before each
            // request after the first.
            if (model && model->request_count() > 0) model->add_rounds(c.rounds);
            // 28,800 of 32,000 is 0.9 utilisation, above the 0.78 line, so the automatic trigger
            // would ask the model too.
            CompactionPlan const plan = run(comp, request_for(messages, trigger, 32'000, 28'800));
            EXPECT_EQ(plan, three_turns_fold(messages)) << compaction_trigger_label(trigger);
        }
        // The harshest overflow attempt keeps them as well; only the kept part's results fold.
        if (model) model->add_rounds(c.rounds);
        // Overflow attempt 2 would drop the older part, but without a summary it removes nothing.
        CompactionPlan const dropped = run(comp, request_for(messages, overflow(2)));
        EXPECT_EQ(dropped.remove_to, 0u);
        EXPECT_FALSE(dropped.summary);
        EXPECT_TRUE(dropped.replacements.empty()); // the kept read_file result stays whole
        EXPECT_EQ(dropped.reasoning_strips, (std::vector<std::uint64_t>{2, 4, 6, 8, 10}));
    }
}

TEST_F(AnchoredCompactorTest, SlowSummaryFallsBackToTheFoldAfter180Seconds) {
    struct Case {
        char const* name;
        std::size_t grep_bytes;
        bool notice;
    };
    // The middle turn is older than the budget either way: its read_file result holds it there.
    for (Case const& c : {Case{"folded", 30'000, true}, Case{"nothing to fold", 500, false}}) {
        SCOPED_TRACE(c.name);
        auto messages = three_turns(c.grep_bytes);
        // A 40,000-byte read_file result makes the middle turn too costly for the keep budget, so
        // the older part spans 2 to 8.
        messages[7].text = std::string(40'000, 'r');
        // The reply is delayed 181 seconds, one past the limit.
        auto model =
            provider({{korvane::testing::delay(181s), korvane::testing::text("late"), korvane::testing::finish()}});
        auto comp = compactor(model);
        auto const request = request_for(messages, manual());
        auto pending = runtime_.spawn(comp.compact(request));
        // Waits until two timers are pending on the manual clock, so the advance below is seen by
        // the compaction.
        ASSERT_TRUE(clock_->wait_for_timers(2, kRealLimit));
        // Exactly the limit: the summary is abandoned and the fold serves instead.
        clock_->advance(180s);
        auto plan = pending.wait();
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->remove_to, 0u);
        EXPECT_FALSE(plan->summary);
        // The notice appears only when the fold replaced something: a 500-byte grep result is not
        // over the 500-byte threshold and the read_file result is preserved, so that case folds
        // nothing and shows no notice.
        EXPECT_EQ(plan->trailing_note.has_value(), c.notice);
        if (c.notice) {
            EXPECT_EQ(*plan->trailing_note, kSummaryTimeoutNotice);
            EXPECT_EQ(plan->trailing_note->size(), 268u);
        }
        EXPECT_EQ(plan->replacements.size(), c.notice ? 1u : 0u); // the read_file result is preserved
        // Lets the 181-second scripted delay elapse before the next case reuses the clock.
        clock_->advance(1s);
    }
}

TEST_F(AnchoredCompactorTest, OversizedReplyIsCutOnACharacterBoundary) {
    auto const messages = three_turns();
    // One ASCII byte followed by three-byte characters, so a byte cut at the cap would split a
    // character unless it backs up to a boundary.
    std::string huge = "x";
    while (huge.size() < 70'000) huge += "\xE4\xB8\xAD"; // 3-byte characters after one ASCII byte
    auto model =
        provider({{korvane::testing::text(huge), korvane::testing::text("never read"), korvane::testing::finish()}});
    auto comp = compactor(model);
    CompactionPlan const plan = run(comp, request_for(messages, manual()));
    ASSERT_TRUE(plan.summary);
    EXPECT_LE(plan.summary->size(), 65'536u);
    // The body follows the marker line and the header line, hence the two extra newline bytes.
    std::string_view const body =
        std::string_view(*plan.summary).substr(kAnchorMarker.size() + kSummaryHeader.size() + 2);
    // With cap C the body keeps the leading byte plus the whole three-byte characters that fit in
    // C - 1 bytes; the second text chunk is never appended.
    EXPECT_EQ(body.size(), 1 + (kSummaryBodyCap - 1) / 3 * 3);
    EXPECT_TRUE(body.ends_with("\xE4\xB8\xAD"));
}

TEST_F(AnchoredCompactorTest, WhatAsksTheModelAndWhatOnlyFolds) {
    auto const messages = three_turns();
    // No script: any request fails the test.
    auto silent = provider({});
    auto comp = compactor(silent);

    // Low utilisation folds only, removing nothing.
    for (float utilization : {0.5f, 0.77f}) {
        // 0.77 of 32,000 is 24,640 tokens used; both values are under the 0.78 line.
        auto const request =
            request_for(messages, automatic(utilization), 32'000, static_cast<std::uint32_t>(utilization * 32'000));
        EXPECT_FALSE(comp.announces(request));
        EXPECT_EQ(run(comp, request), three_turns_fold(messages));
    }

    // An older part holding only the previous summary is folded, never summarised again.
    std::vector<Message> const summarised{message::system_message("sys"), message::user_message("first"),
                                          anchor("earlier"), message::user_message("now"), assistant("ok")};
    // The older part here is only the anchor at 2, which the fold leaves as it is.
    auto const again = request_for(summarised, manual());
    EXPECT_FALSE(comp.announces(again));
    // Nothing to fold and nothing worth summarising gives an empty plan.
    EXPECT_EQ(run(comp, again), CompactionPlan{});
    // No overflow attempt asks for a fresh summary of a previous summary.
    for (std::uint8_t attempt : {0, 1, 2}) {
        EXPECT_FALSE(comp.announces(request_for(summarised, overflow(attempt))));
        EXPECT_EQ(run(comp, request_for(summarised, overflow(attempt))).summary, std::nullopt);
    }

    // An empty conversation has nothing to compact for any trigger.
    std::vector<Message> const none;
    // Each trigger, including the harshest overflow attempt, yields an empty plan on an empty
    // conversation.
    for (CompactionTrigger const& t : {manual(), automatic(0.9f), overflow(0), overflow(1), overflow(2)}) {
        EXPECT_FALSE(comp.announces(request_for(none, t)));
        EXPECT_EQ(run(comp, request_for(none, t)), CompactionPlan{});
    }
    EXPECT_EQ(silent->request_count(), 0u);

    // Without read protection a large read_file result in the older part is folded too.
    auto plain = compactor(nullptr, false);
    auto messages_big_read = three_turns();
    messages_big_read[7].text = std::string(40'000, 'r');
    // The grep result at 3 comes first, then the read_file result at 7.
    CompactionPlan const folded = plain.fast_fold(request_for(messages_big_read, manual()));
    ASSERT_EQ(folded.replacements.size(), 2u);
    EXPECT_EQ(folded.replacements[1].text, engine::summarize_tool_output("read_file", messages_big_read[7].text, true));
}

TEST_F(AnchoredCompactorTest, OverflowAttemptsGetHarsher) {
    auto const messages = three_turns();
    auto model = provider({answer_round("summary body")});
    auto comp = compactor(model);

    // Attempt 0 folds tool results, sparing the kept part's read_file result.
    CompactionPlan const first = run(comp, request_for(messages, overflow(0)));
    // The kept 600-byte read_file result is preserved, so only the grep result at 3 is replaced.
    EXPECT_EQ(first.replacements.size(), 1u);
    EXPECT_EQ(first.replacements[0].index, 3u);
    EXPECT_EQ(first.reasoning_strips, (std::vector<std::uint64_t>{2, 4, 6, 8, 10}));
    EXPECT_EQ(first.remove_to, 0u);
    // With nothing else to do it folds the kept read_file result as well.
    std::vector<Message> bare{message::user_message("p"), message::user_message("q"), calls("c", "read_file"),
                              message::tool_result_message("c", std::string(200, 'r'), false)};
    // Without reasoning on the call, there is nothing to strip either.
    bare[2].reasoning.reset();
    // Here the only result, 200 bytes and under the fast fold's 500-byte threshold, is folded
    // anyway.
    CompactionPlan const second_pass = run(comp, request_for(bare, overflow(0)));
    ASSERT_EQ(second_pass.replacements.size(), 1u);
    EXPECT_EQ(second_pass.replacements[0].index, 3u);

    // Attempt 1 cuts long texts at twice the window, or at 8,000 characters for small windows.
    struct Cut {
        std::uint32_t window;
        std::size_t limit;
    };
    // The limit is the larger of 8,000 and twice the window: 3,000 and 4,000 give 8,000, while
    // 4,001 gives 8,002; only the 30,000-byte grep result is long enough to cut.
    for (Cut const& c : {Cut{3'000, 8'000}, Cut{4'000, 8'000}, Cut{4'001, 8'002}}) {
        CompactionPlan const cut = run(comp, request_for(messages, overflow(1), c.window));
        ASSERT_EQ(cut.replacements.size(), 1u);
        EXPECT_EQ(cut.replacements[0].text,
                  std::string(c.limit, 'g') + "\n[truncated: showing " + std::to_string(c.limit) + " of 30000 chars]");
    }
    // At a 100,000 window the limit is 200,000, above every text, so nothing is cut.
    EXPECT_TRUE(run(comp, request_for(messages, overflow(1), 100'000)).replacements.empty());

    // Attempt 2 drops the older part behind a summary.
    auto const last = request_for(messages, overflow(2));
    EXPECT_TRUE(comp.announces(last));
    CompactionPlan const dropped = run(comp, last);
    EXPECT_EQ(dropped.remove_from, 2u);
    EXPECT_EQ(dropped.remove_to, 5u);
    EXPECT_NE(dropped.summary->find("summary body"), std::string::npos);
    // Attempts 0 and 1 made no request; the single scripted round served attempt 2.
    EXPECT_EQ(model->request_count(), 1u);
}

// The compactor inside a real engine: the host's compaction request replaces the older turns with
// the summary and the next round sends it to the model.
class SessionCompactorTest : public korvane::testing::TurnFixture {};

TEST_F(SessionCompactorTest, ManualCompactionOfARunningSession) {
    // This provider only writes summaries; the session's turns are answered by the fixture's own
    // provider.
    auto summarizer =
        std::make_shared<ScriptedProvider>(std::vector<ScriptedRound>{answer_round("## Goal\n- done")}, clock_);
    builder_ = engine::builder_set_compactor(engine::engine_builder_new(),
                                             session_compactor(summarizer, TokenEstimator{}, clock_));
    // The second answer is 220,000 bytes, larger than the 200,000 passed here, so the older turns
    // are worth removing.
    auto& host = start(
        {answer_round("one"), answer_round(std::string(220'000, 'g')), answer_round("three"), answer_round("four")},
        200'000);
    host.run_turn("first");
    host.run_turn("second");
    host.run_turn("third");
    ASSERT_TRUE(host.send(TurnControl::Compact{std::string("tests")}));
    auto done = host.wait_for<EngineEvent::CompactionDone>();
    ASSERT_TRUE(done);
    // `removed` must be positive, and `bytes_after` below `bytes_before`, confirming the kernel
    // kept a plan that shrank the conversation.
    EXPECT_GT(done->removed, 0u);
    EXPECT_GT(done->bytes_before, done->bytes_after);
    ASSERT_EQ(summarizer->request_count(), 1u);

    host.run_turn("fourth");
    // The last request the session's provider saw is the one for the fourth turn, made after
    // compaction.
    auto const sent = provider_->requests().back().messages;
    std::vector<std::string> texts;
    for (Message const& m : sent) texts.push_back(is_anchor_message(m) ? "<anchor>" : m.text);
    // Exactly one anchor stands in for the removed turns, and the large answer is gone from the
    // request.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "<anchor>"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(220'000, 'g')), 0);
    EXPECT_EQ(texts.back(), "fourth");
}

} // namespace
} // namespace nimbrell::compaction
