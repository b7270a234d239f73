// The preference, permission-rule and environment records: the three small stores of the desktop
// home ("ui_preferences.json", "permission_rules.json", "environments.json", written in the pretty
// form), the preference patch the page sends, and the desktop-configuration and open-in replies.
// No key is ever left out (an absent value is written as null); a missing key reads as the default
// its field is initialised with, except the few required ones. Keys are lower case with
// underscores, except the project environments' camel case.
#pragma once

#include "base/json/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// The model last chosen in the chat input.
struct LastModelSelection {
    std::string model;
    std::optional<std::string> provider; // a user provider's name in "providers.json"
    std::optional<std::string> tier;     // "free", "pro" or "team"
    std::optional<std::string> slot;     // "free", "pro", "team" or "pro/<personal slot id>"
    std::optional<std::string> reasoning_effort;
    friend bool operator==(LastModelSelection const&, LastModelSelection const&) = default;
};

// The session and folder open when the window was last closed.
struct LastScene {
    std::string session_id;
    std::string working_dir;
    friend bool operator==(LastScene const&, LastScene const&) = default;
};

// The whole of "ui_preferences.json". Default-constructed, it is a new store. The reader checks
// no value domain (the preference store normalises).
struct UiPreferences {
    std::string theme = "light";       // "system", "light" or "dark"; required
    std::uint32_t sidebar_width = 260; // required
    std::optional<LastModelSelection> last_model_selection;
    bool local_storage_migrated = false;
    bool notify_on_turn_complete = true;
    bool notify_popup = true;
    bool notify_taskbar_flash = true;
    bool notify_sound = true;
    bool auto_preview_enabled = true;
    std::optional<std::uint32_t> right_pane_width;
    std::optional<std::string> general_workspace_root;
    std::optional<std::string> worktree_root;
    bool worktree_auto_delete = true;
    std::uint32_t worktree_limit = 0;
    std::optional<std::uint32_t> tool_result_cap_kib; // 64, 128, 256 or 512
    bool developer_options_enabled = false;
    std::string interface_text_size = "default"; // "extra_small", "small", "default", "large", "extra_large"
    std::optional<std::uint32_t> interface_zoom_percent;
    std::uint32_t code_font_size = 14;
    std::optional<LastScene> last_scene;
    std::vector<std::string> sidebar_expanded_projects;
    bool tray_close_hint_shown = false;
    friend bool operator==(UiPreferences const&, UiPreferences const&) = default;
};

// The argument "patch" of `ui_preferences_patch`; read only. A key that is missing or null
// leaves the stored value as it is (so null clears no optional preference), except "last_scene":
// missing keeps the scene, null removes it, an object replaces it. "tray_close_hint_shown" is no
// part of a patch. The roots "general_workspace_root" and "worktree_root" are cleared by a blank
// text (see `apply_patch`).
struct UiPreferencesPatch {
    std::optional<std::string> theme;
    std::optional<std::uint32_t> sidebar_width;
    std::optional<LastModelSelection> last_model_selection;
    std::optional<bool> local_storage_migrated;
    std::optional<bool> notify_on_turn_complete;
    std::optional<bool> notify_popup;
    std::optional<bool> notify_taskbar_flash;
    std::optional<bool> notify_sound;
    std::optional<bool> auto_preview_enabled;
    std::optional<std::uint32_t> right_pane_width;
    std::optional<std::string> general_workspace_root;
    std::optional<std::string> worktree_root;
    std::optional<bool> worktree_auto_delete;
    std::optional<std::uint32_t> worktree_limit;
    std::optional<std::uint32_t> tool_result_cap_kib;
    std::optional<bool> developer_options_enabled;
    std::optional<std::string> interface_text_size;
    std::optional<std::uint32_t> code_font_size;
    std::optional<std::uint32_t> interface_zoom_percent;
    // None: keep the scene; an empty inner value: remove it; a scene: replace it.
    std::optional<std::optional<LastScene>> last_scene;
    std::optional<std::vector<std::string>> sidebar_expanded_projects;
    friend bool operator==(UiPreferencesPatch const&, UiPreferencesPatch const&) = default;
};

// `preferences` with the patch's values in place of the stored ones. A root given as an empty or
// blank text unsets that root, which is how the page clears one; every other given value replaces
// the stored one as it is (the preference store checks the domains afterwards).
[[nodiscard]] UiPreferences apply_patch(UiPreferences preferences, UiPreferencesPatch const& patch);

// The commands that run without approval while the safe-command list is in force, as a new store
// holds them.
inline constexpr std::array<std::string_view, 22> kBuiltinSafeCommands = {
    "ls", "cat",  "pwd",  "echo", "head",   "tail",  "wc",         "grep",    "which",    "type",     "du",
    "df", "file", "stat", "date", "whoami", "uname", "git status", "git log", "git diff", "git show", "git branch",
};
[[nodiscard]] std::vector<std::string> builtin_safe_commands();

// A remembered always-allowed command prefix.
struct PrefixRule {
    std::string prefix;
    std::int64_t created_at = 0; // Unix milliseconds
    friend bool operator==(PrefixRule const&, PrefixRule const&) = default;
};

// The whole of "permission_rules.json"; default-constructed, a new store.
struct PermissionRules {
    bool safe_commands_enabled = true;
    // One or more lower-case words with single spaces each; a missing key reads as the built-in
    // list, an empty list stays empty.
    std::vector<std::string> safe_commands = builtin_safe_commands();
    std::vector<PrefixRule> prefix_rules; // newest first
    friend bool operator==(PermissionRules const&, PermissionRules const&) = default;
};

// A script per operating system ("default" where the system's own is blank).
struct OsScripts {
    std::string default_script; // "default"
    std::string macos_script;
    std::string linux_script;
    std::string windows_script;
    friend bool operator==(OsScripts const&, OsScripts const&) = default;
};

// An environment variable of a project environment.
struct EnvVar {
    std::string key;
    std::string value;
    friend bool operator==(EnvVar const&, EnvVar const&) = default;
};

// A named command offered for a project.
struct EnvAction {
    std::string id; // a random version-4 UUID given by the page
    std::string name;
    std::string command;
    friend bool operator==(EnvAction const&, EnvAction const&) = default;
};

// One project's worktree environment (camel-case keys).
struct ProjectEnvironment {
    std::string project_dir; // one environment per folder
    std::string name;
    OsScripts setup;   // run when a worktree is created for the project
    OsScripts cleanup; // run to clean such a worktree up
    std::vector<EnvVar> variables;
    std::vector<EnvAction> actions;
    friend bool operator==(ProjectEnvironment const&, ProjectEnvironment const&) = default;
};

// The whole of "environments.json".
struct EnvironmentsFile {
    std::vector<ProjectEnvironment> environments;
    friend bool operator==(EnvironmentsFile const&, EnvironmentsFile const&) = default;
};

// The app in which folders and files are opened.
enum class OpenInTarget : std::uint8_t { Vscode, Cursor, Trae, FileManager, Terminal, Iterm2, Xcode };
inline constexpr std::array<std::string_view, 7> kOpenInTargetNames = {"vscode",   "cursor", "trae", "file_manager",
                                                                       "terminal", "iterm2", "xcode"};

// The open-in settings of the desktop configuration.
struct OpenInTargetPreferences {
    OpenInTarget global = OpenInTarget::FileManager;
    friend bool operator==(OpenInTargetPreferences const&, OpenInTargetPreferences const&) = default;
};

// The reply of `desktop_config_load` and `desktop_config_set_global_open_target`.
struct DesktopConfigView {
    std::string config_path; // the full path of "config.toml"
    OpenInTargetPreferences open_in_target_preferences;
    friend bool operator==(DesktopConfigView const&, DesktopConfigView const&) = default;
};

// One element of the reply of `workspace_open_targets`.
struct OpenTargetOption {
    OpenInTarget value = OpenInTarget::FileManager;
    std::string label;               // "VS Code"
    std::optional<std::string> icon; // an image of the app, none when there is none
    friend bool operator==(OpenTargetOption const&, OpenTargetOption const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<OpenInTarget> const& json_kind(std::type_identity<OpenInTarget>);
[[nodiscard]] json::Record<LastModelSelection> const& json_record(std::type_identity<LastModelSelection>);
[[nodiscard]] json::Record<LastScene> const& json_record(std::type_identity<LastScene>);
[[nodiscard]] json::Record<UiPreferences> const& json_record(std::type_identity<UiPreferences>);
[[nodiscard]] json::Record<UiPreferencesPatch> const& json_record(std::type_identity<UiPreferencesPatch>);
[[nodiscard]] json::Record<PrefixRule> const& json_record(std::type_identity<PrefixRule>);
[[nodiscard]] json::Record<PermissionRules> const& json_record(std::type_identity<PermissionRules>);
[[nodiscard]] json::Record<OsScripts> const& json_record(std::type_identity<OsScripts>);
[[nodiscard]] json::Record<EnvVar> const& json_record(std::type_identity<EnvVar>);
[[nodiscard]] json::Record<EnvAction> const& json_record(std::type_identity<EnvAction>);
[[nodiscard]] json::Record<ProjectEnvironment> const& json_record(std::type_identity<ProjectEnvironment>);
[[nodiscard]] json::Record<EnvironmentsFile> const& json_record(std::type_identity<EnvironmentsFile>);
[[nodiscard]] json::Record<OpenInTargetPreferences> const& json_record(std::type_identity<OpenInTargetPreferences>);
[[nodiscard]] json::Record<DesktopConfigView> const& json_record(std::type_identity<DesktopConfigView>);
[[nodiscard]] json::Record<OpenTargetOption> const& json_record(std::type_identity<OpenTargetOption>);

} // namespace korvane::forms
