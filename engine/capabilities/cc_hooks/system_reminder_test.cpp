/*
 * Checks the exact text and marker of a built reminder, then which messages are recognised by the
 * marker and which by the tag shape of their text.
 */
#include "engine/capabilities/cc_hooks/system_reminder.hpp"

#include <gtest/gtest.h>

namespace nimbrell::reminder {
namespace {

TEST(SystemReminder, WrapsTheTextInTheTagAsASyntheticMarkedUserMessage) {
    Message const m = system_reminder_message("Branch: main");
    Message expected = message::synthetic_user_message("<system-reminder>\nBranch: main\n</system-reminder>");
    expected.internal_origin = "nimbrell.system_reminder";
    EXPECT_EQ(m, expected);
    EXPECT_TRUE(is_system_reminder_message(m));
    // An empty text still yields both tags, with an empty line between them.
    EXPECT_EQ(system_reminder_message("").text, "<system-reminder>\n\n</system-reminder>");
}

TEST(SystemReminder, RecognisedByMarkerOrBySyntheticUserTextInTags) {
    // Starts from a plain user message and overrides role, synthetic flag and origin, so each row
    // varies these properties directly.
    auto make = [](Role role, bool synthetic, std::string text, std::optional<std::string> origin = std::nullopt) {
        Message m = message::user_message(std::move(text));
        m.role = role;
        m.synthetic = synthetic;
        m.internal_origin = std::move(origin);
        return m;
    };
    std::string const block = "  <system-reminder>\nx\n</system-reminder>\n";
    struct Case {
        Message message;
        bool recognised;
    };
    // The assistant row with the marker passes on the marker alone; "nimbrell.other" is not the
    // marker, so that row passes by its tags; the bare opening tag is shorter than both tags
    // together; "<system-reminder></system-reminder>" is exactly that minimum of 17 + 18 = 35
    // characters; text before the tag fails.
    for (Case const& c : std::initializer_list<Case>{
             {make(Role::User, true, block), true},
             {make(Role::User, false, block), false},
             {make(Role::Assistant, true, block), false},
             {make(Role::Assistant, false, "anything", "nimbrell.system_reminder"), true},
             {make(Role::User, true, "<system-reminder>"), false},
             {make(Role::User, true, "<system-reminder></system-reminder>"), true},
             {make(Role::User, true, block, "nimbrell.other"), true},
             {make(Role::User, true, "note <system-reminder>x</system-reminder>"), false},
         }) {
        // The message text is shown when a row fails.
        EXPECT_EQ(is_system_reminder_message(c.message), c.recognised) << c.message.text;
    }
}

} // namespace
} // namespace nimbrell::reminder
