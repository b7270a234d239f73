// The MCP server configuration files: a user-level "mcp.json" and a project's ".mcp.json". Both are
// one JSON object whose "mcpServers" member (also spelt "servers") maps a server name to its entry.
// This module reads the text (comments already removed by the caller) into records; choosing the
// transport, expanding environment references, merging the two files and starting servers belong
// to the MCP registry.
//
// Reading follows the engine's record rules: exact keys, unknown keys skipped, a key given twice
// (counting both spellings of a key as one) is "duplicate field `<key>`", null is absent for the
// optional fields only, each record is also accepted as an array of its fields by position,
// arrays and objects nest at most 127 deep anywhere in the text, and errors end in " at line L
// column C". These files hold bearer tokens, header values and
// environment values, so an error never quotes a string value: it names its kind and place.
#pragma once

#include "base/json/read_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::mcp {

using korvane::json::ReadError;

// The "auth" member of a server entry. Every field is optional.
struct McpAuthEntry {
    // Absent: no OAuth; "oauth" (exactly): OAuth sign-in; anything else the registry rejects.
    std::optional<std::string> type;
    // OAuth settings passed to the sign-in flow.
    std::optional<std::string> provider;
    std::optional<std::string> issuer;
    std::optional<std::string> resource;
    std::optional<std::string> client_id;
    // The environment variable from which the OAuth client secret is read.
    std::optional<std::string> client_secret_env;
    std::vector<std::string> scopes;
    // A header value, sent under the name `header` when both are given (whatever `type` says).
    std::optional<std::string> bearer;
    std::optional<std::string> header;

    // Reads the record from the JSON text of the "auth" member.
    [[nodiscard]] static std::expected<McpAuthEntry, ReadError> from_json_text(std::string_view text);

    bool operator==(McpAuthEntry const&) const = default;
};

// One configured server. With `command` it is a stdio server, else with `url` an HTTP server; the
// registry rejects an entry with neither. `type` is read and not used.
struct McpServerEntry {
    std::optional<std::string> type;
    // Configured but not started.
    bool disabled = false;
    // The program of a stdio server.
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    // The address of an HTTP server.
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<McpAuthEntry> auth;
    // Request time limit in milliseconds (0 accepted); the HTTP transport's default when absent.
    std::optional<std::uint64_t> timeout_ms;
    // The registry records the server as trusted.
    bool trust = false;
    // Tools approved without asking: tool names or full "mcp__<server>__<tool>" aliases (key
    // "autoApprove", also spelt "auto_approve").
    std::vector<std::string> auto_approve;

    bool operator==(McpServerEntry const&) const = default;
};

// The whole file. A server name given twice keeps the entry given last.
struct McpConfigFile {
    // Servers by name, in byte-wise ascending order.
    std::map<std::string, McpServerEntry> mcp_servers;

    // Reads the file's text; the caller reports a failure as "Failed to parse MCP config from
    // <path>: <error>".
    [[nodiscard]] static std::expected<McpConfigFile, ReadError> from_json_text(std::string_view text);
};

} // namespace nimbrell::mcp
