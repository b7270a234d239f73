// The records of the MCP client's JSON-RPC 2.0 conversation with a server: the response envelope
// and its error, and the results of "initialize", "tools/list" and "tools/call". Only replies are
// read here; the client writes its own requests.
//
// A transport reads a response from the text it received (one line of a child process's output,
// one HTTP body) with `JsonRpcResponse::from_json_text`, whose errors end in " at line L column C",
// or from a JSON value it already parsed (an event of a server-sent event stream) with
// `JsonRpcResponse::from_json_value`. The client then reads the `result` value of the matching
// response with the reader of its step; value readers report the message alone. Keys are exact;
// keys a record does not list (a tool list's next-page cursor, structured tool output, titles,
// capabilities other than tools...) are skipped and not kept. Arrays and objects nest at most 127
// deep anywhere in a text, skipped values included ("recursion limit exceeded").
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrell::mcp {

using korvane::json::ReadError;
using korvane::json::Value;

// The error object of a failed request; a server's "data" member is not read.
struct JsonRpcError {
    std::int32_t code = 0;
    std::string message;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<JsonRpcError, ReadError> from_json_value(Value const& value);
    // Reads the record from JSON text; errors carry their position.
    [[nodiscard]] static std::expected<JsonRpcError, ReadError> from_json_text(std::string_view text);

    bool operator==(JsonRpcError const&) const = default;
};

// One JSON-RPC reply. Both, one or neither of `result` and `error` may be present: what that
// means is the client's decision. A server request (with "method") reads as a reply holding
// neither; a notification has no "id" and does not read.
struct JsonRpcResponse {
    // The protocol version text, not compared with "2.0".
    std::string jsonrpc;
    // The id of the request answered.
    std::uint64_t id = 0;
    // The method's result, kept as a value for the step that reads it; null counts as absent.
    std::optional<Value> result;
    std::optional<JsonRpcError> error;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<JsonRpcResponse, ReadError> from_json_value(Value const& value);
    // Reads the record from the text of one message; errors carry their position.
    [[nodiscard]] static std::expected<JsonRpcResponse, ReadError> from_json_text(std::string_view text);
};

// The server offers tools. Its members (the list-changed flag) are not read; only its presence
// matters, so it accepts any object and, in the array form, only an empty array.
struct ToolsCapability {
    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<ToolsCapability, ReadError> from_json_value(Value const& value);

    bool operator==(ToolsCapability const&) const = default;
};

// What the server offers; of its capabilities only `tools` is read.
struct ServerCapabilities {
    std::optional<ToolsCapability> tools;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<ServerCapabilities, ReadError> from_json_value(Value const& value);
};

// The server's name and version.
struct ServerInfo {
    std::string name;
    std::string version;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<ServerInfo, ReadError> from_json_value(Value const& value);
};

// The result of "initialize".
struct InitializeResult {
    // The protocol version the server chose.
    std::string protocol_version;
    ServerCapabilities capabilities;
    ServerInfo server_info;
    // The server's guidance text for the model.
    std::optional<std::string> instructions;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<InitializeResult, ReadError> from_json_value(Value const& value);
};

// The hints of a tool's annotations that the engine uses; unknown means the server said nothing.
struct McpToolAnnotations {
    std::optional<bool> read_only_hint;
    std::optional<bool> destructive_hint;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<McpToolAnnotations, ReadError> from_json_value(Value const& value);
};

// One tool as the server describes it.
struct McpToolDefinition {
    // The name as the server knows it.
    std::string name;
    // Empty when the server gives none.
    std::string description;
    // The JSON Schema of the arguments; null when the server gives none.
    Value input_schema;
    std::optional<McpToolAnnotations> annotations;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<McpToolDefinition, ReadError> from_json_value(Value const& value);
};

// The result of "tools/list": one page of tools (further pages are not followed by this record).
struct ListToolsResult {
    std::vector<McpToolDefinition> tools;

    // Reads the record from a parsed value.
    [[nodiscard]] static std::expected<ListToolsResult, ReadError> from_json_value(Value const& value);
};

// The contents of an embedded resource: a text or base64 binary data (a server may send both).
struct ResourceContent {
    // Empty when the server gives none.
    std::string uri;
    std::optional<std::string> text;
    std::optional<std::string> blob;
    std::optional<std::string> mime_type;
};

// One content block of a tool's result, told apart by its "type" member.
struct ContentBlock {
    // "text": a text.
    struct Text {
        std::string text;
    };
    // "image": base64 picture data and its MIME type.
    struct Image {
        std::string data;
        std::string mime_type;
    };
    // "resource": an embedded resource.
    struct Resource {
        ResourceContent resource;
    };

    std::variant<Text, Image, Resource> block;

    // Reads a block from an object with a "type" member or from an array whose first element is
    // the type; any other block type ("audio", "resource_link"...) fails.
    [[nodiscard]] static std::expected<ContentBlock, ReadError> from_json_value(Value const& value);
};

// The result of "tools/call".
struct CallToolResult {
    std::vector<ContentBlock> content;
    // The result reports a failure of the tool (key "isError").
    bool is_error = false;

    // Reads the result; one block that fails to read fails the whole result.
    [[nodiscard]] static std::expected<CallToolResult, ReadError> from_json_value(Value const& value);
};

// The readers under the names the token, trust and JSON-RPC forms share.
namespace json_forms {

// One reply text to a response.
[[nodiscard]] std::expected<JsonRpcResponse, ReadError> read_jsonrpc_response_b(std::string_view text);
// The text of a reply's error member to its record.
[[nodiscard]] std::expected<JsonRpcError, ReadError> read_jsonrpc_error_b(std::string_view text);
// The same record by the same rules, for callers outside the MCP client.
[[nodiscard]] std::expected<JsonRpcError, ReadError> read_jsonrpc_error(std::string_view text);

} // namespace json_forms

} // namespace nimbrell::mcp
