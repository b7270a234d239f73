/*
 * Tests the round budget at a 0.7 warning fraction: a table of limit and round pairs fixes where
 * soft and final reminders start, and a second test drives `pre_request` through a runtime to
 * check the appended messages and the standard-error log. The helpers rebuild the expected texts
 * independently of the hook.
 */
#include "engine/review/round_budget.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell::review {
namespace {

enum class Kind { None, Soft, Final };

// Spells out the soft text by hand, so any wording change in the hook fails the test.
std::string soft(std::uint32_t round, std::uint32_t limit) {
    return "[review budget] You have used round " + std::to_string(round) + " of " + std::to_string(limit) +
           ". Stop broad exploration. For every issue you are ALREADY confident about, call `report_finding` "
           "immediately, then write your closing summary. Only open a new file when it directly confirms a specific "
           "suspected issue — the review is cut off at round " +
           std::to_string(limit) + " and unreported findings are lost.";
}

std::string final_text(std::uint32_t round, std::uint32_t limit) {
    return "[review budget] FINAL round (" + std::to_string(round) + " of " + std::to_string(limit) +
           "). This is your last chance to report. Call `report_finding` for every issue you have not yet reported "
           "NOW, then write your closing summary. After this round the review is cut off and any unreported finding "
           "is lost — do not start new exploration.";
}

TEST(RoundBudget, RemindersFromSeventyPercentAndOnTheLastRound) {
    RoundBudgetHook const hook(0.7F, false);
    struct Case {
        std::optional<std::uint32_t> limit;
        std::uint32_t round;
        Kind kind;
    };
    // Thresholds are 0.7 times the limit: 24 gives 16.8, so 16 is silent and 17 soft; 3 gives 2.1,
    // so round 2 is silent and round 3 final with no soft round between; 4 gives 2.8, so round 3
    // is soft.
    Case const cases[] = {
        {24, 1, Kind::None},   {24, 16, Kind::None},  {24, 17, Kind::Soft}, {24, 23, Kind::Soft},
        {24, 24, Kind::Final}, {24, 30, Kind::Final}, {10, 6, Kind::None},  {10, 7, Kind::Soft},
        {3, 1, Kind::None},    {3, 2, Kind::None},    {3, 3, Kind::Final},  {4, 3, Kind::Soft},
        {4, 4, Kind::Final},   {1, 1, Kind::Final},   {0, 5, Kind::None},   {std::nullopt, 500, Kind::None},
    };
    for (Case const& c : cases) {
        std::optional<std::string> const expected =
            c.kind == Kind::None
                ? std::nullopt
                : std::optional(c.kind == Kind::Soft ? soft(c.round, *c.limit) : final_text(c.round, *c.limit));
        EXPECT_EQ(hook.reminder(c.round, c.limit), expected) << c.limit.value_or(0) << "/" << c.round;
    }
}

TEST(RoundBudget, AppendsOneSyntheticUserMessageAndLogsWhenAsked) {
    korvane::async::Runtime runtime;
    // Each pass builds a fresh hook and message list, so the two log settings are checked
    // independently.
    for (bool const log : {false, true}) {
        RoundBudgetHook hook(0.7F, log);
        std::vector<Message> messages = {message::user_message("review this")};
        TurnContext context;
        context.max_rounds = 4;
        context.round = 3;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(runtime.spawn(hook.pre_request(messages, context)).wait());
        context.round = 4;
        ASSERT_TRUE(runtime.spawn(hook.pre_request(messages, context)).wait());
        // Round 1 of 4 is below the threshold of 2.8, so this call must add nothing; the size
        // check below proves it.
        context.round = 1;
        ASSERT_TRUE(runtime.spawn(hook.pre_request(messages, context)).wait());
        std::string const err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[1], message::synthetic_user_message(soft(3, 4)));
        EXPECT_EQ(messages[2], message::synthetic_user_message(final_text(4, 4)));
        // With logging off nothing at all may reach standard error, and the silent round 1 writes
        // no line in either case.
        EXPECT_EQ(err, log ? "[budget] round 3/4: injected soft landing reminder\n"
                             "[budget] round 4/4: injected FINAL landing reminder\n"
                           : "");
    }
}

} // namespace
} // namespace nimbrell::review
