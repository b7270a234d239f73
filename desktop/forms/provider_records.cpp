#include "desktop/forms/provider_records.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

constexpr std::string_view kBullets = "••••••••";
constexpr std::string_view kBullet = "•";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view provider_records_trimmed(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Byte offsets of the characters of UTF-8 text (a byte that continues a sequence starts none).
std::vector<std::size_t> char_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}

} // namespace

std::string mask_key_for_display(std::string_view key) {
    std::string_view const k = provider_records_trimmed(key);
    std::vector<std::size_t> const starts = char_starts(k);
    if (starts.size() <= 12) return std::string(kBullets);
    std::string out(k.substr(0, starts[4]));
    out += kBullets;
    out += k.substr(starts[starts.size() - 4]);
    return out;
}

bool api_key_is_masked(std::optional<std::string> const& key) {
    return !key || provider_records_trimmed(*key).empty() || key->find(kBullet) != std::string::npos;
}

ProvidersConfigDto masked_for_reply(ProvidersConfigDto config) {
    for (auto& [name, provider] : config.providers)
        if (provider.api_key) provider.api_key = mask_key_for_display(*provider.api_key);
    return config;
}

std::vector<std::string> sorted_provider_names(ProvidersConfigDto const& config) {
    std::vector<std::pair<std::uint32_t, std::string const*>> keyed;
    keyed.reserve(config.providers.size());
    for (auto const& [name, provider] : config.providers)
        keyed.emplace_back(provider.order.value_or(std::numeric_limits<std::uint32_t>::max()), &name);
    // std::string compares bytes as unsigned char, a prefix first.
    std::sort(keyed.begin(), keyed.end(), [](auto const& a, auto const& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    std::vector<std::string> names;
    names.reserve(keyed.size());
    for (auto const& [order, name] : keyed) names.push_back(*name);
    return names;
}

std::vector<ProviderPreset> preset_reply(std::vector<ProviderPreset> presets) {
    ProviderPreset custom;
    custom.id = "custom";
    custom.label = "Custom 自定义";
    custom.protocol = "openai";
    custom.auth = "api_key";
    custom.model_source = "manual";
    custom.protocol_editable = true;
    presets.insert(presets.begin(), std::move(custom));
    for (std::size_t i = 0; i < presets.size(); ++i) presets[i].order = static_cast<std::uint32_t>(i);
    return presets;
}

Record<ProviderModelDto> const& json_record(std::type_identity<ProviderModelDto>) {
    using M = ProviderModelDto;
    static Record<M> const record{"ProviderModelDto",
                                  {
                                      field("model", &M::model),
                                      field("context_window", &M::context_window).omit_when_absent(),
                                      field("supports_images", &M::supports_images).omit_when_absent(),
                                  }};
    return record;
}

Record<ProviderDto> const& json_record(std::type_identity<ProviderDto>) {
    using P = ProviderDto;
    static Record<P> const record{"ProviderDto",
                                  {
                                      field("display_name", &P::display_name).omit_when_absent(),
                                      field("vendor", &P::vendor).omit_when_absent(),
                                      field("type", &P::type),
                                      field("model", &P::model),
                                      field("api_key", &P::api_key).omit_when_absent(),
                                      field("base_url", &P::base_url).omit_when_absent(),
                                      field("disabled", &P::disabled).or_default().omit_when_false(),
                                      field("context_window", &P::context_window).omit_when_absent(),
                                      field("supports_images", &P::supports_images).omit_when_absent(),
                                      field("models", &P::models).or_default(),
                                      field("order", &P::order).omit_when_absent(),
                                  }};
    return record;
}

Record<ProvidersConfigDto> const& json_record(std::type_identity<ProvidersConfigDto>) {
    static Record<ProvidersConfigDto> const record{
        "ProvidersConfigDto",
        {
            field("default_provider", &ProvidersConfigDto::default_provider).or_default(),
            field("providers", &ProvidersConfigDto::providers).or_default(),
        }};
    return record;
}

Record<ProviderPreset> const& json_record(std::type_identity<ProviderPreset>) {
    using P = ProviderPreset;
    static Record<P> const record{"ProviderPreset",
                                  {
                                      field("id", &P::id),
                                      field("label", &P::label),
                                      field("protocol", &P::protocol),
                                      field("base_url", &P::base_url),
                                      field("auth", &P::auth),
                                      field("placeholder_model", &P::placeholder_model),
                                      field("model_source", &P::model_source),
                                      field("hot", &P::hot),
                                      field("order", &P::order),
                                      field("protocol_editable", &P::protocol_editable),
                                  }};
    return record;
}

Record<ProviderTestResult> const& json_record(std::type_identity<ProviderTestResult>) {
    static Record<ProviderTestResult> const record{"ProviderTestResult",
                                                   {
                                                       field("ok", &ProviderTestResult::ok),
                                                       field("status", &ProviderTestResult::status),
                                                       field("message", &ProviderTestResult::message),
                                                       field("models", &ProviderTestResult::models),
                                                   }};
    return record;
}

Record<ModelCatalogEntry> const& json_record(std::type_identity<ModelCatalogEntry>) {
    using E = ModelCatalogEntry;
    static Record<E> const record{"ModelCatalogEntry",
                                  {
                                      field("id", &E::id),
                                      field("name", &E::name),
                                      field("desc", &E::desc),
                                      field("publish_time", &E::publish_time),
                                      field("tags", &E::tags),
                                      field("context_len", &E::context_len),
                                      field("max_tokens", &E::max_tokens),
                                      field("vendor", &E::vendor),
                                      field("icon", &E::icon),
                                  }};
    return record;
}

} // namespace korvane::forms
