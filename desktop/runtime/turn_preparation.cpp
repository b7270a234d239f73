#include "desktop/runtime/turn_preparation.hpp"

#include "base/async/runtime.hpp"
#include "base/io/stderr_log.hpp"
#include "desktop/accounts/auth_file.hpp"
#include "desktop/store/session_lists.hpp"

namespace korvane::agent_runtime {
namespace {

constexpr std::string_view kQuillfenPrefix = "quillfen/";

// The id of the signed-in user; none when nobody is signed in or the state cannot be read.
std::optional<std::string> signed_in_account(PreparationServices const& services) {
    if (services.auth_file.empty() || !services.secrets) return std::nullopt;
    auto store = auth::load_auth_store(services.auth_file, *services.secrets);
    if (!store || !store->user) return std::nullopt;
    return store->user->id;
}

struct Stored {
    std::optional<forms::SessionSummary> summary;
    std::optional<std::string> account_id;
};

} // namespace

std::optional<ProviderSlot> parse_provider_slot(std::string_view provider_id) {
    if (!provider_id.starts_with(kQuillfenPrefix)) return std::nullopt;
    std::string_view const slot = provider_id.substr(kQuillfenPrefix.size());
    bool const named_pro = slot.starts_with("pro/") && slot.size() > 4;
    if (slot == "pro" || slot == "free" || slot == "team" || named_pro) return ProviderSlot{std::string(slot)};
    io::log_tagged("quillfen", "未知的 Quillfen 档位标识，按自动路由处理：" + std::string(provider_id));
    return std::nullopt;
}

std::string slot_kind(ProviderSlot const& slot) {
    if (slot.slot == "free") return "free";
    if (slot.slot == "team") return "team";
    return "pro";
}

async::Task<std::expected<PreparedTurn, std::string>>
prepare_agent_start(PreparationServices const& services, std::string session_id, std::string working_dir,
                    std::vector<ChatMessage> messages, std::optional<std::vector<nimbrell::ImageContent>> images) {
    // The sign-in file, the session row and "providers.json" are read on the blocking pool.
    auto read_stored = [&services, &session_id] {
        Stored stored;
        stored.account_id = signed_in_account(services);
        auto summary = sessions::load_session_meta(*services.store, session_id);
        if (summary) stored.summary = std::move(*summary);
        return stored;
    };
    Stored stored = co_await services.runtime->run_blocking(std::move(read_stored));

    PreparedTurn turn;
    turn.session_id = std::move(session_id);
    turn.working_dir = std::move(working_dir);
    turn.messages = std::move(messages);
    if (images) turn.images = std::move(*images);
    turn.account_id = std::move(stored.account_id);

    std::optional<std::string> provider_id;
    std::optional<std::string> stored_model;
    if (stored.summary) {
        forms::SessionSummary const& s = *stored.summary;
        provider_id = s.provider;
        stored_model = s.model;
        turn.reasoning_effort = s.reasoning_effort;
        turn.expert = s.expert;
        turn.anchor_capability_id = s.anchor_capability_id;
        turn.project_id = s.project_id;
        turn.group_dir = s.group_dir;
        turn.is_project = s.kind == forms::SessionKind::Project;
        turn.permission_mode = s.permission_mode;
    }

    if (provider_id) {
        auto slot = parse_provider_slot(*provider_id);
        if (slot) turn.tier_name = slot_kind(*slot);
        bool const own = !provider_id->starts_with(kQuillfenPrefix) && !provider_id->starts_with("cli/");
        if (own) {
            auto resolve = [&services, &provider_id, &stored_model] {
                return providers::resolve_provider(services.providers, *provider_id, stored_model);
            };
            auto resolved = co_await services.runtime->run_blocking(std::move(resolve));
            if (!resolved) co_return std::unexpected(resolved.error().display());
            turn.custom_provider = CustomProvider{*provider_id, std::move(*resolved)};
        }
    }

    // The token service's default binding is asked by its own route; without one the fixed default.
    turn.model = stored_model.value_or(std::string(kDefaultModel));
    // An own provider carries no token-service key, root, signing, window or tier; its image
    // support is the provider's own (unknown here). The token-service route fills these in.
    turn.image_input = ImageInput::Unknown;
    co_return turn;
}

} // namespace korvane::agent_runtime
