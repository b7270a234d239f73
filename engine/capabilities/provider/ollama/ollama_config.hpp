// The configuration of one Ollama chat client: the server and model, the optional key of a server
// behind an authenticating proxy, the model options it sends (output and context size), the time
// limits of a streamed reply and the retry policy. The host's provider factory fills one per
// configured provider of type "ollama"; the client copies it at creation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/http/environment.hpp"
#include "engine/capabilities/provider/retry.hpp"

namespace nimbrell::ollama {

// Settings of one Ollama client.
struct OllamaConfig {
    // The defaults for a base URL and a model; vision follows the model's name.
    OllamaConfig(std::string base_url, std::string model);

    std::string api_key;  // sent as a bearer token when not empty; never logged, dumped or shown
    std::string base_url; // the endpoint is this without trailing "/" and with "/api/chat"
    std::string model;
    std::vector<std::string> models;                    // handed out by the provider's list operation
    std::optional<std::string> user_agent;              // "nimbrell" when none
    std::optional<std::filesystem::path> wire_dump_dir; // folder for request dumps
    std::optional<std::uint32_t> max_tokens;            // "num_predict" when a call gives none
    std::optional<std::uint32_t> num_ctx;               // the context size the server should load
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds first_chunk_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    RetryPolicy retry;
    std::uint32_t context_limit = 8192;
    bool supports_vision = false; // whether user images are sent
    bool thinking = false;        // ask the model to think when a call names no effort
    bool client_switch = false;   // when on, server certificates are not verified
    korvane::http::EnvLookup env = korvane::http::process_environment(); // proxies, TLS cap, wire dumps
};

} // namespace nimbrell::ollama
