// The configuration of one Anthropic messages client: where it sends, as which model, with which
// time limits and retries, and the switches that shape its request bodies (images, adaptive
// thinking with the echo of thinking blocks, temperature). The host's provider factory fills one
// per configured provider of type "anthropic" or "claude"; the client copies it at creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/environment.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/retry.hpp"

namespace nimbrell::anthropic {

// The API version every request names.
inline constexpr char const* kDefaultAnthropicVersion = "2023-06-01";

// Settings of one Anthropic client.
struct AnthropicConfig {
    // The defaults for a key, a base URL and a model; vision follows the model's name.
    AnthropicConfig(std::string api_key, std::string base_url, std::string model);

    std::string api_key;  // sent as "x-api-key"; never logged, dumped or shown
    std::string base_url; // the endpoint is this without trailing "/" and with "/v1/messages"
    std::string model;    // the "model" of every request and the provider's name
    std::string anthropic_version = kDefaultAnthropicVersion;
    std::vector<std::string> models;                    // handed out by the provider's list operation
    std::optional<std::string> user_agent;              // "nimbrell" when none
    std::optional<std::filesystem::path> wire_dump_dir; // folder for request dumps
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds first_chunk_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds header_timeout{std::chrono::seconds(90)}; // one attempt; twice it bounds an open
    RetryPolicy retry;
    std::uint32_t context_limit = 200'000;
    std::uint32_t max_tokens = 4096;                   // "max_tokens" when a call gives none
    bool supports_vision = false;                      // whether user images are sent
    bool thinking = false;                             // adaptive thinking, and thinking blocks echoed back
    bool send_temperature = false;                     // whether a call's temperature is sent
    bool client_switch = false;                        // when on, server certificates are not verified
    std::shared_ptr<diag::DiagnosticSink> diagnostics; // where diagnostic records go; none drops them
    korvane::http::EnvLookup env = korvane::http::process_environment(); // proxies, TLS cap, wire dumps
};

} // namespace nimbrell::anthropic
