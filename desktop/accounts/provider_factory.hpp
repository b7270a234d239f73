// The provider factory: turns a session's own provider, resolved from "providers.json"
// (providers.hpp), into the engine's client for it: the Anthropic messages client for the types
// "claude" and "anthropic", the Ollama client for "ollama", and the OpenAI-compatible client for
// every other type. Every client built here waits 310 s for the first piece of a streamed reply
// and 310 s between later pieces; the other client defaults stay as the clients set them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/accounts/providers.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::provider_factory {

// What every client of the process shares.
struct FactoryOptions {
    std::string user_agent = "korvane";
    // Where an Anthropic provider without a base URL sends.
    std::string anthropic_endpoint = "https://api.anthropic.com";
};

// The client for `resolved`, running on `runtime`; fails with the client constructor's text.
[[nodiscard]] std::expected<std::shared_ptr<nimbrell::Provider>, std::string>
build_provider(async::Runtime& runtime, FactoryOptions const& options, providers::ResolvedProvider const& resolved);

// The endpoint root the client talks to: the public Anthropic endpoint for an Anthropic provider
// without a base URL, otherwise the stored base URL as it is.
[[nodiscard]] std::string effective_base_url(FactoryOptions const& options,
                                             providers::ResolvedProvider const& resolved);

} // namespace korvane::provider_factory
