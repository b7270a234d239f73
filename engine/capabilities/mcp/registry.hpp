// The MCP servers of one session: loading their configuration, holding back a project's own servers
// until the user trusts the project, connecting the others in the background, and answering the
// tool layer's questions afterwards (which connection serves a server, which servers and tools need
// no approval, which server tool a model-facing alias stands for, what each server asked to put
// in the system prompt).
//
// The registry handle owns the background work: dropping it cancels the connection attempts still
// running, which then record nothing. Every map has its own lock, held only for one lookup,
// insertion or copy, never across a suspension.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "engine/capabilities/mcp/server_config.hpp"
#include "engine/capabilities/mcp/transport.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell::mcp {

// How a server is reached, as the status messages name it.
enum class McpTransportKind { Stdio, StreamableHttp };

// A status message of the registry to its owner.
struct McpServerEvent {
    enum class Kind { Connected, Failed, ToolsListFailed, Blocked };
    Kind kind = Kind::Failed;
    std::string server;
    // Failed and ToolsListFailed: why.
    std::string error;
    // Connected and Failed: time since the attempt began.
    std::uint64_t elapsed_ms = 0;
    bool from_user_config = false;
    // None for the configuration failure (server "config").
    std::optional<McpTransportKind> transport;
};

// Receives the registry's status messages; called from any task, must not block.
using McpEventSink = std::function<void(McpServerEvent)>;

// Builds the connection object of one server (nothing is started yet).
using McpTransportFactory = std::function<std::shared_ptr<McpTransport>(McpServerConfig const&)>;

// One listed tool and the server that offers it.
struct McpServerTool {
    std::string server;
    McpToolDefinition tool;
};

// What starting the registry needs.
struct McpRegistryOptions {
    McpLoadContext context;
    McpEventSink events;
    // Servers the caller adds after the loaded ones.
    std::vector<McpServerConfig> extra_servers;
    // Environment references in the configuration and client secrets; the process's when unset.
    mcp_config::EnvLookup env;
    // The user's profile folder for "~/" in the configuration.
    std::optional<std::filesystem::path> user_home;
    // Where stdio servers are killed when a time-out or loss gives up on them; the default builds
    // the stdio and HTTP transports.
    McpTransportFactory make_transport;
};

// The outcome of connecting a server on demand.
struct McpCollectOutcome {
    enum class Kind { NotFound, Failed, Connected };
    Kind kind = Kind::NotFound;
    // The server name (NotFound) or the error text (Failed).
    std::string text;
};

class McpRegistry {
public:
    // Loads the configuration, applies the trust gate and starts connecting the allowed servers in
    // the background; returns once loading is done. Never fails: a configuration that cannot be
    // loaded gives a registry without servers and a failed "config" status.
    [[nodiscard]] static std::shared_ptr<McpRegistry> start_servers(korvane::async::Runtime& runtime,
                                                                    McpRegistryOptions options);
    ~McpRegistry();
    McpRegistry(McpRegistry const&) = delete;
    McpRegistry& operator=(McpRegistry const&) = delete;

    // Stops the background work and closes every connection (a stdio server's process group is
    // killed once no call of its own still runs); later lookups find no server and a connection
    // that completes afterwards is closed at once. Idempotent.
    void shutdown();

    // Completes once loading and the first attempt at every allowed server have ended.
    [[nodiscard]] korvane::async::Task<void> wait_ready() const;
    [[nodiscard]] bool is_ready() const;

    // The connection of a connected server, or null.
    [[nodiscard]] std::shared_ptr<McpTransport> client(std::string_view server) const;
    // The request time-out of a connected server.
    [[nodiscard]] std::optional<std::uint64_t> timeout_of(std::string_view server) const;
    // The last connection error of a server that failed.
    [[nodiscard]] std::optional<std::string> error_of(std::string_view server) const;
    // The state of every known server: an explicit status (blocked, failed listing, "config") wins,
    // then connected, then failed with its error, then connecting for a started server.
    [[nodiscard]] std::map<std::string, McpConnectionStatus> snapshot_statuses() const;

    // The tools of one connected server, in the server's order; failures are recorded and sent.
    [[nodiscard]] korvane::async::Task<std::expected<std::vector<McpServerTool>, std::string>>
    list_tools_page(std::string server);
    // Connects one configured server unless it is connected already.
    [[nodiscard]] korvane::async::Task<McpCollectOutcome> collect_server_tools(std::string server);

    // Approval: the server's tools need no approval (its entry sets "trust").
    [[nodiscard]] bool is_trusted_server(std::string_view server) const;
    // Approval: this one tool needs no approval (from an "autoApprove" list).
    [[nodiscard]] bool is_auto_approved(std::string_view alias) const;
    void add_auto_approved(std::string alias);
    // Whether what a server says of itself (its tools' read-only hints) may waive approval: only
    // for the user's own servers and the servers of a project the user trusted.
    [[nodiscard]] bool honours_server_hints(std::string_view server) const;

    // Records what a model-facing alias stands for; fails on a collision with another pair.
    [[nodiscard]] std::expected<void, std::string>
    register_tool_alias(std::string const& alias, std::string const& server, std::string const& tool);
    // The (server, tool) an alias stands for.
    [[nodiscard]] std::optional<std::pair<std::string, std::string>> alias_target(std::string_view alias) const;

    // Stores a server's cleaned instructions, or removes them when none are left.
    void store_server_instructions(std::string const& server, std::optional<std::string> const& instructions);
    // Every connected server's instructions by name.
    [[nodiscard]] std::map<std::string, std::string> instructions() const;

    // "<home>/mcp_auth.toml": where the servers' OAuth tokens live.
    [[nodiscard]] std::filesystem::path token_store_path() const;

    struct State;

private:
    McpRegistry(korvane::async::Runtime& runtime, std::shared_ptr<State> state);

    korvane::async::Runtime& runtime_;
    std::shared_ptr<State> state_;
};

namespace mcp_registry {

// "MCP server '<name>' not found".
[[nodiscard]] std::string server_not_found_error(std::string_view server);

// A server's instructions made safe for the system prompt: line breaks normalised, control
// characters dropped, trimmed, prompt tags defused, at most 4,000 characters; none when empty.
[[nodiscard]] std::optional<std::string> sanitize_server_instructions(std::string_view text);

} // namespace mcp_registry

namespace mcp_tool {

// The model-facing name of a server tool: "mcp__<server>__<tool>" when that is short and plain,
// else a sanitised, cut form with a digest of both names.
[[nodiscard]] std::string tool_alias(std::string_view server, std::string_view tool);

} // namespace mcp_tool

} // namespace nimbrell::mcp
