/*
 * Checks matcher_accepts row by row against a table of matchers and subjects, then hooks_for_event
 * on a mixed list, then post_tool_entry_applies with and without a subject.
 */
#include "engine/capabilities/cc_hooks/matcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrell::cc_hooks {
namespace {

// The command labels a hook so selections can be compared by command; the event and matcher are
// the only fields the matching code reads, so the other positional values are fixed.
ConfiguredHook with(HookEvent event, std::optional<std::string> matcher, std::string command = "c") {
    return ConfiguredHook{std::move(command), std::move(matcher), std::nullopt, 10000, event};
}

TEST(Matcher, AlternativesAreTrimmedWholeTextWildcards) {
    struct Case {
        std::optional<std::string> matcher;
        std::string_view subject;
        bool accepts;
    };
    // "a*b*c" on "aXbYbZ" fails because no 'c' follows the last star, while "*a*" on "banana"
    // passes since each star can take any run, including the empty one.
    for (Case const& c : std::initializer_list<Case>{
             {std::nullopt, "write_file", true},
             {"", "write_file", true},
             {"*", "write_file", true},
             {"write_file", "write_file", true},
             {"write_*", "write_file", true},
             {"read_file|write_file", "write_file", true},
             {" read_file | write_file ", "write_file", true},
             {"*_file", "read_file", true},
             {"mcp__*", "mcp__github__search", true},
             {"a*b*c", "aXbYbZc", true},
             {"*a*", "banana", true},
             {"Write_file", "write_file", false}, // case counts
             {"write", "write_file", false},      // the whole subject
             {"*_dir", "write_file", false},
             {"read_file|", "write_file", false}, // an empty alternative matches only an empty subject
             {"read_file|", "", true},
             {"a*b*c", "aXbYbZ", false},
             {"Bash", "bash", false},
             {"w?ite_file", "write_file", false}, // no other wildcard
         }) {
        // The streamed text names the failing row's matcher and subject.
        EXPECT_EQ(matcher_accepts(c.matcher, c.subject), c.accepts)
            << (c.matcher ? *c.matcher : "(none)") << " vs " << c.subject;
    }
}

TEST(Matcher, SelectionByEventAndSubject) {
    // E1 and E6 have no matcher, E3 is "*", E2 takes only "Bash", E4 belongs to another event, and
    // E5 pairs SessionStart with a matcher that matters only when a subject is given.
    std::vector<ConfiguredHook> const hooks{
        with(HookEvent::PreToolUse, std::nullopt, "E1"), with(HookEvent::PreToolUse, "Bash", "E2"),
        with(HookEvent::PreToolUse, "*", "E3"),          with(HookEvent::PostToolUse, std::nullopt, "E4"),
        with(HookEvent::SessionStart, "Bash", "E5"),     with(HookEvent::PreToolUse, std::nullopt, "E6"),
    };
    auto commands = [](std::vector<ConfiguredHook const*> const& selected) {
        std::vector<std::string> out;
        for (ConfiguredHook const* h : selected) out.push_back(h->command);
        return out;
    };
    using Strings = std::vector<std::string>;
    // For "grep" E2's "Bash" fails and E4 and E5 are other events, so E1, E3 and E6 remain, in
    // list order; "Bash" adds E2 in its place between them.
    EXPECT_EQ(commands(hooks_for_event(hooks, HookEvent::PreToolUse, "grep")), (Strings{"E1", "E3", "E6"}));
    EXPECT_EQ(commands(hooks_for_event(hooks, HookEvent::PreToolUse, "Bash")), (Strings{"E1", "E2", "E3", "E6"}));
    // Without a subject the matcher plays no part.
    EXPECT_EQ(commands(hooks_for_event(hooks, HookEvent::SessionStart, std::nullopt)), (Strings{"E5"}));
    // No hook is configured for StopFailure, so nothing is selected.
    EXPECT_EQ(commands(hooks_for_event(hooks, HookEvent::StopFailure, std::nullopt)), Strings{});
}

TEST(Matcher, AfterACallWithAnUnknownToolOnlyNoMatcherOrStarRuns) {
    struct Case {
        std::optional<std::string> matcher;
        bool known;   // with the subject "edit_file"
        bool unknown; // without a subject
    };
    // "" and " * " take the known tool through matcher_accepts but not the unknown one, since
    // without a subject only an absent matcher or the exact text "*" counts; "*|Bash" likewise
    // takes "edit_file" through its first alternative only.
    for (Case const& c : std::initializer_list<Case>{
             {std::nullopt, true, true},
             {"*", true, true},
             {"", true, false},
             {" * ", true, false},
             {"edit_file", true, false},
             {"Bash", false, false},
             {"*|Bash", true, false},
         }) {
        ConfiguredHook const h = with(HookEvent::PostToolUse, c.matcher);
        std::string const shown = c.matcher ? "'" + *c.matcher + "'" : "(none)";
        EXPECT_EQ(post_tool_entry_applies(HookEvent::PostToolUse, "edit_file", h), c.known) << shown;
        EXPECT_EQ(post_tool_entry_applies(HookEvent::PostToolUse, std::nullopt, h), c.unknown) << shown;
        // The event check comes first, so a PostToolUse hook never runs for PostToolUseFailure
        // whatever its matcher.
        EXPECT_FALSE(post_tool_entry_applies(HookEvent::PostToolUseFailure, std::nullopt, h)) << shown;
    }
}

} // namespace
} // namespace nimbrell::cc_hooks
