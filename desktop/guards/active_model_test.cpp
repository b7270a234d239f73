// The active-model reminder: one System message naming the session's model after every turn start,
// and the tail copy only before a request that answers the user's own message.
#include "desktop/guards/active_model.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/capabilities/cc_hooks/system_reminder.hpp"

namespace korvane::hooks {
namespace {

using nimbrell::Message;
namespace message = nimbrell::message;

// The exact text both names the model in all three places and begins with kActiveModelMarker,
// which is what a later turn start matches to find and remove this message.
TEST(ActiveModel, ReminderText) {
    EXPECT_EQ(active_model_reminder("glm-5"),
              "<system-reminder>Active model: glm-5. You MUST identify as Korvane running glm-5. If the user asks "
              "which model you are, answer EXACTLY \"glm-5\" — NEVER repeat a model name that appears only in "
              "earlier assistant messages; those are outdated.</system-reminder>");
}

// Both stale reminders go, including the one behind the user's message, and one fresh reminder
// takes index 1 after the single leading System message, so four messages become three.
TEST(ActiveModel, AModelSwitchLeavesOneMessageNamingTheNewModel) {
    std::vector<Message> conversation = {message::system_message("You are Korvane"), message::user_message("hi"),
                                         message::system_message(active_model_reminder("old-a")),
                                         message::system_message(active_model_reminder("old-b"))};
    active_model_on_turn_start(conversation, "new-model");
    // Counts by role and marker rather than by exact text, so a leftover copy naming any model
    // would also raise the count above one.
    auto const marked = std::count_if(conversation.begin(), conversation.end(), [](Message const& m) {
        return m.role == nimbrell::Role::System && m.text.starts_with(kActiveModelMarker);
    });
    EXPECT_EQ(marked, 1);
    ASSERT_EQ(conversation.size(), 3u);
    EXPECT_EQ(conversation[1].text, active_model_reminder("new-model")) << "after the leading system messages";
    EXPECT_EQ(conversation[2].text, "hi");
}

// Each case puts a tail after one System message; a copy is expected only when the last message
// that is not a system reminder is the user's.
TEST(ActiveModel, TailCopyOnlyWhenTheRequestAnswersTheUser) {
    Message reminder = nimbrell::reminder::system_reminder_message("to-do nudge");
    Message assistant = message::assistant_with_tool_calls("on it", {});
    Message tool_result = message::tool_result_message("c1", "done", false);
    struct Case {
        char const* what;
        std::vector<Message> tail;
        bool copied;
    };
    // Reminders are looked past: a user message followed by two reminders still gets the copy,
    // while "only reminders" has no user message behind them and gets none.
    std::vector<Case> const cases = {
        {"the user's message last", {message::user_message("which model are you?")}, true},
        {"after reminders that earlier hooks added", {message::user_message("q"), reminder, reminder}, true},
        {"a tool result last", {message::user_message("q"), assistant, tool_result}, false},
        {"an assistant message last", {message::user_message("q"), assistant}, false},
        {"an assistant message behind a reminder", {assistant, reminder}, false},
        {"only reminders", {reminder}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Message> messages = {message::system_message("You are Korvane")};
        messages.insert(messages.end(), c.tail.begin(), c.tail.end());
        // The snapshot lets the loop check that the function only appends and leaves every
        // existing message as it was.
        std::vector<Message> const before = messages;
        active_model_pre_request(messages, "m1");
        ASSERT_EQ(messages.size(), before.size() + (c.copied ? 1 : 0));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), messages.begin())) << "append only";
        if (!c.copied) continue;
        Message const& copy = messages.back();
        EXPECT_EQ(copy.role, nimbrell::Role::User);
        EXPECT_EQ(copy.text, active_model_reminder("m1"));
        // The copy has role User, yet it must still be recognised as a system reminder, like the
        // reminders the look-back skips.
        EXPECT_TRUE(nimbrell::reminder::is_system_reminder_message(copy));
    }
}

} // namespace
} // namespace korvane::hooks
