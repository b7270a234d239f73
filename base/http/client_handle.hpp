// Building clients from the environment, and the shared handle through which every request of one
// provider reaches its current client.
//
// A provider keeps one handle for its life. Requests take the current client under a short read
// lock and keep it, so a rebuild never disturbs a request in flight; a rebuild (after a silent
// server, or to cap TLS at 1.2) builds the new client first and only swaps it in under the write
// lock. Building reads the environment afresh each time (proxies, trust roots, the TLS cap).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/http/client.hpp"
#include "base/http/environment.hpp"
#include "base/http/error.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::http {

// What a provider saves with its handle; the rest of a client's settings come from the
// environment at every build.
struct ClientOptions {
    std::optional<std::string> user_agent; // kDefaultUserAgent when none
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds header_timeout{std::chrono::seconds(90)};
    bool insecure = false; // the configuration's switch to skip certificate verification
};

// "http client build failed: " and the error's text: how a failed build is reported.
[[nodiscard]] std::string build_failure_text(HttpError const& error);

// A client with the environment's settings over these options, capped at TLS 1.2 when
// `tls_1_2` is set (or the environment asks for it).
[[nodiscard]] std::expected<Client, HttpError> build_client(async::Runtime& runtime, ClientOptions const& options,
                                                            bool tls_1_2, EnvLookup const& env);

// As build_client; when that fails, logs a warning and builds once more on the system's trust
// store alone (a broken SSL_CERT_FILE must not leave the provider without a client).
[[nodiscard]] std::expected<Client, HttpError>
build_with_root_fallback(async::Runtime& runtime, ClientOptions const& options, bool tls_1_2, EnvLookup const& env);

// The current client of a provider and the means to replace it. Must not outlive its runtime.
class ClientHandle {
public:
    // Builds the first client (build_with_root_fallback); its failure is the handle's.
    [[nodiscard]] static std::expected<std::shared_ptr<ClientHandle>, HttpError>
    create(async::Runtime& runtime, ClientOptions options, bool tls_1_2, EnvLookup env = process_environment());

    // The client to use now; it stays valid however the handle changes.
    [[nodiscard]] Client current() const;

    // Builds a new client (a new connection pool) with the saved options and `tls_1_2`, then puts
    // it in place of the current one. On failure the handle keeps its client.
    [[nodiscard]] std::expected<Client, HttpError> rebuild(bool tls_1_2);

private:
    ClientHandle(async::Runtime& runtime, ClientOptions options, EnvLookup env, Client client);

    async::Runtime& runtime_;
    ClientOptions const options_;
    EnvLookup const env_;
    mutable std::shared_mutex lock_; // held only to copy or swap client_, never across a suspension
    Client client_;
};

} // namespace korvane::http
