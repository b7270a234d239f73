// Turn preparation: before any turn-starting command runs, it settles which provider serves the
// session and with which model, from the session's stored settings. A session bound to one of the
// user's own providers ("providers.json") gets that provider and model; any other session is
// routed to the token service, whose binding (key, API root, tier, signing, model metadata) is
// resolved by the token-service route. The result is a `PreparedTurn`; a failure is a user-facing
// text the calling command returns unchanged. Nothing here touches the agent runtime's tables.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "desktop/accounts/providers.hpp"
#include "desktop/forms/provider_records.hpp"
#include "desktop/forms/session_records.hpp"
#include "desktop/store/store.hpp"
#include "engine/kernel/message.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::agent_runtime {

// One chat message of a request.
struct ChatMessage {
    std::string role;
    std::string content;
    friend bool operator==(ChatMessage const&, ChatMessage const&) = default;
};

// Whether the model accepts images.
enum class ImageInput : std::uint8_t { No, Yes, Unknown };

// The tier of a token-service binding.
enum class Tier : std::uint8_t { Free, Pro, Team };

// The token service's request-signing credentials.
struct RequestSigning {
    std::string key_id;
    std::string sign_key; // a credential
    std::string device_id;
    friend bool operator==(RequestSigning const&, RequestSigning const&) = default;
};

// The user's own provider that serves a session, as the turn carries it.
struct CustomProvider {
    std::string name; // its key in "providers.json"
    providers::ResolvedProvider resolved;
    friend bool operator==(CustomProvider const&, CustomProvider const&) = default;
};

// What every turn-starting command reads.
struct PreparedTurn {
    std::optional<std::size_t> vision_caption_chars;
    std::string session_id;
    std::string working_dir;
    std::vector<ChatMessage> messages;
    std::string model;
    std::string api_key;  // the token-service key; empty for an own provider
    std::string base_url; // the token-service API root; empty for an own provider
    std::vector<nimbrell::ImageContent> images;
    std::optional<CustomProvider> custom_provider; // absent on the token-service route
    std::optional<RequestSigning> signing;
    std::optional<std::string> account_id;
    std::optional<std::string> tier_name;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> expert;
    std::optional<std::string> anchor_capability_id;
    std::optional<std::string> project_id;
    std::optional<std::string> group_dir;
    std::optional<std::uint32_t> context_window;
    bool is_project = false;
    ImageInput image_input = ImageInput::Unknown;
    forms::PermissionMode permission_mode = forms::PermissionMode::AcceptEdits;
    std::optional<Tier> tier;
    friend bool operator==(PreparedTurn const&, PreparedTurn const&) = default;
};

// The model of a session that names none and has no token-service model either.
inline constexpr std::string_view kDefaultModel = "deepseek-v3.2";

// The token-service slot a stored provider id names.
struct ProviderSlot {
    std::string slot; // "pro", "free", "team" or "pro/<name>"
    friend bool operator==(ProviderSlot const&, ProviderSlot const&) = default;
};

// "quillfen/<slot>" with the slot "pro", "free", "team" or "pro/<name>" gives that slot; any other
// "quillfen/" id is logged "[quillfen] 未知的 Quillfen 档位标识，按自动路由处理：<id>" and routes
// automatically (none); an id of another form is no slot.
[[nodiscard]] std::optional<ProviderSlot> parse_provider_slot(std::string_view provider_id);
// "free", "pro" (also for a named pro slot) or "team".
[[nodiscard]] std::string slot_kind(ProviderSlot const& slot);

// Where the preparation reads from.
struct PreparationServices {
    async::Runtime* runtime = nullptr;
    std::shared_ptr<sessions::Store const> store;
    providers::ProvidersFile providers;
    std::filesystem::path auth_file; // "auth.json": the signed-in user's id becomes `account_id`
    secrets::SecretStore const* secrets = nullptr;
};

// Prepares a turn of `session_id`. Fails only with the binding error of a session's own provider
// that is gone or lost its model. Every call repeats every step; nothing is cached.
[[nodiscard]] async::Task<std::expected<PreparedTurn, std::string>>
prepare_agent_start(PreparationServices const& services, std::string session_id, std::string working_dir,
                    std::vector<ChatMessage> messages, std::optional<std::vector<nimbrell::ImageContent>> images);

} // namespace korvane::agent_runtime
