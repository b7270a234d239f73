// One connection of the MCP client to one server, whatever carries it (a child process's pipes or
// streamable HTTP), and what both carriers share: the JSON-RPC messages the client writes, the
// rule that turns a reply into a result, and the connection status a transport reports.
//
// The client uses exactly four methods: "initialize", "notifications/initialized", "tools/list" and
// "tools/call". It declares no capabilities and answers no server requests. Messages are compact
// JSON with their keys in ascending byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/mcp/mcp_error.hpp"
#include "engine/capabilities/mcp/protocol.hpp"

namespace nimbrell::mcp {

// The protocol revision the client asks for.
inline constexpr char const* kProtocolVersion = "2025-11-25";
// The name and version the client announces.
inline constexpr char const* kClientName = "nimbrell";
inline constexpr char const* kClientVersion = "5.2.3";

// The state of one server connection.
struct McpConnectionStatus {
    enum class Kind {
        // A start (launch or connection, and handshake) is under way.
        Connecting,
        // The handshake has completed.
        Connected,
        // Held back by the registry (no transport sets it).
        Blocked,
        // Failed; `text` says why.
        Failed,
        // Never started, or the state cannot be read at this moment.
        Disconnected,
    };
    Kind kind = Kind::Disconnected;
    std::string text;

    [[nodiscard]] static McpConnectionStatus connecting() { return {Kind::Connecting, {}}; }
    [[nodiscard]] static McpConnectionStatus connected() { return {Kind::Connected, {}}; }
    [[nodiscard]] static McpConnectionStatus blocked() { return {Kind::Blocked, {}}; }
    [[nodiscard]] static McpConnectionStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    [[nodiscard]] static McpConnectionStatus disconnected() { return {Kind::Disconnected, {}}; }

    // "connecting", "connected", "blocked", "failed" or "disconnected", as the application shows it.
    [[nodiscard]] std::string_view name() const;

    bool operator==(McpConnectionStatus const&) const = default;
};

// One connection to one server. Shared by the registry and every running call; every operation
// may be called from several tasks at once.
class McpTransport {
public:
    virtual ~McpTransport() = default;

    // Starts the connection, sends "initialize", reads its reply, then sends
    // "notifications/initialized".
    [[nodiscard]] virtual korvane::async::Task<std::expected<InitializeResult, McpError>> initialize() = 0;
    // The server's tools (the first page of "tools/list").
    [[nodiscard]] virtual korvane::async::Task<std::expected<std::vector<McpToolDefinition>, McpError>>
    list_tools() = 0;
    // Calls one tool; what "isError" means for the model is the caller's decision.
    [[nodiscard]] virtual korvane::async::Task<std::expected<CallToolResult, McpError>>
    call_tool(std::string name, korvane::json::Value arguments) = 0;
    // The configured server name.
    [[nodiscard]] virtual std::string server_name() const = 0;
    // The current status; never waits.
    [[nodiscard]] virtual McpConnectionStatus status() const = 0;
};

namespace mcp_types {

// The parameters of "initialize": no capabilities, the client's name and version, the revision.
[[nodiscard]] korvane::json::Value initialize_params();

} // namespace mcp_types

namespace jsonrpc {

// The compact text of a request (params only when given).
[[nodiscard]] std::string request_text(std::uint64_t id, std::string_view method,
                                       std::optional<korvane::json::Value> const& params);
// The compact text of a notification.
[[nodiscard]] std::string notification_text(std::string_view method);
// The params of "tools/call".
[[nodiscard]] korvane::json::Value call_params(std::string const& name, korvane::json::Value arguments);

// A reply without an error: its result, or "MCP response missing result".
[[nodiscard]] std::expected<korvane::json::Value, McpError> take_result(JsonRpcResponse reply);

// Reads a result as the record of its method ("Failed to parse <method> result" with the cause).
[[nodiscard]] std::expected<InitializeResult, McpError> read_initialize(korvane::json::Value const& result);
[[nodiscard]] std::expected<std::vector<McpToolDefinition>, McpError> read_tools(korvane::json::Value const& result);
[[nodiscard]] std::expected<CallToolResult, McpError> read_call(korvane::json::Value const& result);

} // namespace jsonrpc

} // namespace nimbrell::mcp
