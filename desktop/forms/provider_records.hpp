// The records of the user's own model providers: "providers.json" (`ProvidersConfigDto`, its
// providers and their models, pretty), the preset list the settings panel starts a provider from,
// the answer of a provider test and the token service's model catalogue as the page shows it.
// The configuration leaves absent keys out (never null) and writes "disabled" only when true; the
// replies write every key, absent values as null.
//
// "api_key" is a credential: "providers.json" keeps it protected at rest (desktop/secrets/), the
// reply of `providers_get` carries only its mask (`mask_key_for_display`), and only
// `provider_reveal_key` answers with the key itself.
#pragma once

#include "base/json/record.hpp"
#include "desktop/forms/token_service_records.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// One model of a provider.
struct ProviderModelDto {
    std::string model;
    std::optional<std::uint32_t> context_window; // tokens
    std::optional<bool> supports_images;
    friend bool operator==(ProviderModelDto const&, ProviderModelDto const&) = default;
};

// One provider; its name is the key it is stored under.
struct ProviderDto {
    std::optional<std::string> display_name;
    std::optional<std::string> vendor; // the preset it was made from
    // "anthropic" or "claude": the Anthropic messages API; "ollama": Ollama; else OpenAI-compatible.
    std::string type;
    std::string model;
    std::optional<std::string> api_key; // a credential
    std::optional<std::string> base_url;
    bool disabled = false;
    std::optional<std::uint32_t> context_window;
    std::optional<bool> supports_images;
    std::vector<ProviderModelDto> models;
    std::optional<std::uint32_t> order; // position in the user's list
    friend bool operator==(ProviderDto const&, ProviderDto const&) = default;
};

// "providers.json", the reply of `providers_get` and the argument "config" of `providers_save`.
struct ProvidersConfigDto {
    std::string default_provider; // empty: none
    // By name. Written in ascending byte order, which readers must not rely on; a name given twice
    // keeps its last entry.
    std::map<std::string, ProviderDto> providers;
    friend bool operator==(ProvidersConfigDto const&, ProvidersConfigDto const&) = default;
};

// One entry of the reply of `provider_presets_list`.
struct ProviderPreset {
    std::string id;
    std::string label;
    std::string protocol;
    std::optional<std::string> base_url;
    std::string auth; // "api_key" or "none"
    std::optional<std::string> placeholder_model;
    std::string model_source; // "manual" or "discovery_api"
    bool hot = false;
    std::uint32_t order = 0; // the entry's position in the reply
    bool protocol_editable = false;
    friend bool operator==(ProviderPreset const&, ProviderPreset const&) = default;
};

// The reply of `provider_test` ("message" before "models", unlike the model-list answer).
struct ProviderTestResult {
    bool ok = false;
    std::optional<std::uint16_t> status; // HTTP status; none when no answer arrived
    std::string message;
    std::vector<ModelListEntry> models;
    friend bool operator==(ProviderTestResult const&, ProviderTestResult const&) = default;
};

// One entry of the reply of `quillfen_model_catalog`.
struct ModelCatalogEntry {
    std::string id;
    std::optional<std::string> name;
    std::optional<std::string> desc;
    std::optional<std::string> publish_time;
    std::vector<std::string> tags;
    std::optional<std::uint64_t> context_len;
    std::optional<std::uint64_t> max_tokens;
    std::optional<std::string> vendor;
    std::optional<std::string> icon;
    friend bool operator==(ModelCatalogEntry const&, ModelCatalogEntry const&) = default;
};

// The shown form of a stored key: a trimmed key longer than 12 characters keeps its first and
// last four characters around "••••••••"; any other key is "••••••••".
[[nodiscard]] std::string mask_key_for_display(std::string_view key);
// Whether a key sent back by the page stands for the stored one: absent, blank, or holding the
// mask's bullet (U+2022).
[[nodiscard]] bool api_key_is_masked(std::optional<std::string> const& key);
// The configuration as `providers_get` replies with it: every stored key masked.
[[nodiscard]] ProvidersConfigDto masked_for_reply(ProvidersConfigDto config);

// The names of the providers in listing order: by "order" ascending (none counts as 4294967295),
// equal orders by name in byte order.
[[nodiscard]] std::vector<std::string> sorted_provider_names(ProvidersConfigDto const& config);

// The preset list as replied: the "custom" entry first, then `presets` in their order, each
// entry's "order" its position.
[[nodiscard]] std::vector<ProviderPreset> preset_reply(std::vector<ProviderPreset> presets);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::Record<ProviderModelDto> const& json_record(std::type_identity<ProviderModelDto>);
[[nodiscard]] json::Record<ProviderDto> const& json_record(std::type_identity<ProviderDto>);
[[nodiscard]] json::Record<ProvidersConfigDto> const& json_record(std::type_identity<ProvidersConfigDto>);
[[nodiscard]] json::Record<ProviderPreset> const& json_record(std::type_identity<ProviderPreset>);
[[nodiscard]] json::Record<ProviderTestResult> const& json_record(std::type_identity<ProviderTestResult>);
[[nodiscard]] json::Record<ModelCatalogEntry> const& json_record(std::type_identity<ModelCatalogEntry>);

} // namespace korvane::forms
