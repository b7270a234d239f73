// The user's own model providers in "providers.json": an endpoint, a key and a list of models per
// provider, beside the token service. The store loads and saves the file, shows it to the page
// with every key masked, keeps the stored key when the page sends the mask back, reveals one key on
// request, switches a provider off, finds the stored key for a provider test and resolves the
// provider a session is bound to into the settings the provider factory builds a client from.
//
// Keys are sealed at rest (desktop/secrets/); every save replaces the whole file through a synced
// temporary with mode 0600, so an interrupted save never leaves half a file and the keys are never
// readable by other users. A file that does not read is moved aside to "providers.json.corrupt"
// before the empty configuration is used, so the next save never destroys what the user had.
// Every operation reads the file afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/forms/provider_records.hpp"
#include "desktop/secrets/secret_store.hpp"

namespace korvane::providers {

// Where the configuration lives and the key that seals its API keys.
struct ProvidersFile {
    std::filesystem::path path;
    secrets::SecretStore const* secrets = nullptr; // required
};

// "providers.json" in the isolated home.
[[nodiscard]] std::filesystem::path providers_json_path(std::filesystem::path const& home);

// The provider settings of one session, what the provider factory builds a client from.
struct ResolvedProvider {
    std::string provider_type;
    std::string model;
    std::string api_key;  // empty when none is stored or it is blank
    std::string base_url; // empty when none is stored or it is blank
    std::optional<std::uint32_t> context_window_override;
    std::optional<std::uint32_t> max_tokens; // never set by this store
    std::uint32_t context_window = 0;        // the override, else 8,000 for "ollama", else 1,000,000
    std::optional<bool> supports_images;
    friend bool operator==(ResolvedProvider const&, ResolvedProvider const&) = default;
};

// Why a session's provider cannot be resolved. The user then picks another model.
struct ProviderBindingError {
    enum class Kind : std::uint8_t { ProviderGone, ModelRemoved };
    Kind kind = Kind::ProviderGone;
    std::string name;  // ProviderGone: the provider asked for
    std::string label; // ModelRemoved: the provider's label
    std::string model; // ModelRemoved: the model asked for, trimmed
    // "会话绑定的模型服务「<name>」已不存在，请重新选择模型" or
    // "模型「<model>」已从模型服务「<label>」移除，请重新选择模型".
    [[nodiscard]] std::string display() const;
    friend bool operator==(ProviderBindingError const&, ProviderBindingError const&) = default;
};

// The stored configuration: empty when the file is missing or unreadable, and when it does not
// read (then it is moved aside first). Providers of the older form (no "models") get one model
// entry from their own "model", "context_window" and "supports_images". Never fails.
[[nodiscard]] forms::ProvidersConfigDto load_providers_config(ProvidersFile const& file);

// Validates and writes `config`: every provider's top-level model fields follow its first model;
// a provider without models or with a model listed twice is refused and nothing is written.
// Fails with that refusal or the file system's message.
[[nodiscard]] std::expected<void, std::string> save_providers_config(ProvidersFile const& file,
                                                                     forms::ProvidersConfigDto const& config);

// What to save for a configuration the settings page submitted: the submitted providers only,
// each masked key replaced by the stored key of the same name (unset when there is none).
[[nodiscard]] forms::ProvidersConfigDto save_from_settings(ProvidersFile const& file,
                                                           forms::ProvidersConfigDto submitted);

// A copy with every provider's key masked, for the page.
[[nodiscard]] forms::ProvidersConfigDto config_for_display(forms::ProvidersConfigDto config);

// A blank or absent key has no mask; a trimmed key of more than 12 characters keeps its first and
// last four around "••••••••"; a shorter one is "••••••••".
[[nodiscard]] std::optional<std::string> mask_key_for_display(std::optional<std::string> const& key);

// Whether a key sent back by the page stands for the stored one (absent, blank or holding "•").
[[nodiscard]] bool api_key_is_masked(std::optional<std::string> const& key);

// The stored key of a provider, when it exists and is not blank.
[[nodiscard]] std::optional<std::string> reveal_key(ProvidersFile const& file, std::string const& name);

// Switches a provider off or on; "provider 不存在：<name>" for an unknown name.
[[nodiscard]] std::expected<void, std::string> set_disabled(ProvidersFile const& file, std::string const& name,
                                                            bool disabled);

// The stored key for a test of the provider, only when the submitted base URL is the stored one
// (trimmed, trailing "/" removed, ASCII case ignored): a key never goes to another endpoint.
[[nodiscard]] std::optional<std::string> find_for_test(ProvidersFile const& file, std::string const& name,
                                                       std::optional<std::string> const& base_url);

// The provider names by "order" (none last), then by name.
[[nodiscard]] std::vector<std::string> names_in_display_order(forms::ProvidersConfigDto const& config);

// The trimmed display name when it is not blank, else the provider's name.
[[nodiscard]] std::string provider_label(std::string const& name, forms::ProviderDto const& provider);

// The provider `name` with the model `model` (its first model when none or blank is given). The
// "disabled" switch is not consulted: a session keeps the provider it was bound to.
[[nodiscard]] std::expected<ResolvedProvider, ProviderBindingError>
resolve_provider(ProvidersFile const& file, std::string const& name, std::optional<std::string> const& model);

} // namespace korvane::providers
