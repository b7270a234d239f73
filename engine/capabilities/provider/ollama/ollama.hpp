// The Ollama chat client: the engine's `Provider` for an Ollama server's "<base>/api/chat". One
// chat call sends the whole conversation as one JSON body, retries failed opens with back-off
// (honouring Retry-After), and reads the newline-delimited JSON reply into provider events.
//
// A connection that breaks before anything was delivered is reopened (at most twice, three
// connections in all); once content has gone out, a break is reported instead, since replaying
// the request could repeat text or tool calls. Usage is held back until the first content event,
// so that a reply abandoned by such a reopen never shows through.
//
// A local server may take long to load a model before it answers, so an open waits for the
// response headers without a limit of its own; the first-chunk and idle limits bound the reply.
// The key (for servers behind an authenticating proxy) travels only in the Authorization header:
// it is never logged, dumped or shown, and error texts that a server echoes it into are scrubbed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/http/client_handle.hpp"
#include "base/http/environment.hpp"
#include "engine/capabilities/provider/configured_provider.hpp"
#include "engine/capabilities/provider/ollama/ollama_config.hpp"
#include "engine/capabilities/provider/ollama/ollama_request.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell::ollama {

// What every call of one provider shares, its endpoint being "<base_url without trailing
// '/'>/api/chat"; streams keep it alive after the provider is gone.
using ProviderShared = provider::ProviderState<OllamaConfig>;

// The Ollama provider.
class OllamaProvider final : public provider::ConfiguredProvider<OllamaConfig> {
public:
    using ConfiguredProvider::ConfiguredProvider;

    // A call without temperature and with 429 retried.
    [[nodiscard]] korvane::async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const> messages, std::span<ToolDefinition const> tools,
         RequestOptions const& options) override;
};

// A provider for `config` whose requests run on `runtime`, which must outlive it and its streams.
// Fails with "http client build failed: <error>" when no HTTP client can be built.
[[nodiscard]] std::expected<std::shared_ptr<OllamaProvider>, ProviderFailure>
new_provider(korvane::async::Runtime& runtime, OllamaConfig config);

// One chat call: the body, the open with its retries and the event stream, or the failure.
[[nodiscard]] korvane::async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
chat(std::shared_ptr<ProviderShared> shared, std::span<Message const> messages, std::span<ToolDefinition const> tools,
     RequestOptions const& options, CallOptions call);

} // namespace nimbrell::ollama
