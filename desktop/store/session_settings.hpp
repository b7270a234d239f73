// The settings a session's next turn uses: the model, the provider, the permission mode and the
// reasoning effort, changed in one load-change-write cycle of the session's row. Entering plan
// mode remembers the mode it left and raises the plan generation; a model change rewrites the
// system message at the head of the stored conversation, so that a resumed session starts from a
// prompt that names its model. A model or provider change is refused while the session's goal runs.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/forms/session_records.hpp"
#include "desktop/store/store.hpp"

namespace korvane::sessions {

// One setting: not given (the column stays), given as null (the column is cleared) or a text.
using SettingValue = std::optional<std::optional<std::string>>;

struct SettingsChange {
    SettingValue model;
    SettingValue provider;
    SettingValue reasoning_effort; // an empty text is stored as null
    std::optional<forms::PermissionMode> permission_mode;
};

// The system prompt of a session with this model, project flag and expert.
using SessionPromptBuilder =
    std::function<std::string(std::string_view model, bool project, std::optional<std::string_view> expert)>;

// Whether the session's stored goal is active; the store's error text when the row does not read.
[[nodiscard]] std::expected<bool, std::string> is_goal_running(Store const& store, std::string_view session_id);

// Applies `change` to the session's row and answers its summary after the write;
// "目标执行期间不能切换模型，请先暂停目标" when a model or provider is given while the goal runs (nothing is written).
[[nodiscard]] std::expected<forms::SessionSummary, std::string>
update_session_settings(Store const& store, std::string_view session_id, SettingsChange const& change,
                        SessionPromptBuilder const& prompt);

} // namespace korvane::sessions
