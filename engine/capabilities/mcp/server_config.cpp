/*
 * Turns the text of the two MCP config files into resolved server records. Comments are stripped,
 * the JSON is parsed into entries, and each entry becomes a stdio or an HTTP transport. Its texts
 * go through environment expansion, and commands, arguments and URLs also go through home
 * expansion. read_file treats an absent file as empty, and parse_text fails on the first bad
 * entry. load_server_configs reads the user file first, so a failure there ends the load, while a
 * failing project file is kept beside the user's servers. merge_by_name lets project entries
 * replace user entries of the same name.
 */
#include "engine/capabilities/mcp/server_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/text/utf8.hpp"
#include "engine/capabilities/jsonc/jsonc.hpp"
#include "engine/capabilities/mcp/config_file.hpp"

namespace nimbrell::mcp::mcp_config {

namespace fs = std::filesystem;

// A reference runs from "${" to the next '}', and the first ":-" in it splits the name from the
// default. For example, "${HOME:-/tmp}/x" with HOME unset gives "/tmp/x". A '$' not followed by
// '{' is copied unchanged.
std::string expand_env(std::string_view text, EnvLookup const& env) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '$' && at + 1 < text.size() && text[at + 1] == '{') {
            std::size_t const close = text.find('}', at + 2);
            std::string_view reference =
                text.substr(at + 2, close == std::string_view::npos ? std::string_view::npos : close - at - 2);
            std::string_view name = reference;
            std::optional<std::string_view> fallback;
            if (std::size_t const split = reference.find(":-"); split != std::string_view::npos) {
                name = reference.substr(0, split);
                fallback = reference.substr(split + 2);
            }
            auto value = env(name);
            // A value that is not valid UTF-8 is handled as if the variable were unset. With no
            // default either, the reference is removed.
            if (value && korvane::text::is_valid_utf8(*value)) {
                out += *value;
            } else if (fallback) {
                out += *fallback;
            }
            // An unclosed "${" takes the rest of the text as its reference, and expansion stops
            // there.
            if (close == std::string_view::npos) break;
            at = close + 1;
            continue;
        }
        out += text[at++];
    }
    return out;
}

// Only an exact "~" or a leading "~/" is expanded. "~user" and a "~" later in the text stay as
// written. For example, "~/bin" with home "/h" gives "/h/bin".
std::string expand_home(std::string_view text, std::optional<fs::path> const& home) {
    if (!home) return std::string(text);
    if (text == "~") return home->string();
    if (text.starts_with("~/")) return (*home / std::string(text.substr(2))).string();
    return std::string(text);
}

namespace {

// "command" is checked before "url", so an entry with both becomes a stdio server. An entry with
// neither fails, and so fails the whole file.
std::expected<McpServerConfig, McpError> resolve(std::string const& name, McpServerEntry const& entry,
                                                 bool from_user_config, EnvLookup const& env,
                                                 std::optional<fs::path> const& home) {
    McpServerConfig config;
    config.name = name;
    if (entry.command) {
        McpStdioConfig stdio;
        stdio.command = expand_home(expand_env(*entry.command, env), home);
        for (auto const& arg : entry.args.value_or(std::vector<std::string>{}))
            stdio.args.push_back(expand_home(expand_env(arg, env), home));
        for (auto const& [key, value] : entry.env.value_or(std::map<std::string, std::string>{}))
            stdio.env[key] = expand_env(value, env);
        config.transport = std::move(stdio);
    } else if (entry.url) {
        McpHttpConfig http;
        std::optional<std::pair<std::string, std::string>> static_header;
        // A static header needs both auth.header and auth.bearer. It is added only when "headers"
        // has no entry with exactly the same key, so explicit headers win. std::map compares keys
        // case-sensitively.
        if (entry.auth && entry.auth->header && entry.auth->bearer)
            static_header.emplace(*entry.auth->header, expand_env(*entry.auth->bearer, env));
        if (entry.auth && entry.auth->type) {
            // Any auth.type other than "oauth" is an error for the entry, and therefore for its
            // file.
            if (*entry.auth->type != "oauth")
                return std::unexpected(
                    McpError::plain("MCP server '" + name + "' has unsupported auth.type '" + *entry.auth->type + "'"));
            McpOAuthConfig oauth;
            for (auto const& scope : entry.auth->scopes) oauth.scopes.push_back(expand_env(scope, env));
            oauth.provider = entry.auth->provider.value_or(name);
            if (entry.auth->issuer) oauth.issuer = expand_env(*entry.auth->issuer, env);
            if (entry.auth->resource) oauth.resource = expand_env(*entry.auth->resource, env);
            if (entry.auth->client_id) oauth.client_id = expand_env(*entry.auth->client_id, env);
            // Only the variable's name is stored. It is copied as written, without expansion.
            oauth.client_secret_env = entry.auth->client_secret_env;
            http.oauth = std::move(oauth);
        }
        for (auto const& [key, value] : entry.headers.value_or(std::map<std::string, std::string>{}))
            http.headers[key] = expand_env(value, env);
        if (static_header && !http.headers.contains(static_header->first))
            http.headers.emplace(static_header->first, static_header->second);
        http.url = expand_home(expand_env(*entry.url, env), home);
        config.transport = std::move(http);
    } else {
        return std::unexpected(
            McpError::plain("MCP server '" + name + "' must have either 'command' (stdio) or 'url' (http)"));
    }
    // The remaining fields are copied from the entry without any expansion.
    config.timeout_ms = entry.timeout_ms;
    config.auto_approve = entry.auto_approve;
    config.disabled = entry.disabled;
    config.trust = entry.trust;
    config.from_user_config = from_user_config;
    return config;
}

} // namespace

std::expected<std::vector<McpServerConfig>, McpError> parse_text(std::string_view text, std::string_view label,
                                                                 bool from_user_config, EnvLookup const& env,
                                                                 std::optional<fs::path> const& home) {
    // Comments are removed first, so the JSON parser receives plain JSON text.
    std::string const stripped = jsonc::strip_comments(text);
    auto file = McpConfigFile::from_json_text(stripped);
    if (!file)
        return std::unexpected(McpError::caused_by("Failed to parse MCP config from " + std::string(label),
                                                   McpError::plain(file.error().text())));
    std::vector<McpServerConfig> servers;
    for (auto const& [name, entry] : file->mcp_servers) {
        auto resolved = resolve(name, entry, from_user_config, env, home);
        // The first failing entry fails the whole file: no partial list is returned.
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        servers.push_back(std::move(*resolved));
    }
    return servers;
}

std::expected<std::vector<McpServerConfig>, McpError>
read_file(fs::path const& path, bool from_user_config, EnvLookup const& env, std::optional<fs::path> const& home) {
    // A file that is not there (or cannot even be looked at) contributes no servers.
    std::error_code ec;
    // A missing file, or an error while checking for it, yields an empty list rather than a
    // failure.
    if (!fs::exists(path, ec) || ec) return std::vector<McpServerConfig>{};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // Both an open failure and a failed read are reported as an io error carrying errno's text.
    if (!in || in.bad()) {
        int const error = errno;
        return std::unexpected(McpError::caused_by("Failed to read MCP config from " + path.string(),
                                                   McpError::io(error, std::strerror(error))));
    }
    return parse_text(text.str(), path.string(), from_user_config, env, home);
}

// Keyed by name in a std::map, so the output is in name order, and a later entry replaces an
// earlier one. For example, user {a, b} and project {b, c} give a (user), b (project), c
// (project).
std::vector<McpServerConfig> merge_by_name(std::vector<McpServerConfig> user, std::vector<McpServerConfig> project) {
    std::map<std::string, McpServerConfig> merged;
    for (auto& server : user) merged.insert_or_assign(server.name, std::move(server));
    for (auto& server : project) merged.insert_or_assign(server.name, std::move(server));
    std::vector<McpServerConfig> out;
    out.reserve(merged.size());
    for (auto& [name, server] : merged) out.push_back(std::move(server));
    return out;
}

std::expected<LoadedServerConfigs, McpError> load_server_configs(McpLoadContext const& context, EnvLookup const& env,
                                                                 std::optional<fs::path> const& home) {
    // The user file is read first. If it fails, the project file is never read.
    auto user = read_file(context.home_dir / "mcp.json", true, env, home);
    if (!user) return std::unexpected(std::move(user.error()));
    LoadedServerConfigs loaded;
    auto project = read_file(context.project_dir / ".mcp.json", false, env, home);
    // A project failure is recorded in project_error, and the result holds only the user's
    // servers.
    if (!project) {
        loaded.project_error = std::move(project.error());
        loaded.servers = merge_by_name(std::move(*user), {});
    } else {
        loaded.servers = merge_by_name(std::move(*user), std::move(*project));
    }
    return loaded;
}

} // namespace nimbrell::mcp::mcp_config
