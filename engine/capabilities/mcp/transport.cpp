/*
 * Builds the JSON-RPC texts the MCP client sends and turns replies into typed records. Requests
 * and notifications share one compact serializer that replaces invalid UTF-8 instead of throwing.
 * take_result pulls the result out of a reply, and each read_* function parses that result for its
 * method, wrapping a parse failure with the method's name.
 */
#include "engine/capabilities/mcp/transport.hpp"

namespace nimbrell::mcp {

using korvane::json::Value;

// Maps each status kind to its display word; the trailing return covers a value outside the enum.
std::string_view McpConnectionStatus::name() const {
    switch (kind) {
        case Kind::Connecting:
            return "connecting";
        case Kind::Connected:
            return "connected";
        case Kind::Blocked:
            return "blocked";
        case Kind::Failed:
            return "failed";
        case Kind::Disconnected:
            return "disconnected";
    }
    return "disconnected";
}

namespace mcp_types {

Value initialize_params() {
    Value params = Value::object();
    params["protocolVersion"] = kProtocolVersion;
    params["capabilities"] = Value::object();
    Value info = Value::object();
    info["name"] = kClientName;
    info["version"] = kClientVersion;
    params["clientInfo"] = std::move(info);
    return params;
}

} // namespace mcp_types

namespace jsonrpc {

namespace {

std::string transport_compact(Value const& value) {
    // An indent of -1 gives single-line output, and the replace handler substitutes invalid UTF-8
    // in strings instead of throwing, so any argument text can be sent.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

} // namespace

std::string request_text(std::uint64_t id, std::string_view method, std::optional<Value> const& params) {
    Value message = Value::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    // The params key is left out entirely when absent, as it is for tools/list.
    if (params) message["params"] = *params;
    return transport_compact(message);
}

std::string notification_text(std::string_view method) {
    Value message = Value::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    return transport_compact(message);
}

Value call_params(std::string const& name, Value arguments) {
    Value params = Value::object();
    params["arguments"] = std::move(arguments);
    params["name"] = name;
    return params;
}

std::expected<Value, McpError> take_result(JsonRpcResponse reply) {
    // A null result counts as missing, so a reply with "result": null fails the same way as one
    // with no result at all.
    if (!reply.result || reply.result->is_null())
        return std::unexpected(McpError::plain("MCP response missing result"));
    return std::move(*reply.result);
}

namespace {

McpError parse_failure(std::string_view method, korvane::json::ReadError const& error) {
    // The outer text names the method; the reader's own error text becomes the cause.
    return McpError::caused_by("Failed to parse " + std::string(method) + " result", McpError::plain(error.text()));
}

} // namespace

std::expected<InitializeResult, McpError> read_initialize(Value const& result) {
    auto read = InitializeResult::from_json_value(result);
    if (!read) return std::unexpected(parse_failure("initialize", read.error()));
    return std::move(*read);
}

std::expected<std::vector<McpToolDefinition>, McpError> read_tools(Value const& result) {
    auto read = ListToolsResult::from_json_value(result);
    if (!read) return std::unexpected(parse_failure("tools/list", read.error()));
    return std::move(read->tools);
}

std::expected<CallToolResult, McpError> read_call(Value const& result) {
    auto read = CallToolResult::from_json_value(result);
    if (!read) return std::unexpected(parse_failure("tools/call", read.error()));
    return std::move(*read);
}

} // namespace jsonrpc

} // namespace nimbrell::mcp
