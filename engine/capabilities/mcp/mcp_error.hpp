// The error of the MCP client: a message and the chain of causes behind it. A text that embeds an
// error prints the whole chain (the message, then each cause after ": "), so the user sees why a
// server failed down to the operating system's reason.
//
// The kind lets the stdio transport tell a lost connection (which a reconnect may cure) from a
// failure that another attempt would only repeat.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace nimbrell::mcp {

// What kind of failure an error is, as far as recovery cares.
enum class McpErrorKind {
    // Anything else: replies, parse failures, time-outs of a request. Not cured by reconnecting.
    Other,
    // The server's pipes are gone or were closed ("MCP stdin closed", "MCP server closed stdout", ...).
    ConnectionClosed,
    // An I/O failure of a pipe; `os_error` holds the errno.
    Io,
    // A wait of the runtime ran out its deadline (not a request time-out, which is Other).
    DeadlineElapsed,
};

// One failure with its cause chain.
struct McpError {
    std::string message;
    McpErrorKind kind = McpErrorKind::Other;
    // The errno of an Io error, 0 otherwise.
    int os_error = 0;
    // The failure behind this one, or null.
    std::shared_ptr<McpError const> cause;

    // A plain error.
    [[nodiscard]] static McpError plain(std::string message);
    // An error of this kind.
    [[nodiscard]] static McpError of_kind(McpErrorKind kind, std::string message);
    // An error carrying `cause` behind it.
    [[nodiscard]] static McpError caused_by(std::string message, McpError cause);
    // An I/O error from an errno value.
    [[nodiscard]] static McpError io(int os_error, std::string message);

    // The message followed by each cause after ": ".
    [[nodiscard]] std::string text() const;

    // Whether this error or any of its causes marks a lost connection: closed pipes, a deadline of
    // the runtime, or an I/O error of a broken or reset connection or an early end of output.
    [[nodiscard]] bool is_connection_error() const;
};

} // namespace nimbrell::mcp
