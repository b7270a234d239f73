/*
 * Keeps OAuth tokens of MCP servers in one TOML file keyed by server name, and renews expired ones
 * over HTTP. load_token and save_token each read the whole file through load_auth_file, and
 * save_token writes the whole file back with one entry changed, so other servers' entries survive.
 * TokenRefresher::access_token returns the stored token while token_is_expired says it is fresh.
 * Otherwise it takes a semaphore for that file and server, reads the file again, and calls
 * refresh_token. refresh_token posts a form built with form_encode to the stored endpoint and
 * saves the renewed token before returning it. source_for wraps access_token for a transport.
 */
#include "engine/capabilities/mcp/oauth.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/http/client.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"

namespace nimbrell::mcp {

namespace async = korvane::async;
namespace http = korvane::http;
namespace fs = std::filesystem;

namespace mcp_auth {

// The name is fixed and only the folder varies: "/d" gives "/d/mcp_auth.toml".
fs::path auth_file_path(fs::path const& data_dir) {
    return data_dir / "mcp_auth.toml";
}

namespace {

// An empty cause leaves a single error; otherwise the cause is chained as an inner error under the
// message.
McpError auth_file_error(AuthFileError const& error) {
    if (error.cause.empty()) return McpError::plain(error.message);
    return McpError::caused_by(error.message, McpError::plain(error.cause));
}

} // namespace

// A server with no entry is not an error and gives an empty optional; only a failed file load
// gives an error.
std::expected<std::optional<McpOAuthToken>, McpError> load_token(fs::path const& path, std::string_view server) {
    auto file = load_auth_file(path);
    if (!file) return std::unexpected(auth_file_error(file.error()));
    auto found = file->servers.find(std::string(server));
    if (found == file->servers.end()) return std::optional<McpOAuthToken>{};
    return std::optional<McpOAuthToken>(found->second);
}

// Loading comes first, so an unreadable or invalid file fails the save before anything is written.
// An existing entry under the same server name is replaced.
std::expected<void, McpError> save_token(fs::path const& path, std::string_view server, McpOAuthToken const& token) {
    auto file = load_auth_file(path);
    if (!file) return std::unexpected(auth_file_error(file.error()));
    file->servers[std::string(server)] = token;
    std::error_code ec;
    // The parent folder may not exist yet (the tests store into a fresh "engine" folder). A
    // failure is reported with the OS error code and message, chained under "Failed to write
    // <path>".
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return std::unexpected(
            McpError::caused_by("Failed to write " + path.string(),
                                McpError::caused_by("atomic_write: create_dir_all(" + path.parent_path().string() + ")",
                                                    McpError::io(ec.value(), ec.message()))));
    auto saved = save_auth_file(path, *file);
    if (!saved)
        return std::unexpected(
            McpError::caused_by("Failed to write " + path.string(), McpError::plain(saved.error().message)));
    return {};
}

// Clamped at 0, so a clock set before 1970 gives 0 rather than a negative count.
std::int64_t unix_now() {
    auto const seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::max<std::int64_t>(seconds, 0);
}

// A token without an expiry never counts as expired, however old it is.
bool token_is_expired(McpOAuthToken const& token, std::int64_t now) {
    if (!token.expires_at) return false;
    // Compared as signed numbers, as the file stores them; a stored expiry past the signed range
    // is the largest one.
    std::int64_t const expires =
        *token.expires_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(*token.expires_at);
    // There is a 60-second margin, so a token is renewed slightly before it lapses. With now =
    // 1000, an expiry of 1060 is expired and 1061 is not.
    return now + 60 >= expires;
}

// Unreserved bytes A-Z, a-z, 0-9 and "-._~" pass through; every other byte becomes '%' and two
// uppercase hex digits. Each byte is escaped alone, so a multibyte UTF-8 character gives several
// escapes, and a space gives "%20" rather than '+'.
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            // The high nibble comes first: '&' is 0x26, giving "%26", as in "s&cret" becoming
            // "s%26cret".
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
    return out;
}

} // namespace mcp_auth

namespace {

// Used only in error text; statuses outside this list get a placeholder phrase.
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "<unknown status code>";
    }
}

constexpr auto kRefreshConnectTimeout = std::chrono::seconds(10);
// Serves both as the client's header timeout and as the request's own.
constexpr auto kRefreshTotalTimeout = std::chrono::seconds(30);

} // namespace

TokenRefresher::TokenRefresher(async::Runtime& runtime, http::EnvLookup env)
    : runtime_(runtime), env_(std::move(env)) {}

TokenRefresher::~TokenRefresher() = default;

// Each key gets a one-permit semaphore, created on first use and kept in the map for the
// refresher's lifetime. The mutex guards only the map lookup, not the refresh. The returned
// shared_ptr keeps the semaphore alive while a caller holds it.
std::shared_ptr<async::Semaphore> TokenRefresher::lock_for(std::string const& key) {
    std::lock_guard guard(locks_lock_);
    auto& lock = locks_[key];
    if (!lock) lock = std::make_shared<async::Semaphore>(1);
    return lock;
}

async::Task<std::expected<McpOAuthToken, McpError>> TokenRefresher::refresh_token(fs::path path, std::string server,
                                                                                  McpOAuthToken stored) {
    // The three required fields are checked in this order, before any network use. A token lacking
    // all three reports only the missing refresh token.
    if (!stored.refresh_token)
        co_return std::unexpected(
            McpError::plain("MCP server " + server + " OAuth token is expired and has no refresh token"));
    if (!stored.token_endpoint)
        co_return std::unexpected(
            McpError::plain("MCP server " + server + " OAuth token is expired and has no saved token endpoint"));
    if (!stored.client_id)
        co_return std::unexpected(
            McpError::plain("MCP server " + server + " OAuth token is expired and has no saved client id"));
    std::optional<std::string> secret;
    // The token stores only the name of an environment variable, never the secret. If the variable
    // is unset or not valid UTF-8, the secret is left out of the form rather than failing the
    // refresh.
    if (stored.client_secret_env) {
        auto value = env_(*stored.client_secret_env);
        if (value && korvane::text::is_valid_utf8(*value)) secret = std::move(value);
    }
    std::string form = "grant_type=refresh_token&refresh_token=" + mcp_auth::form_encode(*stored.refresh_token) +
                       "&client_id=" + mcp_auth::form_encode(*stored.client_id);
    if (secret) form += "&client_secret=" + mcp_auth::form_encode(*secret);
    if (stored.resource) form += "&resource=" + mcp_auth::form_encode(*stored.resource);

    http::ClientSettings base;
    base.connect_timeout = kRefreshConnectTimeout;
    base.header_timeout = kRefreshTotalTimeout;
    // A client is built for each refresh, taking its settings from the environment on top of these
    // timeouts.
    auto client = http::Client::create(runtime_, http::settings_from_environment(env_, base));
    if (!client)
        co_return std::unexpected(
            McpError::caused_by("failed to build MCP OAuth HTTP client", McpError::plain(client.error().message)));
    http::Request request;
    request.method = "POST";
    request.url = *stored.token_endpoint;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = std::move(form);
    request.header_timeout = kRefreshTotalTimeout;
    // With a default cancellation token, only the timeouts end a stalled request.
    auto reply = co_await client->send(std::move(request), async::CancellationToken{});
    if (!reply)
        co_return std::unexpected(
            McpError::caused_by("Failed to refresh MCP OAuth token", McpError::plain(reply.error().message)));
    // Any 2xx status, 299 included, counts as success; the body must then parse as a token
    // response.
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(McpError::plain("MCP OAuth refresh failed: HTTP " + std::to_string(reply->status) +
                                                  " " + std::string(reason_phrase(reply->status))));
    auto read = json_forms::read_token_response(reply->body);
    if (!read)
        co_return std::unexpected(
            McpError::caused_by("Failed to parse MCP OAuth refresh response", McpError::plain(read.error().text())));
    McpOAuthToken renewed;
    renewed.provider = stored.provider;
    renewed.issuer = stored.issuer;
    // The response may omit token_type, so it falls back to the default. A response without a
    // refresh token keeps the stored one; a new one replaces it.
    renewed.token_type = read->token_type.value_or(std::string(default_token_type()));
    renewed.access_token = read->access_token;
    renewed.refresh_token = read->refresh_token ? read->refresh_token : stored.refresh_token;
    // expires_in is relative, so it is turned into absolute Unix seconds and clamped at 0. Without
    // expires_in the renewed token has no expiry and is never refreshed again.
    if (read->expires_in) {
        std::int64_t const at = mcp_auth::unix_now() + *read->expires_in;
        renewed.expires_at = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
    }
    // Scopes are split on ASCII whitespace, with runs collapsing: "read   write" gives {"read",
    // "write"}. An empty scope leaves the list empty; the stored scopes are not carried over.
    std::string_view scopes = read->scope;
    while (!scopes.empty()) {
        std::size_t const start = scopes.find_first_not_of(" \t\r\n\f\v");
        if (start == std::string_view::npos) break;
        scopes.remove_prefix(start);
        std::size_t const end = std::min(scopes.find_first_of(" \t\r\n\f\v"), scopes.size());
        renewed.scopes.emplace_back(scopes.substr(0, end));
        scopes.remove_prefix(end);
    }
    renewed.resource = stored.resource;
    renewed.client_id = stored.client_id;
    renewed.client_secret_env = stored.client_secret_env;
    renewed.token_endpoint = stored.token_endpoint;
    // The token is saved before it is returned. A failed save fails the whole refresh, even though
    // the server has already issued a new token.
    CO_TRY(mcp_auth::save_token(path, server, renewed));
    co_return renewed;
}

async::Task<std::expected<std::optional<std::string>, McpError>> TokenRefresher::access_token(fs::path path,
                                                                                              std::string server) {
    CO_TRY_ASSIGN(auto stored, mcp_auth::load_token(path, server));
    if (!stored) co_return std::optional<std::string>{};
    // This fast path takes no lock, so fresh tokens are served without waiting on a running
    // refresh.
    if (!mcp_auth::token_is_expired(*stored, mcp_auth::unix_now()))
        co_return std::optional<std::string>(stored->access_token);
    // The key combines the file and the server, so servers, or the same server in different files,
    // refresh independently.
    auto lock = lock_for(path.string() + '\n' + server);
    // The permit is held until the coroutine returns, covering the reread, the refresh and the
    // save.
    async::SemaphorePermit permit = co_await lock->acquire();
    // Another request may have refreshed the token while this one waited: take what it stored.
    CO_TRY_ASSIGN(auto current, mcp_auth::load_token(path, server));
    if (!current) co_return std::optional<std::string>{};
    if (!mcp_auth::token_is_expired(*current, mcp_auth::unix_now()))
        co_return std::optional<std::string>(current->access_token);
    auto renewed = co_await refresh_token(path, server, std::move(*current));
    if (!renewed)
        co_return std::unexpected(McpError::caused_by(
            "MCP server " + server + " OAuth token is expired; run `nimbrell mcp login " + server + "`",
            std::move(renewed.error())));
    co_return std::optional<std::string>(renewed->access_token);
}

// The lambda captures `this`, so the refresher must outlive the source. Each call starts a new
// access_token task with its own copies of path and server.
AccessTokenSource TokenRefresher::source_for(fs::path path, std::string server) {
    return [this, path = std::move(path), server = std::move(server)]() { return access_token(path, server); };
}

} // namespace nimbrell::mcp
