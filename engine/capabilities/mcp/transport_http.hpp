// The MCP transport for a server reached over streamable HTTP: every JSON-RPC message is one POST
// to the server's URL, and the reply comes back as a plain JSON body or as an event stream in which
// the reply is the event carrying the request's id (notifications the server interleaves are
// skipped). The transport keeps the session id and protocol version the server hands out and sends
// them back, adds the OAuth bearer token when the server uses OAuth, and closes the server-side
// session with a DELETE when it is released.
//
// Request and response only: no standing event stream, no answers to server requests, no retries.
// Any number of requests may run at once; each takes its own id.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/http/client.hpp"
#include "engine/capabilities/mcp/transport.hpp"

namespace korvane::async {
class Runtime;
class TaskGroup;
} // namespace korvane::async

namespace nimbrell::mcp {

// The request time-out of a server whose configuration names none.
inline constexpr std::uint64_t kDefaultTimeoutMs = 30000;
// The largest response body read, declared or received.
inline constexpr std::size_t kHttpBodyLimit = 10485760;

// Yields the bearer token for the next request: none, a token, or why none can be had.
using AccessTokenSource = std::function<korvane::async::Task<std::expected<std::optional<std::string>, McpError>>()>;

// How an HTTP server is reached.
struct HttpTransportOptions {
    std::string name;
    std::string url;
    // Configured headers by name; a static authorization header is among them.
    std::map<std::string, std::string> headers;
    // The server signs in with OAuth: a 401 or 403 then asks for a sign-in.
    bool oauth = false;
    // The OAuth token for each request; unset means none.
    AccessTokenSource access_token;
    std::optional<std::uint64_t> timeout_ms;
    // Where the closing DELETE runs; without one the session is not closed.
    std::shared_ptr<korvane::async::TaskGroup> background;
};

class HttpTransport final : public McpTransport {
public:
    // A transport on a client built from the environment's settings with the request time-out;
    // nothing is sent until initialize.
    [[nodiscard]] static std::shared_ptr<HttpTransport> create(korvane::async::Runtime& runtime,
                                                               HttpTransportOptions options);
    ~HttpTransport() override;

    korvane::async::Task<std::expected<InitializeResult, McpError>> initialize() override;
    korvane::async::Task<std::expected<std::vector<McpToolDefinition>, McpError>> list_tools() override;
    korvane::async::Task<std::expected<CallToolResult, McpError>> call_tool(std::string name,
                                                                            korvane::json::Value arguments) override;
    std::string server_name() const override { return options_.name; }
    McpConnectionStatus status() const override;

    // The session id held now (for tests and diagnostics).
    [[nodiscard]] std::optional<std::string> session_id() const;

private:
    HttpTransport(korvane::async::Runtime& runtime, HttpTransportOptions options, korvane::http::Client client);

    // One exchange: the reply's result, or why there is none.
    korvane::async::Task<std::expected<korvane::json::Value, McpError>>
    request(std::string method, std::optional<korvane::json::Value> params);
    // The request headers after Accept: configured ones, authorization, session and version.
    korvane::async::Task<std::expected<korvane::http::Headers, McpError>> build_headers();
    // Reads the body within the deadline and the size limit, as UTF-8 (invalid bytes replaced).
    korvane::async::Task<std::expected<std::string, McpError>>
    read_body_limited(korvane::http::ResponseStream& stream, korvane::async::Clock::time_point deadline);
    void set_status(McpConnectionStatus status);
    void note_session(korvane::http::Headers const& headers);
    [[nodiscard]] bool has_configured(std::string_view header) const;

    korvane::async::Runtime& runtime_;
    HttpTransportOptions const options_;
    std::uint64_t const timeout_ms_;
    korvane::http::Client client_;
    std::atomic<std::uint64_t> next_request_id_{1};
    // Each held only to copy or replace its value.
    mutable std::mutex status_lock_;
    McpConnectionStatus status_;
    mutable std::mutex session_lock_;
    std::optional<std::string> session_id_;
    std::optional<std::string> protocol_version_;
};

namespace transport_http {

// Finds the reply to `id` in an event-stream body; the first matching event wins.
[[nodiscard]] std::expected<JsonRpcResponse, McpError> find_sse_response(std::string_view body, std::uint64_t id);

// "HTTP request to MCP server <name> timed out after <ms>ms".
[[nodiscard]] McpError request_timeout_error(std::string_view name, std::uint64_t ms);

} // namespace transport_http

} // namespace nimbrell::mcp
