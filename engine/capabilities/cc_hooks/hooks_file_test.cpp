/*
 * Tests the record readers and the file loaders against exact results and exact error texts. The
 * hooks file is checked for name order, defaults, names given twice, positioned errors and the
 * nesting limit. Decisions are checked in object and array form, with null read as absent. The
 * loaders are tested on real files in temporary folders, both user and project, including missing,
 * faulty and folder-shaped files. Plugin declarations are checked for seconds-to-milliseconds
 * conversion and unknown events.
 */
#include "engine/capabilities/cc_hooks/hooks_file.hpp"

#include "base/json/reader.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::cc_hooks {
namespace {

namespace json = korvane::json;

// An input text paired with the exact error text its read must produce.
struct ErrorCase {
    std::string text;
    std::string_view error;
};

// A successful read returns a marker string, so the EXPECT_EQ fails with a readable message
// instead of passing.
std::string file_error(std::string_view text) {
    auto const r = HooksFile::from_json_text(text);
    return r ? "(read without error)" : r.error().text();
}

// Parses first and then reads the value, the same path the runner uses. Errors on this path carry
// no position, so the expected texts here have none.
std::string decision_error(std::string_view text) {
    auto const r = Decision::from_json_value(json::Value::parse(text));
    return r ? "(read without error)" : r.error().text();
}

// The hook names in the map's iteration order.
std::vector<std::string> names(HooksFile const& file) {
    std::vector<std::string> out;
    for (auto const& [name, entry] : file.hooks) out.push_back(name);
    return out;
}

TEST(HooksFile, ReadsEntriesInNameOrderWithTheirDefaults) {
    // Holds unknown keys ("version", "note") that must be skipped, and the name "c-first" given
    // twice, the second time in array form. It also holds the largest u64 value as a timeout.
    auto const r = HooksFile::from_json_text(R"({
        "version": 2,
        "hooks": {
            "b-guard": {"event": "PreToolUse", "matcher": "bash|edit_*", "command": "./guard.sh",
                        "timeout_ms": 0, "disabled": true, "note": {"any": [1, null]}},
            "a-log": {"event": "stop", "matcher": null, "command": "echo 日志"},
            "c-first": {"event": "SessionStart", "command": "one"},
            "c-first": ["session_end", "*", "two", 18446744073709551615]
        }
    })");
    ASSERT_TRUE(r) << r.error().text();
    // Written in the order b, a, c but read back sorted by name.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"a-log", "b-guard", "c-first"}));
    // A null matcher becomes nullopt, and the absent timeout and disabled flag take their
    // defaults.
    EXPECT_EQ(r->hooks.at("a-log"), (HookEntry{"stop", std::nullopt, "echo 日志", 10000, false}));
    // A zero timeout is kept as written, and a disabled entry is still read in full.
    EXPECT_EQ(r->hooks.at("b-guard"), (HookEntry{"PreToolUse", "bash|edit_*", "./guard.sh", 0, true}));
    // A name given again replaces the earlier entry whole.
    EXPECT_EQ(r->hooks.at("c-first"), (HookEntry{"session_end", "*", "two", 18446744073709551615u, false}));

    // Each text reads as an empty map: an absent "hooks", an empty object, an empty array in place
    // of the record, and an unknown key whose value is null.
    for (std::string_view empty : {"{}", R"({"hooks":{}})", " [ ] ", R"({"other":null})"}) {
        auto const e = HooksFile::from_json_text(empty);
        ASSERT_TRUE(e) << empty << ": " << e.error().text();
        EXPECT_TRUE(e->hooks.empty()) << empty;
    }
}

TEST(HooksFile, KeepsUnknownEventsForTheRunnerToSkip) {
    // "STOP" is not an accepted spelling, yet the read keeps it unchanged, because the event stays
    // text at this level.
    auto const r = HooksFile::from_json_text(R"({"hooks":{"x":{"event":"STOP","command":"c"}}})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->hooks.at("x").event, "STOP");
}

TEST(HooksFile, AnyFaultMakesTheWholeFileMalformed) {
    // Each case shows that one fault fails the whole read, with the reader's line and column.
    ErrorCase const cases[] = {
        {R"({"hooks":null})", "invalid type: null, expected a map at line 1 column 13"},
        {R"({"hooks":[]})", "invalid type: sequence, expected a map at line 1 column 9"},
        {R"({"hooks":{},"hooks":{}})", "duplicate field `hooks` at line 1 column 19"},
        {R"({"hooks":{"a":{"command":"c"}}})", "missing field `event` at line 1 column 29"},
        // "event" is named before "command" when both are missing.
        {R"({"hooks":{"a":{}}})", "missing field `event` at line 1 column 16"},
        {R"({"hooks":{"a":{"event":"stop"}}})", "missing field `command` at line 1 column 30"},
        {R"({"hooks":{"a":{"event":"stop","command":null}}})",
         "invalid type: null, expected a string at line 1 column 44"},
        {R"({"hooks":{"a":{"event":5,"command":"c"}}})",
         "invalid type: integer `5`, expected a string at line 1 column 24"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","timeout_ms":null}}})",
         "invalid type: null, expected u64 at line 1 column 61"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","timeout_ms":-1}}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 59"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","timeout_ms":1.5}}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","timeout_ms":"10"}}})",
         "invalid type: string \"10\", expected u64 at line 1 column 61"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","timeout_ms":18446744073709551616}}})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 77"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","disabled":null}}})",
         "invalid type: null, expected a boolean at line 1 column 59"},
        {R"({"hooks":{"a":{"event":"stop","command":"c","disabled":0}}})",
         "invalid type: integer `0`, expected a boolean at line 1 column 56"},
        {R"({"hooks":{"a":{"event":"stop","event":"stop","command":"c"}}})",
         "duplicate field `event` at line 1 column 37"},
        {R"({"hooks":{"a":{"event":"stop","matcher":["*"],"command":"c"}}})",
         "invalid type: sequence, expected a string at line 1 column 40"},
        {R"({"hooks":{"a":"stop"}})", "invalid type: string \"stop\", expected struct HookEntry at line 1 column 20"},
        {R"({"hooks":{"a":["stop"]}})",
         "invalid length 1, expected struct HookEntry with 5 elements at line 1 column 22"},
        {R"({"hooks":{"a":["stop",null,"c",1,false,"x"]}})", "trailing characters at line 1 column 40"},
        {"null", "invalid type: null, expected struct HooksFile at line 1 column 4"},
        {R"("hooks")", "invalid type: string \"hooks\", expected struct HooksFile at line 1 column 7"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\"hooks\":{\n  \"a\": {\"event\": \"stop\",}\n}}", "trailing comma at line 2 column 25"},
        {"[{}, 1]", "trailing characters at line 1 column 6"},
    };
    // Compares the exact text of each error, position included.
    for (auto const& c : cases) EXPECT_EQ(file_error(c.text), c.error) << c.text;
}

TEST(HooksFile, NestingStopsAtTheLimit) {
    // The file's own object and "hooks" take two levels, the entry a third; an unknown key of the
    // entry may hold 124 more levels, 125 is the 128th.
    auto const with = [](int levels) {
        // The unknown key "x" holds the given number of nested arrays. The prefix before the first
        // bracket is 48 characters long.
        return R"({"hooks":{"a":{"event":"stop","command":"c","x":)" + std::string(levels, '[') +
               std::string(levels, ']') + "}}}";
    };
    // Three levels for the file, "hooks" and the entry, plus 124 more, stays within the 127-level
    // limit.
    EXPECT_TRUE(HooksFile::from_json_text(with(124)));
    // The 125th bracket sits at column 48 + 125 = 173, where nesting would reach level 128.
    EXPECT_EQ(file_error(with(125)), "recursion limit exceeded at line 1 column 173");
}

TEST(HookEvent, AcceptsBothSpellingsExactly) {
    struct Case {
        std::string_view camel;
        std::string_view snake;
        HookEvent event;
    } const cases[] = {
        {"PreToolUse", "pre_tool_use", HookEvent::PreToolUse},
        {"PostToolUse", "post_tool_use", HookEvent::PostToolUse},
        {"PostToolUseFailure", "post_tool_use_failure", HookEvent::PostToolUseFailure},
        {"SessionStart", "session_start", HookEvent::SessionStart},
        {"SessionEnd", "session_end", HookEvent::SessionEnd},
        {"UserPromptSubmit", "user_prompt_submit", HookEvent::UserPromptSubmit},
        {"Stop", "stop", HookEvent::Stop},
        {"StopFailure", "stop_failure", HookEvent::StopFailure},
    };
    // Each event must be found by both of its spellings.
    for (auto const& c : cases) {
        EXPECT_EQ(parse_hook_event(c.camel), c.event) << c.camel;
        EXPECT_EQ(parse_hook_event(c.snake), c.event) << c.snake;
    }
    // Near misses differ only in case, separator or a trailing space, or they are empty or name an
    // event outside the table. None of them matches.
    for (std::string_view other :
         {"STOP", "preToolUse", "Pre_Tool_Use", "pre-tool-use", "PreToolUse ", "", "Notification"})
        EXPECT_EQ(parse_hook_event(other), std::nullopt) << other;
}

TEST(Decision, ReadsEveryMemberAndTreatsNullAsAbsent) {
    // Includes "hookEventName" and "continue", unknown keys that must be skipped, and a null
    // inside args that must be kept.
    auto const full = Decision::from_json_value(json::Value::parse(R"({
        "action": "modify", "decision": "block", "reason": "原因", "args": {"b": [1], "a": null},
        "hookSpecificOutput": {"permissionDecision": "ask", "permissionDecisionReason": "why",
                               "updatedInput": "text", "updatedToolOutput": "out",
                               "additionalContext": "ctx", "hookEventName": "PreToolUse"},
        "continue": false
    })"));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->action, "modify");
    EXPECT_EQ(full->decision, "block");
    EXPECT_EQ(full->reason, "原因");
    // Equal even though the expected value is written with its keys in a different order.
    EXPECT_EQ(full->args, json::Value::parse(R"({"a":null,"b":[1]})"));
    EXPECT_EQ(full->hook_specific_output, (HookSpecific{"ask", "why", json::Value("text"), "out", "ctx"}));

    // Null in every member reads the same as absent, giving an all-empty Decision.
    auto const nulls = Decision::from_json_value(
        json::Value::parse(R"({"action":null,"decision":null,"reason":null,"args":null,"hookSpecificOutput":null})"));
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_EQ(*nulls, Decision{});

    // Null inside hookSpecificOutput still yields a present HookSpecific whose members are all
    // empty.
    auto const inner_nulls = Decision::from_json_value(json::Value::parse(R"({"hookSpecificOutput":{
        "permissionDecision":null,"permissionDecisionReason":null,"updatedInput":null,
        "updatedToolOutput":null,"additionalContext":null}})"));
    ASSERT_TRUE(inner_nulls) << inner_nulls.error().text();
    EXPECT_EQ(inner_nulls->hook_specific_output, HookSpecific{});

    // Only the nested member is set, and the top-level decision stays empty.
    auto const deny =
        Decision::from_json_value(json::Value::parse(R"({"hookSpecificOutput":{"permissionDecision":"deny"}})"));
    ASSERT_TRUE(deny);
    EXPECT_EQ(deny->hook_specific_output->permission_decision, "deny");
    EXPECT_EQ(deny->decision, std::nullopt);

    // Values are kept as written: only the runner gives them meaning.
    auto const capitals = Decision::from_json_value(json::Value::parse(R"({"decision":"BLOCK","Reason":"x"})"));
    ASSERT_TRUE(capitals);
    EXPECT_EQ(capitals->decision, "BLOCK");
    EXPECT_EQ(capitals->reason, std::nullopt);
}

TEST(Decision, ReadsTheArrayFormByPosition) {
    // Positions map to action, decision and reason in that order, and the null at the second
    // position leaves decision empty.
    auto const three = Decision::from_json_value(json::Value::parse(R"(["block", null, "too risky"])"));
    ASSERT_TRUE(three) << three.error().text();
    EXPECT_EQ(*three, (Decision{"block", std::nullopt, "too risky", std::nullopt, std::nullopt}));

    // The fourth position is args. The fifth is hookSpecificOutput, itself read by position:
    // "allow" becomes permission_decision and {"x":1} becomes updated_input.
    auto const nested = Decision::from_json_value(json::Value::parse(R"([null,null,null,[1],["allow",null,{"x":1}]])"));
    ASSERT_TRUE(nested) << nested.error().text();
    EXPECT_EQ(nested->args, json::Value::parse("[1]"));
    EXPECT_EQ(nested->hook_specific_output,
              (HookSpecific{"allow", std::nullopt, json::Value::parse(R"({"x":1})"), std::nullopt, std::nullopt}));

    // An empty array supplies no positions, so every member stays empty.
    auto const empty = Decision::from_json_value(json::Value::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Decision{});
}

TEST(Decision, AnythingElseCarriesNoDecision) {
    // These mistakes make the value carry no decision, including a sixth array element, since
    // Decision has five members.
    ErrorCase const cases[] = {
        {R"({"reason":5})", "invalid type: integer `5`, expected a string"},
        {R"({"decision":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"hookSpecificOutput":"deny"})", "invalid type: string \"deny\", expected struct HookSpecific"},
        {R"({"hookSpecificOutput":{"additionalContext":["a"]}})", "invalid type: sequence, expected a string"},
        {"[null,null,null,null,null,null]", "invalid length 6, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct Decision"},
        {R"("block")", "invalid type: string \"block\", expected struct Decision"},
        {"3.5", "invalid type: floating point `3.5`, expected struct Decision"},
    };
    for (auto const& c : cases) EXPECT_EQ(decision_error(c.text), c.error) << c.text;

    // HookSpecific can also be read on its own, and a non-record value is rejected with its type
    // named.
    auto const specific = HookSpecific::from_json_value(json::Value(false));
    ASSERT_FALSE(specific);
    EXPECT_EQ(specific.error().text(), "invalid type: boolean `false`, expected struct HookSpecific");
}

// ---- reading files ---------------------------------------------------------------------------------

void hooks_write_text(std::filesystem::path const& path, std::string_view text) {
    // Written in binary mode so the file holds exactly the given bytes.
    std::ofstream(path, std::ios::binary) << text;
}

// Builds an expected file hook: no plugin_root, and a 10000 ms timeout unless one is given.
ConfiguredHook hook(HookEvent event, std::string command, std::optional<std::string> matcher = std::nullopt,
                    std::uint64_t timeout_ms = 10000) {
    return ConfiguredHook{std::move(command), std::move(matcher), std::nullopt, timeout_ms, event};
}

TEST(HooksFiles, LoadTheUserFileThenTheProjectFileEachInNameOrder) {
    korvane::testing::TempDir user, project;
    // Uses both comment styles, which must be stripped before reading. "off" is disabled and has
    // an unknown event; "odd" has a miscased spelling.
    hooks_write_text(user / "hooks.json", R"({
        // the user's own
        "hooks": {
            "b": {"event": "Stop", "command": "b-cmd"},
            "a": {"event": "stop", "command": "a-cmd", "timeout_ms": 0, /* zero is a limit too */ "matcher": null},
            "off": {"event": "Nonsense", "command": "x", "disabled": true},
            "odd": {"event": "preToolUse", "command": "x"}
        }
    })");
    // An empty matcher is kept as an empty string, distinct from the absent nullopt.
    hooks_write_text(project / ".hooks.json",
                     R"({"hooks": {"a": {"event": "PreToolUse", "matcher": "", "command": "p"}}})");

    LoadedHooks const loaded = load_hooks_files(user.path(), project.path());
    // The user's hooks come in name order ("a" before "b"), then the project's; "odd" is dropped.
    EXPECT_EQ(loaded.hooks,
              (std::vector<ConfiguredHook>{hook(HookEvent::Stop, "a-cmd", std::nullopt, 0),
                                           hook(HookEvent::Stop, "b-cmd"), hook(HookEvent::PreToolUse, "p", "")}));
    // The disabled entry's unknown event says nothing; the enabled one is named once.
    EXPECT_EQ(loaded.warnings, (std::vector<HookWarning>{{"skipping hook with unknown event — it will not run",
                                                          (user / "hooks.json").string(), "preToolUse"}}));
}

TEST(HooksFiles, AFaultyFileGivesNoHooksAndAWarningWithoutStoppingTheOther) {
    struct Case {
        std::string_view name;
        std::string_view text; // empty: the file is a folder
        std::string_view warning;
    };
    // Three of the cases must give this message.
    std::string_view const malformed = "ignoring malformed hooks file — no hooks from it will run";
    // Each fault is on the user side only. The comment-only file leaves nothing to parse, and a
    // folder cannot be read as a file.
    for (Case const& c : std::initializer_list<Case>{
             {"trailing comma", R"({"hooks": {"a": {"event": "Stop", "command": "x"},}})", malformed},
             {"missing command", R"({"hooks": {"a": {"event": "Stop", "command": "x"}, "b": {"event": "Stop"}}})",
              malformed},
             {"only a comment", "// nothing here\n", malformed},
             {"a folder", "", "cannot read hooks file — no hooks from it will run"},
         }) {
        // Fresh folders for each case, so no file carries over from one case to the next.
        korvane::testing::TempDir user, project;
        if (c.text.empty()) {
            // A folder in the file's place gives a read failure other than not-found.
            std::filesystem::create_directory(user / "hooks.json");
        } else {
            hooks_write_text(user / "hooks.json", c.text);
        }
        // The project file is always valid, so its hook must load whatever happens to the user
        // file.
        hooks_write_text(project / ".hooks.json", R"({"hooks": {"p": {"event": "SessionEnd", "command": "p"}}})");
        LoadedHooks const loaded = load_hooks_files(user.path(), project.path());
        EXPECT_EQ(loaded.hooks, std::vector<ConfiguredHook>{hook(HookEvent::SessionEnd, "p")}) << c.name;
        ASSERT_EQ(loaded.warnings.size(), 1u) << c.name;
        EXPECT_EQ(loaded.warnings[0].message, c.warning) << c.name;
        EXPECT_EQ(loaded.warnings[0].path, (user / "hooks.json").string()) << c.name;
        // The detail carries the underlying error text, so it is never empty.
        EXPECT_FALSE(loaded.warnings[0].detail.empty()) << c.name;
    }
    // Missing files, an empty object and an empty hooks object: no hooks and nothing to say.
    korvane::testing::TempDir user, project;
    // The user folder has no hooks.json, so that file is missing and stays silent.
    hooks_write_text(project / ".hooks.json", R"({"hooks": {}})");
    LoadedHooks const none = load_hooks_files(user.path(), project.path());
    EXPECT_TRUE(none.hooks.empty());
    EXPECT_TRUE(none.warnings.empty());
}

TEST(HooksFiles, PluginHooksTakeSecondsAndKnownEventsOnly) {
    std::filesystem::path const root = "/plugins/fmt";
    // 5 seconds become 5000 ms, and the plugin root is carried through.
    EXPECT_EQ(read_hook_event("PostToolUse", "edit_file", "fmt.sh", 5, root),
              (ConfiguredHook{"fmt.sh", "edit_file", root, 5000, HookEvent::PostToolUse}));
    // The snake_case spelling is accepted, and a missing timeout gives 10000 ms.
    EXPECT_EQ(read_hook_event("session_start", std::nullopt, "hi", std::nullopt, root)->timeout_ms, 10000u);
    // 18446744073709552 is one more than max/1000, so multiplying by 1000 would overflow; the
    // result clamps to the u64 maximum.
    EXPECT_EQ(read_hook_event("Stop", std::nullopt, "x", 18446744073709552u, root)->timeout_ms,
              18446744073709551615u); // saturates
    // An event outside the table gives no hook at all.
    EXPECT_EQ(read_hook_event("Notification", std::nullopt, "x", 1, root), std::nullopt);
}

} // namespace
} // namespace nimbrell::cc_hooks
