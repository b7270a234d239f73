/*
 * Builds MCP client errors and reads their cause chains. Each constructor starts from a default
 * error of kind Other with os_error 0 and sets only what it takes. text and is_connection_error
 * both walk from this error through each cause until a null cause.
 */
#include "engine/capabilities/mcp/mcp_error.hpp"

#include <cerrno>

namespace nimbrell::mcp {

McpError McpError::plain(std::string message) {
    McpError error;
    error.message = std::move(message);
    return error;
}

McpError McpError::of_kind(McpErrorKind kind, std::string message) {
    McpError error;
    error.message = std::move(message);
    error.kind = kind;
    return error;
}

McpError McpError::caused_by(std::string message, McpError cause) {
    McpError error;
    error.message = std::move(message);
    // The cause is held as a shared, immutable node, so copies of an error share one chain.
    error.cause = std::make_shared<McpError const>(std::move(cause));
    return error;
}

McpError McpError::io(int os_error, std::string message) {
    McpError error;
    error.message = std::move(message);
    error.kind = McpErrorKind::Io;
    error.os_error = os_error;
    return error;
}

std::string McpError::text() const {
    std::string out = message;
    // For example, "A" caused by "B", caused by "C", gives "A: B: C".
    for (McpError const* next = cause.get(); next != nullptr; next = next->cause.get()) {
        out += ": ";
        out += next->message;
    }
    return out;
}

bool McpError::is_connection_error() const {
    // A lost connection anywhere in the chain marks the whole error. For example,
    // caused_by("initialize failed", of_kind(ConnectionClosed, ...)) answers true.
    for (McpError const* error = this; error != nullptr; error = error->cause.get()) {
        switch (error->kind) {
            case McpErrorKind::ConnectionClosed:
            case McpErrorKind::DeadlineElapsed:
                return true;
            case McpErrorKind::Io:
                // ENODATA stands for an early end of output (an "unexpected end of file").
                if (error->os_error == ECONNRESET || error->os_error == ECONNABORTED || error->os_error == ENOTCONN ||
                    error->os_error == EPIPE || error->os_error == ETIMEDOUT || error->os_error == ENODATA)
                    return true;
                // An Io error with any other errno, 0 included, does not end the walk; the causes
                // behind it are still checked.
                break;
            case McpErrorKind::Other:
                break;
        }
    }
    return false;
}

} // namespace nimbrell::mcp
