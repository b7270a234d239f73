/*
 * Checks that the preference, permission-rule and environment records read, default, patch and
 * write as the stores and commands expect. Most tables pair an input text with what `reread` gives
 * back: the record's compact rewrite when reading succeeds, otherwise the error text with its line
 * and column. Patches are applied to the stored fixture and compared against the expected change.
 * Command arguments are decoded from parsed values and compared with direct reads. Written replies
 * are cross-checked against python3 and jq.
 */
#include "desktop/forms/preference_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// The store files come back byte for byte in the pretty form, which is python3's.
template <class T>
void expect_pretty_round_trip(char const* name) {
    // The fixture is the stored text as it would sit on disk, so every byte of it must be
    // reproduced by the writer below.
    std::string const text = fixture(name);
    auto const record = json_forms::read<T>(text);
    ASSERT_TRUE(record) << name << ": " << record.error();
    // Byte equality here pins key order, indentation and the null written for each absent value,
    // not just the values.
    EXPECT_EQ(json_forms::write_pretty(*record), text) << name;
    // A second witness: python3 pretty-prints the compact form, so the writer's pretty form has to
    // match python3's own, not merely be stable against itself.
    auto const python = testing::python_json_forms({json_forms::write_compact(*record)});
    // An empty answer is reported before `python[0]` is read.
    ASSERT_EQ(python.size(), 1u) << "python3 did not answer";
    EXPECT_EQ(python[0].pretty, text) << name;
}

// Each of the three stores has a fixture of the same name, and each must survive a read and pretty
// write unchanged.
TEST(PreferenceStores, FixturesRoundTripInThePrettyForm) {
    expect_pretty_round_trip<UiPreferences>("ui_preferences.json");
    expect_pretty_round_trip<PermissionRules>("permission_rules.json");
    expect_pretty_round_trip<EnvironmentsFile>("environments.json");
}

TEST(UiPreferences, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Every key written, in table order, absent values as null.
    std::string const defaults =
        R"({"theme":"dark","sidebar_width":300,"last_model_selection":null,"local_storage_migrated":false,)"
        R"("notify_on_turn_complete":true,"notify_popup":true,"notify_taskbar_flash":true,"notify_sound":true,)"
        R"("auto_preview_enabled":true,"right_pane_width":null,"general_workspace_root":null,"worktree_root":null,)"
        R"("worktree_auto_delete":true,"worktree_limit":0,"tool_result_cap_kib":null,)"
        R"("developer_options_enabled":false,"interface_text_size":"default","interface_zoom_percent":null,)"
        R"("code_font_size":14,"last_scene":null,"sidebar_expanded_projects":[],"tray_close_hint_shown":false})";
    // The column is where the reader stopped. For `{"theme":"dark"}` that is the closing brace,
    // the 16th character. For the duplicate key it is 43, the end of the second `"theme"`. The
    // unknown key "x" is skipped and an explicit null for an optional equals its absence, so the
    // second case reads as the first. A bool such as `notify_sound` has no null form and is
    // rejected. The array form is read by position, and 22 is the field count of the record.
    std::vector<Case> const cases = {
        {R"({"theme": "dark", "sidebar_width": 300})", defaults},
        {R"({"theme":"dark","sidebar_width":300,"right_pane_width":null,"last_scene":null,"x":[{}]})", defaults},
        {R"({"theme":"dark"})", "missing field `sidebar_width` at line 1 column 16"},
        {R"({"sidebar_width":300})", "missing field `theme` at line 1 column 21"},
        {R"({"theme":"dark","sidebar_width":-5})", "invalid value: integer `-5`, expected u32 at line 1 column 34"},
        {R"({"theme":"dark","sidebar_width":3.5})",
         "invalid type: floating point `3.5`, expected u32 at line 1 column 35"},
        {R"({"theme":"dark","sidebar_width":300,"last_scene":{"session_id":"s"}})",
         "missing field `working_dir` at line 1 column 67"},
        {R"({"theme":"dark","sidebar_width":300,"last_model_selection":{"provider":"p"}})",
         "missing field `model` at line 1 column 75"},
        {R"({"theme":"dark","sidebar_width":300,"notify_sound":null})",
         "invalid type: null, expected a boolean at line 1 column 55"},
        {R"({"theme":"dark","sidebar_width":300,"code_font_size":"14"})",
         "invalid type: string \"14\", expected u32 at line 1 column 57"},
        {R"({"theme":"dark","sidebar_width":300,"theme":"light"})", "duplicate field `theme` at line 1 column 43"},
        {R"({"theme":"dark","sidebar_width":300,"sidebar_expanded_projects":null})",
         "invalid type: null, expected a sequence at line 1 column 68"},
        {"[]", "invalid length 0, expected struct UiPreferences with 22 elements at line 1 column 2"},
    };
    // The same `defaults` text serves the new-store check below: its two required leading values
    // are swapped for the constructor's "light" and 260, and the rest must match key for key.
    for (auto const& c : cases) EXPECT_EQ(reread<UiPreferences>(c.text), c.result) << c.text;
    // A new store is the record default-constructed.
    EXPECT_EQ(json_forms::write_compact(UiPreferences{}),
              std::string(R"({"theme":"light","sidebar_width":260)") +
                  defaults.substr(std::string_view(R"({"theme":"dark","sidebar_width":300)").size()));
}

// Patches are applied to the fixture, so keeping, clearing and replacing can each be told apart
// from the stored values.
TEST(UiPreferencesPatch, ApplyingKeepsClearsAndReplaces) {
    UiPreferences stored = *json_forms::read<UiPreferences>(fixture("ui_preferences.json"));
    // Without these three values in the fixture, the cases that keep or clear them would pass even
    // if the patch did nothing.
    ASSERT_TRUE(stored.last_scene && stored.general_workspace_root && stored.last_model_selection);
    struct Case {
        char const* patch;
        std::function<void(UiPreferences&)> change; // what the patch does to the stored record
    };
    // Each case pairs a patch text with the edit it must make to a copy of the stored record; an
    // edit that does nothing means the patch must leave the record as it was.
    std::vector<Case> const cases = {
        {"{}", [](UiPreferences&) {}},
        // Null changes nothing, whatever the key; so does the flag the patch does not carry.
        {R"({"worktree_root":null,"general_workspace_root":null,"last_model_selection":null,"theme":null,)"
         R"("tool_result_cap_kib":null,"sidebar_expanded_projects":null,"tray_close_hint_shown":false})",
         [](UiPreferences&) {}},
        {R"({"last_scene":null})", [](UiPreferences& p) { p.last_scene.reset(); }},
        {R"({"last_scene":{"session_id":"s2","working_dir":"/w2"}})",
         [](UiPreferences& p) {
             // An object for `last_scene` replaces the stored scene whole.
             p.last_scene = LastScene{"s2", "/w2"};
         }},
        // The clearing form of a root is a blank text.
        {R"({"general_workspace_root":""})", [](UiPreferences& p) { p.general_workspace_root.reset(); }},
        {R"({"general_workspace_root":" \t"})", [](UiPreferences& p) { p.general_workspace_root.reset(); }},
        {R"({"worktree_root":"/trees"})", [](UiPreferences& p) { p.worktree_root = "/trees"; }},
        {R"({"theme":"system","code_font_size":16,"interface_zoom_percent":90,"notify_popup":true,)"
         R"("sidebar_expanded_projects":[],"last_model_selection":{"model":"m"}})",
         [](UiPreferences& p) {
             p.theme = "system";
             p.code_font_size = 16;
             p.interface_zoom_percent = 90;
             p.notify_popup = true;
             // An empty list, unlike null, is a value and so replaces the stored one.
             p.sidebar_expanded_projects.clear();
             // The selection is replaced whole, not merged: its provider, tier, slot and effort
             // become empty even though the stored selection may carry them.
             p.last_model_selection = LastModelSelection{"m", {}, {}, {}, {}};
         }},
    };
    for (auto const& c : cases) {
        auto const patch = json_forms::read<UiPreferencesPatch>(c.patch);
        ASSERT_TRUE(patch) << c.patch << ": " << patch.error();
        UiPreferences expected = stored;
        c.change(expected);
        // Comparing the compact texts rather than the records prints both sides as JSON when they
        // differ.
        EXPECT_EQ(json_forms::write_compact(apply_patch(stored, *patch)), json_forms::write_compact(expected))
            << c.patch;
        // The same patch as a command argument.
        auto const arg = command_args::decode_arg<UiPreferencesPatch>(
            json::Value::parse(std::string(R"({"patch":)") + c.patch + "}"), "ui_preferences_patch", "patch");
        ASSERT_TRUE(arg) << c.patch;
        EXPECT_EQ(*arg, *patch) << c.patch;
    }
}

// An argument error carries the fixed prefix naming the argument and command, followed by the
// reason.
TEST(UiPreferencesPatch, ArgumentFailures) {
    struct Case {
        command_args::CommandArgs args;
        std::string rejection;
    };
    std::string const prefix = "invalid args `patch` for command `ui_preferences_patch`: ";
    // An array of arguments is not read by position: it counts as missing the key. Errors from a
    // parsed value, unlike those from text, end without a line and column.
    std::vector<Case> const cases = {
        {json::Value::parse("{}"), prefix + "command ui_preferences_patch missing required key patch"},
        {json::Value::parse(R"([{"theme":"dark"}])"),
         prefix + "command ui_preferences_patch missing required key patch"},
        {std::vector<std::byte>{std::byte{1}},
         prefix + "command ui_preferences_patch expected a value for key patch but the IPC call used a bytes payload"},
        {json::Value::parse(R"({"patch":{"sidebar_width":-1}})"), prefix + "invalid value: integer `-1`, expected u32"},
        {json::Value::parse(R"({"patch":{"last_scene":{"session_id":"s"}}})"), prefix + "missing field `working_dir`"},
        {json::Value::parse(R"({"patch":{"last_scene":[]}})"),
         prefix + "invalid length 0, expected struct LastScene with 2 elements"},
        {json::Value::parse(R"({"patch":"dark"})"),
         prefix + "invalid type: string \"dark\", expected struct UiPreferencesPatch"},
    };
    // Every case must be rejected, with exactly the expected text.
    for (auto const& c : cases) {
        auto const arg = command_args::decode_arg<UiPreferencesPatch>(c.args, "ui_preferences_patch", "patch");
        ASSERT_FALSE(arg) << c.rejection;
        EXPECT_EQ(arg.error().get<std::string>(), c.rejection);
    }
}

// The safe-command list has three readings: absent gives the built-in list, empty stays empty, and
// a given list replaces the built-in one.
TEST(PermissionRules, SafeListDefaultsAndFailures) {
    std::string const builtin =
        R"(["ls","cat","pwd","echo","head","tail","wc","grep","which","type","du","df","file","stat","date",)"
        R"("whoami","uname","git status","git log","git diff","git show","git branch"])";
    struct Case {
        std::string text;
        std::string result;
    };
    // `created_at` is required in a rule even though the field defaults to 0. The column 38 is the
    // rule's closing brace. `1.0` is a float, so it is refused as an i64.
    std::vector<Case> const cases = {
        {"{}", R"({"safe_commands_enabled":true,"safe_commands":)" + builtin + R"(,"prefix_rules":[]})"},
        {R"({"prefix_rules":[]})",
         R"({"safe_commands_enabled":true,"safe_commands":)" + builtin + R"(,"prefix_rules":[]})"},
        {R"({"safe_commands":[]})", R"({"safe_commands_enabled":true,"safe_commands":[],"prefix_rules":[]})"},
        // A given list replaces the built-in one; it is not added to it.
        {R"({"safe_commands":["ls","make"],"safe_commands_enabled":false})",
         R"({"safe_commands_enabled":false,"safe_commands":["ls","make"],"prefix_rules":[]})"},
        {R"({"prefix_rules":[{"prefix":"npm test"}]})", "missing field `created_at` at line 1 column 38"},
        {R"({"prefix_rules":[{"prefix":"npm test","created_at":1.0}]})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 54"},
        {R"({"safe_commands":null})", "invalid type: null, expected a sequence at line 1 column 21"},
        {R"({"safe_commands":["ls",1]})", "invalid type: integer `1`, expected a string at line 1 column 24"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<PermissionRules>(c.text), c.result) << c.text;
    // A new store and a store read from `{}` must write the same, so the constructor's defaults
    // and the reader's missing-key defaults agree.
    EXPECT_EQ(json_forms::write_compact(PermissionRules{}),
              json_forms::write_compact(*json_forms::read<PermissionRules>("{}")));

    // The same from a parsed value: the argument of `permission_rules_save`.
    auto const rules = command_args::decode_arg<PermissionRules>(
        json::Value::parse(R"({"rules":{"safe_commands":["git log"]}})"), "permission_rules_save", "rules");
    // Decoding from a parsed value fills the missing keys with the same defaults as reading text.
    ASSERT_TRUE(rules);
    EXPECT_EQ(rules->safe_commands, std::vector<std::string>{"git log"});
}

TEST(ProjectEnvironment, DefaultsFailuresAndReplies) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Scripts are written under "default", "macos", "linux" and "windows", not under the field
    // names.
    std::string const empty_scripts = R"({"default":"","macos":"","linux":"","windows":""})";
    // `projectDir` is not required and reads as empty. A partial action gets empty `id` and
    // `command`. Variables need both `key` and `value`. The snake-case `project_dir` is an unknown
    // key and is ignored.
    std::vector<Case> const cases = {
        {R"({"projectDir":"/p"})", R"({"projectDir":"/p","name":"","setup":)" + empty_scripts + R"(,"cleanup":)" +
                                       empty_scripts + R"(,"variables":[],"actions":[]})"},
        {R"({"setup":{"windows":"a.cmd"},"actions":[{"name":"Run"}]})",
         R"({"projectDir":"","name":"","setup":{"default":"","macos":"","linux":"","windows":"a.cmd"},"cleanup":)" +
             empty_scripts + R"(,"variables":[],"actions":[{"id":"","name":"Run","command":""}]})"},
        {R"({"projectDir":"/p","variables":[{"key":"PORT"}]})", "missing field `value` at line 1 column 46"},
        {R"({"projectDir":"/p","variables":[{"value":"1"}]})", "missing field `key` at line 1 column 45"},
        {R"({"projectDir":"/p","setup":"npm ci"})",
         "invalid type: string \"npm ci\", expected struct OsScripts at line 1 column 35"},
        {R"({"project_dir":"/p"})", R"({"projectDir":"","name":"","setup":)" + empty_scripts + R"(,"cleanup":)" +
                                        empty_scripts + R"(,"variables":[],"actions":[]})"},
    };
    for (auto const& c : cases) EXPECT_EQ(reread<ProjectEnvironment>(c.text), c.result) << c.text;
    EXPECT_EQ(reread<EnvironmentsFile>("{}"), R"({"environments":[]})");
    // Column 26 is the end of the integer `1` given as a name.
    EXPECT_EQ(reread<EnvironmentsFile>(R"({"environments":[{"name":1}]})"),
              "invalid type: integer `1`, expected a string at line 1 column 26");
    // `environment_get` for a folder without an environment.
    EXPECT_EQ(command_reply::encode(std::optional<ProjectEnvironment>()), "null");
    auto const env = command_args::decode_arg<ProjectEnvironment>(json::Value::parse(R"({"env":{"variables":[{}]}})"),
                                                                  "environment_upsert", "env");
    // The empty variable fails on `key`, the first required key missing, not on `value`.
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().get<std::string>(),
              "invalid args `env` for command `environment_upsert`: missing field `key`");
}

TEST(OpenInTarget, SpellingsAndReplies) {
    std::vector<std::string> const names = {"vscode", "cursor", "trae", "file_manager", "terminal", "iterm2", "xcode"};
    // Each name's position in the list must equal the enumerator's ordinal, both when read and
    // when written back.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto const target = json_forms::read<OpenInTarget>("\"" + names[i] + "\"");
        ASSERT_TRUE(target) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(*target), i);
        EXPECT_EQ(json_forms::write_compact(*target), "\"" + names[i] + "\"");
    }
    // The desktop configuration's own reader takes "finder"; the command argument does not.
    auto const finder = command_args::decode_arg<OpenInTarget>(json::Value::parse(R"({"target":"finder"})"),
                                                               "desktop_config_set_global_open_target", "target");
    // Only the seven listed names are accepted here, and the error lists them in enumerator order.
    ASSERT_FALSE(finder);
    EXPECT_EQ(finder.error().get<std::string>(),
              "invalid args `target` for command `desktop_config_set_global_open_target`: unknown variant `finder`, "
              "expected one of `vscode`, `cursor`, `trae`, `file_manager`, `terminal`, `iterm2`, `xcode`");

    // The replies cover a configuration view, options with and without an icon, and an empty list.
    std::vector<std::string> const texts = {
        command_reply::encode(DesktopConfigView{"/home/dev/.config/korvane/config.toml", {OpenInTarget::Cursor}}),
        command_reply::encode(
            std::vector<OpenTargetOption>{{OpenInTarget::Vscode, "VS Code", "data:image/png;base64,AA=="},
                                          {OpenInTarget::FileManager, "文件管理器", std::nullopt}}),
        command_reply::encode(std::vector<OpenTargetOption>{}),
    };
    EXPECT_EQ(
        texts[0],
        R"({"config_path":"/home/dev/.config/korvane/config.toml","open_in_target_preferences":{"global":"cursor"}})");
    // The non-ASCII label is written as raw UTF-8 rather than escaped, and an absent icon as null.
    EXPECT_EQ(texts[1], R"([{"value":"vscode","label":"VS Code","icon":"data:image/png;base64,AA=="},)"
                        R"({"value":"file_manager","label":"文件管理器","icon":null}])");
    auto const python = testing::python_json_forms(texts);
    auto const jq = testing::jq_forms(texts, true);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    // For every reply, the compact text must match python3's compact form, and `json::pretty_text`
    // of it must match both python3's and jq's pretty forms.
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
        EXPECT_EQ(json::pretty_text(texts[i]), jq[i]);
    }
}

} // namespace
} // namespace korvane::forms
