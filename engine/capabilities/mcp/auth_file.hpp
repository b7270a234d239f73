// Stored MCP OAuth tokens: the file "mcp_auth.toml", one TOML table "servers" whose sub-tables,
// named by server, hold one token each; and the reply of an OAuth token endpoint from which a
// refreshed token is made. When the file is read and written, and the sign-in and refresh flows,
// belong to the MCP client.
//
// The token writer is our own: the TOML library sorts keys, while the file lists a token's keys in
// a fixed order (the order of `McpOAuthToken`'s fields), leaving out the absent optional ones. The
// file holds the user's access and refresh tokens, so it is written atomically with access for the
// current user alone, and no error of this module quotes a string value: a token in the wrong
// place is named by its kind and position, never by its text.
#pragma once

#include "base/io/io_error.hpp"
#include "base/json/read_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The TOML library's node type, declared here so that its heavy header stays in the .cpp files
// that parse TOML (the library's own namespace for its major version 3).
namespace toml {
inline namespace v3 {
class node;
}
} // namespace toml

namespace nimbrell::mcp {

using korvane::json::ReadError;

// The token type of a stored token that names none.
[[nodiscard]] std::string_view default_token_type();

// One stored token (a table under "servers"), fields in the order the file lists them.
struct McpOAuthToken {
    // Empty when the table has none.
    std::string provider;
    std::optional<std::string> issuer;
    std::string token_type = std::string(default_token_type());
    std::string access_token;
    std::optional<std::string> refresh_token;
    // Expiry in whole seconds since 1970-01-01 00:00 UTC.
    std::optional<std::uint64_t> expires_at;
    std::vector<std::string> scopes;
    std::optional<std::string> resource;
    std::optional<std::string> client_id;
    // The environment variable from which the client secret is read at refresh.
    std::optional<std::string> client_secret_env;
    std::optional<std::string> token_endpoint;

    // Reads a token from a TOML table, or from an array holding the values by position (trailing
    // ones may be left out). Only "access_token" is required; unknown keys are ignored.
    [[nodiscard]] static std::expected<McpOAuthToken, ReadError> from_toml_value(toml::node const& value);

    bool operator==(McpOAuthToken const&) const = default;
};

// The whole token file.
struct McpAuthFile {
    // Tokens by server name, in byte-wise ascending order.
    std::map<std::string, McpOAuthToken> servers;

    // Reads the file's text. Other top-level keys are ignored; malformed TOML fails with the
    // parser's message and its position.
    [[nodiscard]] static std::expected<McpAuthFile, ReadError> from_toml_text(std::string_view text);

    // The file's text: "[servers]" and one "[servers.<name>]" table per token.
    [[nodiscard]] std::string to_toml_text() const;

    bool operator==(McpAuthFile const&) const = default;
};

// Appends one token's key lines to a TOML document in the file's order: "provider", "token_type",
// "access_token" and "scopes" always, the other keys only when present. An expiry past the largest
// TOML integer is written as that integer, so that the file always reads back.
void serialize_oauth_token_fields(std::string& out, McpOAuthToken const& token);

// Why the token file could not be used.
struct AuthFileError {
    // The read error, or "Invalid <path>" for a file that does not parse.
    std::string message;
    // The parse error for "Invalid <path>"; empty otherwise.
    std::string cause;

    // "<message>: <cause>", or the message alone.
    [[nodiscard]] std::string text() const;
};

// Reads the token file at `path`; a missing file gives no tokens.
[[nodiscard]] std::expected<McpAuthFile, AuthFileError> load_auth_file(std::filesystem::path const& path);

// Replaces the token file at `path` atomically, readable and writable by its owner only.
[[nodiscard]] std::expected<void, korvane::io::IoError> save_auth_file(std::filesystem::path const& path,
                                                                       McpAuthFile const& file);

// The reply of an OAuth token endpoint.
struct TokenResponse {
    std::string access_token;
    // A new refresh token, when the endpoint sends one.
    std::optional<std::string> refresh_token;
    // The token type, as sent.
    std::optional<std::string> token_type;
    // The access token's lifetime in seconds; a negative value is kept as sent.
    std::optional<std::int64_t> expires_in;
    // The granted scopes, as sent; empty when the key is missing (null is refused).
    std::string scope;

    bool operator==(TokenResponse const&) const = default;
};

namespace json_forms {

// A token endpoint's body text to its record; errors carry their position.
[[nodiscard]] std::expected<TokenResponse, ReadError> read_token_response(std::string_view text);

} // namespace json_forms

} // namespace nimbrell::mcp
