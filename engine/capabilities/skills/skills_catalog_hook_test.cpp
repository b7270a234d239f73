/*
 * Checks that SkillsCatalogHook places the skills catalogue in a conversation at session start.
 * Each case writes a conversation as role-tagged texts, runs on_session_start on it and compares
 * the result, then runs it again with the flag set to true and expects no further change. Two
 * helpers convert between the short written form and Message values, so each expectation reads as
 * a plain list of strings.
 */
#include "engine/capabilities/skills/skills_catalog_hook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/runtime.hpp"

namespace nimbrell {
namespace {

// A conversation written as role letters and texts: "S:..." system, "U:..." user, "A:..." assistant.
std::vector<Message> conversation(std::vector<std::string> const& items) {
    std::vector<Message> out;
    for (std::string const& item : items) {
        // Each item needs a role letter and one separator character before its text. An item of a
        // single character makes substr throw, and a letter other than S, U or A adds no message.
        std::string text = item.substr(2);
        if (item[0] == 'S') out.push_back(message::system_message(std::move(text)));
        if (item[0] == 'U') out.push_back(message::user_message(std::move(text)));
        if (item[0] == 'A') out.push_back(message::assistant_with_tool_calls(std::move(text), {}));
    }
    return out;
}

std::vector<std::string> written(std::vector<Message> const& messages) {
    std::vector<std::string> out;
    for (Message const& m : messages) {
        // Every role other than System and User is written as "A", so the round trip only holds
        // for the three roles that conversation builds.
        char const role = m.role == Role::System ? 'S' : m.role == Role::User ? 'U' : 'A';
        out.push_back(std::string(1, role) + ":" + m.text);
    }
    return out;
}

TEST(SkillsCatalogHook, KeepsExactlyTheCurrentCatalogue) {
    std::string const now = "=== AVAILABLE SKILLS ===\nnew";
    std::string const old = "S:=== AVAILABLE SKILLS ===\nold";
    struct Case {
        std::vector<std::string> before;
        std::optional<std::string> catalogue;
        std::vector<std::string> after;
    };
    // The expectations show the catalogue placed right after the leading run of system messages
    // (at the very front when the first message is a user's). The hook replaces only the first
    // existing catalogue message and removes it when the hook has no catalogue.
    Case const cases[] = {
        {{"S:prompt", "U:hi", "A:hello"}, now, {"S:prompt", "S:" + now, "U:hi", "A:hello"}},
        {{}, now, {"S:" + now}},
        {{"S:a", "S:b"}, now, {"S:a", "S:b", "S:" + now}},
        {{"U:hi", "S:late"}, now, {"S:" + now, "U:hi", "S:late"}},
        {{"S:prompt", old, "U:hi"}, std::nullopt, {"S:prompt", "U:hi"}},
        {{"S:prompt", "U:hi"}, std::nullopt, {"S:prompt", "U:hi"}},
        // Only the first catalogue message is touched; one of the header alone counts.
        {{"S:prompt", "S:=== AVAILABLE SKILLS ===", old, "U:x"}, now, {"S:prompt", "S:" + now, old.substr(0), "U:x"}},
        // A user message that starts with the header is the user's text.
        {{"S:prompt", "U:=== AVAILABLE SKILLS === mine"},
         now,
         {"S:prompt", "S:" + now, "U:=== AVAILABLE SKILLS === mine"}},
    };
    korvane::async::Runtime runtime;
    for (Case const& c : cases) {
        SkillsCatalogHook hook(c.catalogue);
        std::vector<Message> messages = conversation(c.before);
        auto const started = runtime.block_on(hook.on_session_start(messages, false));
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(written(messages), c.after);
        // A second start (a resumed session) changes nothing more.
        auto const again = runtime.block_on(hook.on_session_start(messages, true));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(written(messages), c.after);
    }
    std::vector<Message> messages = conversation({"S:prompt"});
    // refresh_catalogue_message, used here without the hook, puts the catalogue right after the
    // system prompt, at index 1.
    skill::refresh_catalogue_message(messages, now);
    EXPECT_EQ(messages[1], message::system_message(now));
}

} // namespace
} // namespace nimbrell
