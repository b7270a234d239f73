// The model client of a command that calls a model outside any session's engine (naming a
// session, judging a resume brief, writing a hand-off): chosen from the page's model and provider
// hints, either the token service or one of the user's own providers. It builds the client; it
// does not call the model.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/accounts/provider_factory.hpp"
#include "desktop/accounts/providers.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::session_continuity {

// Where the call goes.
struct ContinuityModelChoice {
    enum class Kind : std::uint8_t { TokenService, OwnProvider };
    Kind kind = Kind::TokenService;
    std::string model;               // the trimmed model hint
    std::optional<std::string> slot; // token service: "pro", "free", "team" or "pro/…"
    std::string provider;            // own provider: its trimmed name
    friend bool operator==(ContinuityModelChoice const&, ContinuityModelChoice const&) = default;
};

// "请先选择用于整理接手状态的模型" when the model hint is absent or blank. A blank provider hint, or
// one beginning "quillfen/", chooses the token service; any other names an own provider.
[[nodiscard]] std::expected<ContinuityModelChoice, std::string>
pick_continuity_model(std::optional<std::string_view> model_hint, std::optional<std::string_view> provider_hint);

} // namespace korvane::session_continuity

namespace korvane::lib {

// What the choice reads: the user's own providers and the client factory.
struct AuxModelServices {
    async::Runtime* runtime = nullptr;
    providers::ProvidersFile providers;
    provider_factory::FactoryOptions factory;
};

struct AuxModelClient {
    std::string model;
    std::shared_ptr<nimbrell::Provider> provider;
};

// The model id and its client, or the one error text of the step that failed; a chosen own
// provider that is gone is an error, never a reason to use the token service.
[[nodiscard]] std::expected<AuxModelClient, std::string>
build_aux_llm_client(AuxModelServices const& services, std::optional<std::string_view> model_hint,
                     std::optional<std::string_view> provider_hint);

} // namespace korvane::lib
