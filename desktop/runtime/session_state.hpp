// The small decisions the agent runtime, the turn start and the session commands share: the
// refusals of plan mode and rewind while a session is not at rest, the mirror of a permission
// mode into its shared flags, the user text of a turn, the engine signature that tells when a
// session's engine must be rebuilt (with the key only as a fingerprint, never in clear), and the
// provider of a turn. Plain functions without state; their texts are shown to the user as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/accounts/provider_factory.hpp"
#include "desktop/driver/driver_policies.hpp"
#include "desktop/runtime/turn_preparation.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::agent_runtime {

// The phase of a session's goal runner, as the driver publishes it (0 to 5).
enum class GoalPhase : std::uint8_t { Idle, RunningTurn, Evaluating, Pausing, Replacing, Clearing };

// The refusal of a rewind: "当前任务正在运行，请先停止后再回退" while busy, "目标正在收敛，请稍后重试回退"
// while the goal is pausing, replacing or clearing, "请先暂停目标后再回退" while a goal runs.
[[nodiscard]] std::optional<std::string> rewind_refusal_reason(bool busy, std::optional<GoalPhase> phase,
                                                               bool goal_running);

// The user text of a turn: the last message whose role is exactly "user", trimmed; an empty text
// is refused with "消息为空" unless the turn carries images.
[[nodiscard]] std::expected<std::string, std::string> turn_user_text(std::vector<ChatMessage> const& messages,
                                                                     std::size_t image_count);

// The first four bytes of the SHA-256 of the trimmed key, as eight lower-case hexadecimal digits.
[[nodiscard]] std::string key_fingerprint(std::string_view key);

// The text that names everything a session's engine is built from; equal texts share an engine.
[[nodiscard]] std::string engine_signature(PreparedTurn const& turn);

// A provider for a turn and the endpoint root it talks to.
struct TurnProvider {
    std::shared_ptr<nimbrell::Provider> provider;
    std::string base_url;
};

// The provider of a turn: the session's own provider through the provider factory. A turn routed
// to the token service without a key is refused with "Quillfen API Key 为空".
[[nodiscard]] std::expected<TurnProvider, std::string>
build_turn_provider(async::Runtime& runtime, provider_factory::FactoryOptions const& options, PreparedTurn const& turn);

// The written spelling of a permission mode ("plan", "manual", "accept_edits", "auto").
[[nodiscard]] std::string permission_mode_text(forms::PermissionMode mode);

} // namespace korvane::agent_runtime

namespace korvane::plan_mode {

// The refusal of entering plan mode: "当前任务正在运行，请先停止后再进入计划模式" while busy,
// "目标正在收敛，请稍后重试" while the goal is pausing, replacing or clearing, "请先暂停目标后再进入计划模式"
// while a goal runs.
[[nodiscard]] std::optional<std::string> refusal_reason(bool busy, std::optional<agent_runtime::GoalPhase> phase,
                                                        bool goal_running);

// Stores `mode` in the session's mode cell, then mirrors it into the two flags; true when manual.
bool set_plan_flags(driver::PermissionMode& cell, std::atomic<bool>& plan_mode_on, std::atomic<bool>& manual_mode_on,
                    forms::PermissionMode mode);

} // namespace korvane::plan_mode
