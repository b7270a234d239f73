/*
 * Describes how UI preferences, their patch, permission rules, OS scripts, project environments
 * and open-in target settings map to JSON, and merges a preferences patch into a stored copy. Each
 * json_record or json_kind builds its description once, in a function-local static on first call,
 * and returns that same object afterwards. apply_patch copies only the patch members that are set
 * and leaves the rest of the preferences as they were. The scene member needs its own kind because
 * a patch must tell an absent key from an explicit null.
 */
#include "desktop/forms/preference_records.hpp"

#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"
#include "base/json/text_kind.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/unit_enum.hpp"
#include "base/text/utf8.hpp"

#include <memory>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

using SceneChange = std::optional<std::optional<LastScene>>;

// The patch's "last_scene": null removes the scene (an engaged empty value), an object replaces it;
// a missing key leaves the field as it is (none).
json::KindOf<SceneChange> const& scene_change_kind() {
    // The text reader decides by the first character. An "n" must complete the literal null and
    // gives an engaged outer value holding no scene. Anything else is handed to LastScene's own
    // kind, so that reader reports its own errors and positions.
    static json::KindOf<SceneChange> const k = json::text_kind<SceneChange>(
        [](json::TextScanner& s, SceneChange& out) {
            if (s.peek() == 'n') {
                s.eat();
                // A token that starts with "n" but is not null fails here rather than falling
                // through to the scene reader.
                if (!s.parse_ident("ull")) return false;
                out.emplace();
                return true;
            }
            LastScene scene;
            if (!json::read_text_at(*json::kind<LastScene>().kind, s, &scene)) return false;
            out.emplace(std::move(scene));
            return true;
        },
        [](json::Value const& value) -> std::expected<SceneChange, std::string> {
            // The reader that works from an already parsed value keeps the same mapping: null
            // becomes an engaged empty change. Any other value must read as a LastScene, or the
            // scene reader's message is returned.
            if (value.is_null()) return SceneChange(std::in_place);
            auto scene = json::read_value<LastScene>(value);
            if (!scene) return std::unexpected(std::move(scene.error().message));
            return SceneChange(std::move(*scene));
        });
    return k;
}

// A root given as an empty or blank text unsets the root.
void apply_root(std::optional<std::string>& stored, std::optional<std::string> const& given) {
    if (!given) return;
    // Only the blank test trims. Given "  " resets the root, given " /w " is stored with its
    // spaces, and an absent value leaves the stored root untouched.
    if (text::trim(*given).empty())
        stored.reset();
    else
        stored = *given;
}

// Applies a patch member to a plain stored member; an empty patch value changes nothing.
template <class T>
void apply_value(T& stored, std::optional<T> const& given) {
    if (given) stored = *given;
}

// Needed for members that are themselves optional, because the first overload would deduce two
// different T from optional<T> and optional<T>. Here too only a set value is copied, so a patch
// can replace such a member but never empty it.
template <class T>
void apply_value(std::optional<T>& stored, std::optional<T> const& given) {
    if (given) stored = *given;
}

} // namespace

// Works on its own copy of preferences and returns it, so the caller's value changes only if it
// stores the result. Each step touches a different member, so their order does not matter.
// tray_close_hint_shown has no patch member and always keeps its stored value.
UiPreferences apply_patch(UiPreferences preferences, UiPreferencesPatch const& patch) {
    UiPreferences& p = preferences;
    apply_value(p.theme, patch.theme);
    apply_value(p.sidebar_width, patch.sidebar_width);
    apply_value(p.last_model_selection, patch.last_model_selection);
    apply_value(p.local_storage_migrated, patch.local_storage_migrated);
    apply_value(p.notify_on_turn_complete, patch.notify_on_turn_complete);
    apply_value(p.notify_popup, patch.notify_popup);
    apply_value(p.notify_taskbar_flash, patch.notify_taskbar_flash);
    apply_value(p.notify_sound, patch.notify_sound);
    apply_value(p.auto_preview_enabled, patch.auto_preview_enabled);
    apply_value(p.right_pane_width, patch.right_pane_width);
    // Unlike the other text members, the two roots can be cleared by a patch, by sending blank
    // text.
    apply_root(p.general_workspace_root, patch.general_workspace_root);
    apply_root(p.worktree_root, patch.worktree_root);
    apply_value(p.worktree_auto_delete, patch.worktree_auto_delete);
    apply_value(p.worktree_limit, patch.worktree_limit);
    apply_value(p.tool_result_cap_kib, patch.tool_result_cap_kib);
    apply_value(p.developer_options_enabled, patch.developer_options_enabled);
    apply_value(p.interface_text_size, patch.interface_text_size);
    apply_value(p.code_font_size, patch.code_font_size);
    apply_value(p.interface_zoom_percent, patch.interface_zoom_percent);
    // The outer optional says whether the patch named the scene. An engaged inner value replaces
    // the scene, and an engaged empty one, which is what null reads as, clears it.
    if (patch.last_scene) p.last_scene = *patch.last_scene;
    apply_value(p.sidebar_expanded_projects, patch.sidebar_expanded_projects);
    return preferences;
}

// Returns a fresh vector copied from the built-in constant list, so callers can change it without
// touching the constant.
std::vector<std::string> builtin_safe_commands() {
    return {kBuiltinSafeCommands.begin(), kBuiltinSafeCommands.end()};
}

json::KindOf<OpenInTarget> const& json_kind(std::type_identity<OpenInTarget>) {
    // Maps OpenInTarget values to and from the names in kOpenInTargetNames.
    static json::KindOf<OpenInTarget> const k = json::unit_enum_kind<OpenInTarget>(kOpenInTargetNames);
    return k;
}

Record<LastModelSelection> const& json_record(std::type_identity<LastModelSelection>) {
    using M = LastModelSelection;
    static Record<M> const record{"LastModelSelection",
                                  {
                                      field("model", &M::model),
                                      field("provider", &M::provider),
                                      field("tier", &M::tier),
                                      field("slot", &M::slot),
                                      field("reasoning_effort", &M::reasoning_effort),
                                  }};
    return record;
}

Record<LastScene> const& json_record(std::type_identity<LastScene>) {
    static Record<LastScene> const record{"LastScene",
                                          {
                                              field("session_id", &LastScene::session_id),
                                              field("working_dir", &LastScene::working_dir),
                                          }};
    return record;
}

Record<UiPreferences> const& json_record(std::type_identity<UiPreferences>) {
    using P = UiPreferences;
    // With or_default, a key may be missing from the stored text and the member keeps its default,
    // so a file lacking those keys still reads. Unlike the patch record, this one lists
    // tray_close_hint_shown.
    static Record<P> const record{"UiPreferences",
                                  {
                                      field("theme", &P::theme),
                                      field("sidebar_width", &P::sidebar_width),
                                      field("last_model_selection", &P::last_model_selection),
                                      field("local_storage_migrated", &P::local_storage_migrated).or_default(),
                                      field("notify_on_turn_complete", &P::notify_on_turn_complete).or_default(),
                                      field("notify_popup", &P::notify_popup).or_default(),
                                      field("notify_taskbar_flash", &P::notify_taskbar_flash).or_default(),
                                      field("notify_sound", &P::notify_sound).or_default(),
                                      field("auto_preview_enabled", &P::auto_preview_enabled).or_default(),
                                      field("right_pane_width", &P::right_pane_width),
                                      field("general_workspace_root", &P::general_workspace_root),
                                      field("worktree_root", &P::worktree_root),
                                      field("worktree_auto_delete", &P::worktree_auto_delete).or_default(),
                                      field("worktree_limit", &P::worktree_limit).or_default(),
                                      field("tool_result_cap_kib", &P::tool_result_cap_kib),
                                      field("developer_options_enabled", &P::developer_options_enabled).or_default(),
                                      field("interface_text_size", &P::interface_text_size).or_default(),
                                      field("interface_zoom_percent", &P::interface_zoom_percent),
                                      field("code_font_size", &P::code_font_size).or_default(),
                                      field("last_scene", &P::last_scene),
                                      field("sidebar_expanded_projects", &P::sidebar_expanded_projects).or_default(),
                                      field("tray_close_hint_shown", &P::tray_close_hint_shown).or_default(),
                                  }};
    return record;
}

Record<UiPreferencesPatch> const& json_record(std::type_identity<UiPreferencesPatch>) {
    using P = UiPreferencesPatch;
    // Mirrors the stored record without or_default, except last_scene. That field uses
    // scene_change_kind, and a missing key leaves its outer optional empty, meaning no change.
    // code_font_size and interface_zoom_percent are listed in the opposite order to the stored
    // record, and tray_close_hint_shown has no field here.
    static Record<P> const record{"UiPreferencesPatch",
                                  {
                                      field("theme", &P::theme),
                                      field("sidebar_width", &P::sidebar_width),
                                      field("last_model_selection", &P::last_model_selection),
                                      field("local_storage_migrated", &P::local_storage_migrated),
                                      field("notify_on_turn_complete", &P::notify_on_turn_complete),
                                      field("notify_popup", &P::notify_popup),
                                      field("notify_taskbar_flash", &P::notify_taskbar_flash),
                                      field("notify_sound", &P::notify_sound),
                                      field("auto_preview_enabled", &P::auto_preview_enabled),
                                      field("right_pane_width", &P::right_pane_width),
                                      field("general_workspace_root", &P::general_workspace_root),
                                      field("worktree_root", &P::worktree_root),
                                      field("worktree_auto_delete", &P::worktree_auto_delete),
                                      field("worktree_limit", &P::worktree_limit),
                                      field("tool_result_cap_kib", &P::tool_result_cap_kib),
                                      field("developer_options_enabled", &P::developer_options_enabled),
                                      field("interface_text_size", &P::interface_text_size),
                                      field("code_font_size", &P::code_font_size),
                                      field("interface_zoom_percent", &P::interface_zoom_percent),
                                      field("last_scene", &P::last_scene, scene_change_kind()).or_default(),
                                      field("sidebar_expanded_projects", &P::sidebar_expanded_projects),
                                  }};
    return record;
}

Record<PrefixRule> const& json_record(std::type_identity<PrefixRule>) {
    // Neither the prefix nor its creation time is marked or_default.
    static Record<PrefixRule> const record{"PrefixRule",
                                           {
                                               field("prefix", &PrefixRule::prefix),
                                               field("created_at", &PrefixRule::created_at),
                                           }};
    return record;
}

Record<PermissionRules> const& json_record(std::type_identity<PermissionRules>) {
    using R = PermissionRules;
    // Every key is marked or_default, so an empty object reads as rules with each member at its
    // default.
    static Record<R> const record{"PermissionRules",
                                  {
                                      field("safe_commands_enabled", &R::safe_commands_enabled).or_default(),
                                      field("safe_commands", &R::safe_commands).or_default(),
                                      field("prefix_rules", &R::prefix_rules).or_default(),
                                  }};
    return record;
}

Record<OsScripts> const& json_record(std::type_identity<OsScripts>) {
    // The stored key "default" maps to default_script because default is a C++ keyword and cannot
    // name a member. All four scripts may be missing.
    static Record<OsScripts> const record{"OsScripts",
                                          {
                                              field("default", &OsScripts::default_script).or_default(),
                                              field("macos", &OsScripts::macos_script).or_default(),
                                              field("linux", &OsScripts::linux_script).or_default(),
                                              field("windows", &OsScripts::windows_script).or_default(),
                                          }};
    return record;
}

Record<EnvVar> const& json_record(std::type_identity<EnvVar>) {
    static Record<EnvVar> const record{"EnvVar",
                                       {
                                           field("key", &EnvVar::key),
                                           field("value", &EnvVar::value),
                                       }};
    return record;
}

Record<EnvAction> const& json_record(std::type_identity<EnvAction>) {
    // All three action keys may be missing.
    static Record<EnvAction> const record{"EnvAction",
                                          {
                                              field("id", &EnvAction::id).or_default(),
                                              field("name", &EnvAction::name).or_default(),
                                              field("command", &EnvAction::command).or_default(),
                                          }};
    return record;
}

Record<ProjectEnvironment> const& json_record(std::type_identity<ProjectEnvironment>) {
    using E = ProjectEnvironment;
    // "projectDir" is camelCase, unlike every other key in this file, so stored files must use
    // that spelling for the directory to be read.
    static Record<E> const record{"ProjectEnvironment",
                                  {
                                      field("projectDir", &E::project_dir).or_default(),
                                      field("name", &E::name).or_default(),
                                      field("setup", &E::setup).or_default(),
                                      field("cleanup", &E::cleanup).or_default(),
                                      field("variables", &E::variables).or_default(),
                                      field("actions", &E::actions).or_default(),
                                  }};
    return record;
}

Record<EnvironmentsFile> const& json_record(std::type_identity<EnvironmentsFile>) {
    // A file without "environments" reads as an empty list.
    static Record<EnvironmentsFile> const record{
        "EnvironmentsFile",
        {
            field("environments", &EnvironmentsFile::environments).or_default(),
        }};
    return record;
}

Record<OpenInTargetPreferences> const& json_record(std::type_identity<OpenInTargetPreferences>) {
    static Record<OpenInTargetPreferences> const record{"OpenInTargetPreferences",
                                                        {
                                                            field("global", &OpenInTargetPreferences::global),
                                                        }};
    return record;
}

Record<DesktopConfigView> const& json_record(std::type_identity<DesktopConfigView>) {
    static Record<DesktopConfigView> const record{
        "DesktopConfigView",
        {
            field("config_path", &DesktopConfigView::config_path),
            field("open_in_target_preferences", &DesktopConfigView::open_in_target_preferences),
        }};
    return record;
}

Record<OpenTargetOption> const& json_record(std::type_identity<OpenTargetOption>) {
    // Describes one open-in choice as its value, label and icon, with no key marked or_default.
    static Record<OpenTargetOption> const record{"OpenTargetOption",
                                                 {
                                                     field("value", &OpenTargetOption::value),
                                                     field("label", &OpenTargetOption::label),
                                                     field("icon", &OpenTargetOption::icon),
                                                 }};
    return record;
}

} // namespace korvane::forms
