/*
 * Builds the engine's client for one resolved provider, choosing by exact provider_type: "claude"
 * or "anthropic" get the Anthropic client, "ollama" gets the Ollama client, and any other type
 * gets the OpenAI-compatible one. The key is trimmed before use, a context_window of 0 leaves the
 * client's own limit, and every client gets the shared user agent and the stream timeouts.
 * effective_base_url supplies the Anthropic endpoint, and the `shared` helper turns each
 * constructor's result into a shared Provider or its error text.
 */
#include "desktop/accounts/provider_factory.hpp"

#include <chrono>

#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/anthropic/anthropic.hpp"
#include "engine/capabilities/provider/ollama/ollama.hpp"
#include "engine/capabilities/provider/openai/openai_compat.hpp"

namespace korvane::provider_factory {
namespace {

// Used both for the wait for the first streamed piece and for the wait between later pieces.
constexpr std::chrono::milliseconds kStreamTimeout = std::chrono::seconds(310);

bool is_anthropic(std::string_view type) {
    return type == "claude" || type == "anthropic";
}

template <class Made>
std::expected<std::shared_ptr<nimbrell::Provider>, std::string> shared(Made made) {
    // Keeps only the error's message text; any other detail in the client's error is dropped.
    if (!made) return std::unexpected(made.error().message);
    return std::shared_ptr<nimbrell::Provider>(std::move(*made));
}

} // namespace

std::string effective_base_url(FactoryOptions const& options, providers::ResolvedProvider const& resolved) {
    // Only an Anthropic type falls back to the configured endpoint; the blank test trims, but a
    // non-blank URL is returned untrimmed.
    if (is_anthropic(resolved.provider_type) && text::trim(resolved.base_url).empty())
        return options.anthropic_endpoint;
    return resolved.base_url;
}

std::expected<std::shared_ptr<nimbrell::Provider>, std::string>
build_provider(async::Runtime& runtime, FactoryOptions const& options, providers::ResolvedProvider const& resolved) {
    std::string const key(text::trim(resolved.api_key));
    if (is_anthropic(resolved.provider_type)) {
        nimbrell::anthropic::AnthropicConfig config(key, effective_base_url(options, resolved), resolved.model);
        config.user_agent = options.user_agent;
        config.first_chunk_timeout = kStreamTimeout;
        config.idle_timeout = kStreamTimeout;
        // Zero means no window is set, so the client keeps its own limit.
        if (resolved.context_window != 0) config.context_limit = resolved.context_window;
        if (resolved.max_tokens) config.max_tokens = *resolved.max_tokens;
        // Image input follows the client's own rule by model name.
        return shared(nimbrell::anthropic::new_provider(runtime, std::move(config)));
    }
    // Case-sensitive: "Ollama" falls through to the OpenAI-compatible client.
    if (resolved.provider_type == "ollama") {
        nimbrell::ollama::OllamaConfig config(resolved.base_url, resolved.model);
        config.api_key = key;
        config.user_agent = options.user_agent;
        if (resolved.context_window != 0) config.context_limit = resolved.context_window;
        config.max_tokens = resolved.max_tokens;
        if (resolved.supports_images) config.supports_vision = *resolved.supports_images;
        // Passed through without the zero check that context_window gets.
        config.num_ctx = resolved.context_window_override;
        config.first_chunk_timeout = kStreamTimeout;
        config.idle_timeout = kStreamTimeout;
        return shared(nimbrell::ollama::new_provider(runtime, std::move(config)));
    }
    auto config = nimbrell::openai_compat::OpenAiCompatConfig::make(key, resolved.base_url, resolved.model);
    config.user_agent = options.user_agent;
    if (resolved.context_window != 0) config.context_limit = resolved.context_window;
    config.max_tokens = resolved.max_tokens;
    if (resolved.supports_images) config.supports_vision = *resolved.supports_images;
    config.timeouts.first_chunk = kStreamTimeout;
    config.timeouts.idle = kStreamTimeout;
    return shared(nimbrell::openai_compat::new_provider(runtime, std::move(config)));
}

} // namespace korvane::provider_factory
