// The MCP transport for a server that runs as a child process: requests go to its standard input
// as one JSON line each, replies come from its standard output (one JSON line, or a block with a
// Content-Length header). Standard error is not read.
//
// A reader task reads the server's output for the whole life of the process and hands every
// message to the request that waits; a request takes the reply that carries its own id and skips
// the rest (server notifications and requests, and a late reply to a request that already timed
// out), so one request's reply can never answer another. One request runs at a time.
//
// Recovery: a list that loses the connection reconnects once and is sent again; a tool call that
// may have reached the server is never sent again (running a tool twice could repeat its side
// effects): it fails at once and the connection is restored in the background, while later
// operations wait for that, bounded by the time-out. The process runs in a group of its own, and
// closing or dropping the transport kills the whole group (a server started through npx included).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/capabilities/mcp/transport.hpp"

namespace korvane::async {
class Runtime;
class TaskGroup;
} // namespace korvane::async

namespace nimbrell::mcp {

// The largest message read from a server's output, framed either way.
inline constexpr std::size_t kStdioMessageLimit = 10485760;

struct StdioTransportOptions {
    std::string name;
    // The program (a path or a name looked up in PATH) and its arguments, as configured.
    std::string command;
    std::vector<std::string> args;
    // Added to the inherited environment.
    std::map<std::string, std::string> env;
    std::uint64_t timeout_ms = 30000;
    // Where the output reader and background recoveries run; the transport makes its own when none.
    std::shared_ptr<korvane::async::TaskGroup> background;
};

class StdioTransport final : public McpTransport {
public:
    // A transport that starts nothing until initialize.
    [[nodiscard]] static std::shared_ptr<StdioTransport> create(korvane::async::Runtime& runtime,
                                                                StdioTransportOptions options);
    // Ends a background recovery and kills the server's process group.
    ~StdioTransport() override;
    StdioTransport(StdioTransport const&) = delete;
    StdioTransport& operator=(StdioTransport const&) = delete;

    korvane::async::Task<std::expected<InitializeResult, McpError>> initialize() override;
    korvane::async::Task<std::expected<std::vector<McpToolDefinition>, McpError>> list_tools() override;
    korvane::async::Task<std::expected<CallToolResult, McpError>> call_tool(std::string name,
                                                                            korvane::json::Value arguments) override;
    std::string server_name() const override;
    McpConnectionStatus status() const override;

    // Completed handshakes so far.
    [[nodiscard]] std::uint64_t generation() const;
    // The server's process id, or -1 when none runs.
    [[nodiscard]] int pid() const;

    struct Core;

private:
    explicit StdioTransport(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

} // namespace nimbrell::mcp
