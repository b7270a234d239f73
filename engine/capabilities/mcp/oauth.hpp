// OAuth tokens of MCP servers at use: loading and storing one server's token in "mcp_auth.toml",
// the expiry rule, and the refresh-token exchange at the token endpoint the token names.
//
// Refreshes of one server's token are serialised: a request that finds the token expired while
// another refresh of it runs waits for that refresh and then takes the token it stored, so a burst
// of requests sends one refresh, never several that would each spend the same refresh token
// (servers that rotate refresh tokens revoke the whole grant when an old one is reused).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/http/environment.hpp"
#include "engine/capabilities/mcp/auth_file.hpp"
#include "engine/capabilities/mcp/mcp_error.hpp"
#include "engine/capabilities/mcp/transport_http.hpp"

namespace korvane::async {
class Runtime;
class Semaphore;
} // namespace korvane::async

namespace nimbrell::mcp {

namespace mcp_auth {

// "<data folder>/mcp_auth.toml".
[[nodiscard]] std::filesystem::path auth_file_path(std::filesystem::path const& data_dir);

// The server's stored token, none, or why the file cannot be used ("Failed to read <path>",
// "Invalid <path>", with the cause).
[[nodiscard]] std::expected<std::optional<McpOAuthToken>, McpError> load_token(std::filesystem::path const& path,
                                                                               std::string_view server);

// Stores the server's token, keeping every other entry; an unreadable or invalid file is never
// overwritten. Written atomically, owner-only.
[[nodiscard]] std::expected<void, McpError> save_token(std::filesystem::path const& path, std::string_view server,
                                                       McpOAuthToken const& token);

// Whole Unix seconds now (0 before 1970).
[[nodiscard]] std::int64_t unix_now();

// The token has an expiry and `now` plus 60 seconds has reached it.
[[nodiscard]] bool token_is_expired(McpOAuthToken const& token, std::int64_t now);

} // namespace mcp_auth

// Refreshes tokens, one refresh of a server's token at a time.
class TokenRefresher {
public:
    // Refresh requests go through a client built from `env`'s settings on `runtime`.
    TokenRefresher(korvane::async::Runtime& runtime, korvane::http::EnvLookup env);
    ~TokenRefresher();
    TokenRefresher(TokenRefresher const&) = delete;
    TokenRefresher& operator=(TokenRefresher const&) = delete;

    // The bearer token to send for the server now: none when the file holds none, the stored one
    // while it is fresh, else a refreshed one, already stored. A failed refresh gives "MCP server
    // <name> OAuth token is expired; run `nimbrell mcp login <name>`" with the cause.
    [[nodiscard]] korvane::async::Task<std::expected<std::optional<std::string>, McpError>>
    access_token(std::filesystem::path path, std::string server);

    // Exchanges the stored refresh token for a new token and stores it.
    [[nodiscard]] korvane::async::Task<std::expected<McpOAuthToken, McpError>>
    refresh_token(std::filesystem::path path, std::string server, McpOAuthToken stored);

    // The access-token source of one server's HTTP transport.
    [[nodiscard]] AccessTokenSource source_for(std::filesystem::path path, std::string server);

private:
    // The lock that serialises refreshes of one server's token in one file.
    std::shared_ptr<korvane::async::Semaphore> lock_for(std::string const& key);

    korvane::async::Runtime& runtime_;
    korvane::http::EnvLookup const env_;
    std::mutex locks_lock_;
    std::map<std::string, std::shared_ptr<korvane::async::Semaphore>> locks_;
};

namespace mcp_auth {

// "application/x-www-form-urlencoded" encoding of one name or value.
[[nodiscard]] std::string form_encode(std::string_view text);

} // namespace mcp_auth

} // namespace nimbrell::mcp
