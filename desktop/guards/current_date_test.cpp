// The current-date reminder: its text for a given local time, and one date message kept through
// resumed sessions and turns, replaced when the day changes and left alone on the same day.
#include "desktop/guards/current_date.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace korvane::hooks {
namespace {

// Builds a local time with only the date, the weekday and the hour set; the other fields stay
// zero. The weekday is passed in, not worked out from the date, so each caller must give the
// matching one (2026-03-07 with 6, 2026-12-31 with 4).
std::tm day(int year, int month, int mday, int wday, int hour = 9) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = mday;
    local.tm_wday = wday;
    local.tm_hour = hour;
    return local;
}

// Counts System messages that begin with the date marker. A user message with the same start is
// not counted, which is how the tests check that exactly one date message exists.
std::size_t date_messages(std::vector<nimbrell::Message> const& conversation) {
    return static_cast<std::size_t>(std::count_if(conversation.begin(), conversation.end(), [](auto const& m) {
        return m.role == nimbrell::Role::System && m.text.starts_with(kDateMarker);
    }));
}

TEST(CurrentDate, ReminderText) {
    EXPECT_EQ(current_date_reminder(day(2026, 3, 7, 6)),
              "<system-reminder>Current date: 2026-03-07 (Saturday). Treat this as the authoritative current date "
              "when forming searches or answering any time-relative question (today, this year, latest, etc.); do "
              "not rely on training-cutoff assumptions.</system-reminder>");
    EXPECT_TRUE(current_date_reminder(day(2026, 12, 31, 4))
                    .starts_with("<system-reminder>Current date: 2026-12-31 "
                                 "(Thursday)."));
}

TEST(CurrentDate, OneMessageAcrossResumesAndTurns) {
    async::Runtime runtime;
    std::tm now = day(2026, 3, 7, 6);
    // The clock lambda captures `now` by reference, so the loop below can move the hook to another
    // day or hour by assigning `now` before each call.
    CurrentDateHook hook([&now] { return now; });
    std::vector<nimbrell::Message> conversation = {nimbrell::message::system_message("You are Korvane"),
                                                   nimbrell::message::user_message("hi")};

    // A new session (`reuse_existing` false) gets its date message here.
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, false)));
    ASSERT_EQ(conversation.size(), 3u);
    // Index 1 is right after the single leading System message and in front of "hi", not at the
    // end of the conversation.
    EXPECT_EQ(conversation[1].text, current_date_reminder(now)) << "after the leading system messages";
    EXPECT_EQ(conversation[2].text, "hi");

    // Resumed twice: still one message.
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    EXPECT_EQ(date_messages(conversation), 1u);

    struct Case {
        char const* what;
        std::tm now;
        bool replaced;
    };
    // The cases run in order on the same conversation. 23:00 on the 7th keeps the message, Sunday
    // the 8th (weekday 0) replaces it, and noon on the 8th keeps it again.
    std::vector<Case> const cases = {
        {"a later hour of the same day leaves it untouched", day(2026, 3, 7, 6, 23), false},
        {"the next day replaces it in its place", day(2026, 3, 8, 0), true},
        {"the same day again", day(2026, 3, 8, 0, 12), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<nimbrell::Message> const before = conversation;
        // A flag that only a kept message still carries afterwards; a replaced one is built anew.
        conversation[1].synthetic = true;
        now = c.now;
        ASSERT_TRUE(runtime.block_on(hook.refresh_on_turn_start(conversation)));
        ASSERT_EQ(conversation.size(), 3u);
        EXPECT_EQ(conversation[1].text, current_date_reminder(c.now));
        EXPECT_EQ(conversation[1].synthetic, !c.replaced);
        conversation[1].synthetic = false;
        // The user message after the date message must come through every refresh unchanged.
        EXPECT_EQ(conversation[2], before[2]);
    }
}

TEST(CurrentDate, GoesAfterAllLeadingSystemMessagesOrAtTheEnd) {
    std::vector<nimbrell::Message> only_system = {nimbrell::message::system_message("a"),
                                                  nimbrell::message::system_message("b")};
    // With no non-System message in the conversation, the date message goes at the very end, index
    // 2.
    upsert_date_reminder(only_system, current_date_reminder(day(2026, 1, 1, 4)));
    ASSERT_EQ(only_system.size(), 3u);
    EXPECT_TRUE(only_system[2].text.starts_with(kDateMarker));

    // A user message that merely starts like the marker is not the date message.
    std::vector<nimbrell::Message> user_lookalike = {nimbrell::message::user_message(std::string(kDateMarker))};
    // Only the start of the text matters for recognising the date message, so an incomplete
    // reminder text is enough here.
    upsert_date_reminder(user_lookalike, "<system-reminder>Current date: x");
    ASSERT_EQ(user_lookalike.size(), 2u);
    // The lookalike is not matched because it is a User message. The new System message is then
    // placed in front of it, since there are no leading System messages to skip.
    EXPECT_EQ(user_lookalike[0].role, nimbrell::Role::System);
}

} // namespace
} // namespace korvane::hooks
