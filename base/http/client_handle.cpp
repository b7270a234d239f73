#include "base/http/client_handle.hpp"

#include <mutex>
#include <utility>

#include "base/io/stderr_log.hpp"
#include "base/try.hpp"

namespace korvane::http {

namespace {

ClientSettings settings_for(ClientOptions const& options, bool tls_1_2, EnvLookup const& env) {
    ClientSettings base;
    base.user_agent = options.user_agent;
    base.connect_timeout = options.connect_timeout;
    base.header_timeout = options.header_timeout;
    base.insecure = options.insecure;
    base.tls_max_1_2 = tls_1_2;
    return settings_from_environment(env, std::move(base));
}

} // namespace

std::string build_failure_text(HttpError const& error) {
    return "http client build failed: " + error.message;
}

std::expected<Client, HttpError> build_client(async::Runtime& runtime, ClientOptions const& options, bool tls_1_2,
                                              EnvLookup const& env) {
    return Client::create(runtime, settings_for(options, tls_1_2, env));
}

std::expected<Client, HttpError> build_with_root_fallback(async::Runtime& runtime, ClientOptions const& options,
                                                          bool tls_1_2, EnvLookup const& env) {
    auto first = build_client(runtime, options, tls_1_2, env);
    if (first) return first;
    io::log_tagged("http", "http client build failed with the OS/SSL_CERT_FILE trust roots (" + first.error().message +
                               "); retrying with the webpki base only — a custom/corporate root may be ignored "
                               "(issue #514)");
    // The second build leaves out the trust-root file, the one input the environment can break.
    ClientSettings settings = settings_for(options, tls_1_2, env);
    settings.ca_bundle.reset();
    return Client::create(runtime, std::move(settings));
}

ClientHandle::ClientHandle(async::Runtime& runtime, ClientOptions options, EnvLookup env, Client client)
    : runtime_(runtime), options_(std::move(options)), env_(std::move(env)), client_(std::move(client)) {}

std::expected<std::shared_ptr<ClientHandle>, HttpError>
ClientHandle::create(async::Runtime& runtime, ClientOptions options, bool tls_1_2, EnvLookup env) {
    TRY_ASSIGN(Client client, build_with_root_fallback(runtime, options, tls_1_2, env));
    return std::shared_ptr<ClientHandle>(
        new ClientHandle(runtime, std::move(options), std::move(env), std::move(client)));
}

Client ClientHandle::current() const {
    std::shared_lock lock(lock_);
    return client_;
}

std::expected<Client, HttpError> ClientHandle::rebuild(bool tls_1_2) {
    auto fresh = build_with_root_fallback(runtime_, options_, tls_1_2, env_);
    if (!fresh) return fresh;
    Client old = *fresh;
    {
        std::unique_lock lock(lock_);
        std::swap(client_, old);
    }
    // The old pool goes when its last request lets go (here, outside the lock, when none remain).
    return fresh;
}

} // namespace korvane::http
