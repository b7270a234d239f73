// Which MCP servers exist: the user's "mcp.json" in the engine data folder and the project's
// ".mcp.json", each entry checked, its texts expanded (environment references, a leading "~/"),
// and the two files merged by server name into the resolved records the registry works on.
//
// The two files are read independently: a project file that cannot be read or parsed costs only
// the project's servers (the failure is reported beside the list), never the user's own. The loader
// only reads; it never writes either file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capabilities/mcp/mcp_error.hpp"

namespace nimbrell::mcp {

// OAuth settings of an HTTP server.
struct McpOAuthConfig {
    std::vector<std::string> scopes;
    // The "provider" text, or the server name.
    std::string provider;
    std::optional<std::string> issuer;
    std::optional<std::string> resource;
    std::optional<std::string> client_id;
    // The variable that holds the client secret (never the secret).
    std::optional<std::string> client_secret_env;

    bool operator==(McpOAuthConfig const&) const = default;
};

// How a server is reached.
struct McpStdioConfig {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;

    bool operator==(McpStdioConfig const&) const = default;
};
struct McpHttpConfig {
    std::string url;
    std::map<std::string, std::string> headers;
    std::optional<McpOAuthConfig> oauth;

    bool operator==(McpHttpConfig const&) const = default;
};
using McpTransportConfig = std::variant<McpStdioConfig, McpHttpConfig>;

// One resolved server.
struct McpServerConfig {
    std::string name;
    McpTransportConfig transport;
    std::optional<std::uint64_t> timeout_ms;
    std::vector<std::string> auto_approve;
    bool disabled = false;
    bool trust = false;
    // From the user's own "mcp.json" (not from a project's ".mcp.json").
    bool from_user_config = false;

    bool operator==(McpServerConfig const&) const = default;
};

// Where the files are.
struct McpLoadContext {
    std::filesystem::path project_dir;
    // The engine data folder ("mcp.json", "mcp_auth.toml", "mcp_trust.json").
    std::filesystem::path home_dir;
};

// The merged servers, and why the project's file contributed none, when it could not be used.
struct LoadedServerConfigs {
    std::vector<McpServerConfig> servers;
    std::optional<McpError> project_error;
};

namespace mcp_config {

// Looks up an environment variable: its bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// ${NAME} and ${NAME:-default} references replaced by the variable (when set and valid UTF-8), the
// default, or nothing. No escapes, no nesting.
[[nodiscard]] std::string expand_env(std::string_view text, EnvLookup const& env);
// "~" and a leading "~/" resolved below `home` (unchanged when there is none).
[[nodiscard]] std::string expand_home(std::string_view text, std::optional<std::filesystem::path> const& home);

// Parses and resolves one file's text; `label` is the path shown in errors.
[[nodiscard]] std::expected<std::vector<McpServerConfig>, McpError>
parse_text(std::string_view text, std::string_view label, bool from_user_config, EnvLookup const& env,
           std::optional<std::filesystem::path> const& home);
// One file's servers; a missing file has none.
[[nodiscard]] std::expected<std::vector<McpServerConfig>, McpError>
read_file(std::filesystem::path const& path, bool from_user_config, EnvLookup const& env,
          std::optional<std::filesystem::path> const& home);
// The user's entries, then the project's replacing those of the same name, in name order.
[[nodiscard]] std::vector<McpServerConfig> merge_by_name(std::vector<McpServerConfig> user,
                                                         std::vector<McpServerConfig> project);
// Both files merged. Fails only when the user's file cannot be used; a failing project file is
// reported in `project_error` and the user's servers stay.
[[nodiscard]] std::expected<LoadedServerConfigs, McpError>
load_server_configs(McpLoadContext const& context, EnvLookup const& env,
                    std::optional<std::filesystem::path> const& home);

} // namespace mcp_config

} // namespace nimbrell::mcp
