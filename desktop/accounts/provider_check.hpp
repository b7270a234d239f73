// The check of a provider the settings panel runs before or after saving it: one request to the
// endpoint with the key (the models list, or a one-token message for an Anthropic endpoint), the
// answer judged into a message for the user and the models the endpoint offers. Every outcome is a
// `ProviderTestResult`; nothing is stored. A key that the form shows masked is taken from
// "providers.json" only for the endpoint it was stored with (`providers::find_for_test`), so a
// stored key never goes to another host.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "desktop/accounts/providers.hpp"
#include "desktop/forms/provider_records.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::provider_test {

// The request that lists a provider's models.
struct ModelsRequest {
    std::string method; // "GET" or "POST"
    std::string url;
};

// By the exact type: "ollama" GET <base>/api/tags, "claude" POST <base>/v1/messages, any other
// GET <base>/models; every trailing "/" of the base is removed first.
[[nodiscard]] ModelsRequest models_url(std::string_view type, std::string_view base_url);

// One element of an OpenAI-compatible "data" array, or none when it is no object or has no text id.
[[nodiscard]] std::optional<forms::ModelListEntry> model_entry_from_value(json::Value const& value);

// One element of an Ollama "models" array, or none.
[[nodiscard]] std::optional<forms::ModelListEntry> ollama_model_entry(json::Value const& value);

// The models of a list answer: none for "claude" (the body is not read), the "models" array for
// "ollama", the "data" array otherwise; the reader's error text, "响应缺少 models 数组" or
// "响应缺少 data 数组" when the body does not serve.
[[nodiscard]] std::expected<std::vector<forms::ModelListEntry>, std::string> parse_models_reply(std::string_view type,
                                                                                                std::string_view body);

// Copies the context length an Ollama server reports for each running model ("/api/ps") onto the
// entries of the same id; a body that does not serve changes nothing.
void apply_context_lengths(std::vector<forms::ModelListEntry>& entries, std::string_view body);

// The key a check uses: a masked key of a stored provider stands for its stored key when the
// endpoint is the stored one, else no key; an unmasked key, or any key without a name, as given.
[[nodiscard]] std::optional<std::string> resolve_key(providers::ProvidersFile const& file,
                                                     forms::ProviderDto const& dto,
                                                     std::optional<std::string> const& name);

// Runs the check of `dto` with `key` on a client of its own (15 s for the request, 5 s for the
// running-model list of an Ollama server).
[[nodiscard]] async::Task<forms::ProviderTestResult> run_check(async::Runtime& runtime, forms::ProviderDto dto,
                                                               std::optional<std::string> key);

} // namespace korvane::provider_test
