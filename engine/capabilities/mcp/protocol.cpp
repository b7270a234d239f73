/*
 * Describes the MCP JSON-RPC message types to a generic JSON reader. Each json_record maps JSON
 * member names to struct members, and every from_json_value or from_json_text forwards to that
 * reader. ContentBlock is the exception: a custom kind reads its "type" tag and dispatches to one
 * of three variant records, in either object or array form. The json_forms functions give text
 * entry points.
 */
#include "engine/capabilities/mcp/protocol.hpp"

#include "base/json/depth_limit.hpp"
#include "base/json/messages.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"

#include <utility>

namespace nimbrell::mcp {

namespace json = korvane::json;

// Descriptions, found by the reader through argument-dependent lookup. Field order is the order of
// the array form and of the missing-field check.

json::Record<JsonRpcError> const& json_record(std::type_identity<JsonRpcError>) {
    // Each record is a function-local static, built once on first use and returned by reference.
    // Every reader shares that one instance.
    static json::Record<JsonRpcError> const record{"JsonRpcError",
                                                   {
                                                       json::field("code", &JsonRpcError::code),
                                                       json::field("message", &JsonRpcError::message),
                                                   }};
    return record;
}

json::Record<JsonRpcResponse> const& json_record(std::type_identity<JsonRpcResponse>) {
    static json::Record<JsonRpcResponse> const record{"JsonRpcResponse",
                                                      {
                                                          json::field("jsonrpc", &JsonRpcResponse::jsonrpc),
                                                          json::field("id", &JsonRpcResponse::id),
                                                          json::field("result", &JsonRpcResponse::result),
                                                          json::field("error", &JsonRpcResponse::error),
                                                      }};
    return record;
}

json::Record<ToolsCapability> const& json_record(std::type_identity<ToolsCapability>) {
    // With no fields, any object reads as this type and all of its members are skipped.
    static json::Record<ToolsCapability> const record{"ToolsCapability", {}};
    return record;
}

json::Record<ServerCapabilities> const& json_record(std::type_identity<ServerCapabilities>) {
    static json::Record<ServerCapabilities> const record{"ServerCapabilities",
                                                         {
                                                             json::field("tools", &ServerCapabilities::tools),
                                                         }};
    return record;
}

json::Record<ServerInfo> const& json_record(std::type_identity<ServerInfo>) {
    static json::Record<ServerInfo> const record{"ServerInfo",
                                                 {
                                                     json::field("name", &ServerInfo::name),
                                                     json::field("version", &ServerInfo::version),
                                                 }};
    return record;
}

json::Record<InitializeResult> const& json_record(std::type_identity<InitializeResult>) {
    static json::Record<InitializeResult> const record{
        "InitializeResult",
        {
            json::field("protocolVersion", &InitializeResult::protocol_version),
            json::field("capabilities", &InitializeResult::capabilities),
            json::field("serverInfo", &InitializeResult::server_info),
            json::field("instructions", &InitializeResult::instructions),
        }};
    return record;
}

json::Record<McpToolAnnotations> const& json_record(std::type_identity<McpToolAnnotations>) {
    static json::Record<McpToolAnnotations> const record{
        "McpToolAnnotations",
        {
            json::field("readOnlyHint", &McpToolAnnotations::read_only_hint),
            json::field("destructiveHint", &McpToolAnnotations::destructive_hint),
        }};
    return record;
}

json::Record<McpToolDefinition> const& json_record(std::type_identity<McpToolDefinition>) {
    static json::Record<McpToolDefinition> const record{
        "McpToolDefinition",
        {
            json::field("name", &McpToolDefinition::name),
            json::field("description", &McpToolDefinition::description).or_default(),
            json::field("inputSchema", &McpToolDefinition::input_schema).or_default(),
            json::field("annotations", &McpToolDefinition::annotations),
        }};
    return record;
}

json::Record<ListToolsResult> const& json_record(std::type_identity<ListToolsResult>) {
    static json::Record<ListToolsResult> const record{"ListToolsResult",
                                                      {
                                                          json::field("tools", &ListToolsResult::tools),
                                                      }};
    return record;
}

json::Record<ResourceContent> const& json_record(std::type_identity<ResourceContent>) {
    static json::Record<ResourceContent> const record{"ResourceContent",
                                                      {
                                                          json::field("uri", &ResourceContent::uri).or_default(),
                                                          json::field("text", &ResourceContent::text),
                                                          json::field("blob", &ResourceContent::blob),
                                                          json::field("mimeType", &ResourceContent::mime_type),
                                                      }};
    return record;
}

json::Record<ContentBlock::Text> const& json_record(std::type_identity<ContentBlock::Text>) {
    // variant() marks this as one alternative of a tagged type, read from the members that follow
    // its tag.
    static auto const record = json::Record<ContentBlock::Text>::variant(
        "ContentBlock::Text", {json::field("text", &ContentBlock::Text::text)});
    return record;
}

json::Record<ContentBlock::Image> const& json_record(std::type_identity<ContentBlock::Image>) {
    static auto const record = json::Record<ContentBlock::Image>::variant(
        "ContentBlock::Image", {
                                   json::field("data", &ContentBlock::Image::data),
                                   json::field("mimeType", &ContentBlock::Image::mime_type),
                               });
    return record;
}

json::Record<ContentBlock::Resource> const& json_record(std::type_identity<ContentBlock::Resource>) {
    static auto const record = json::Record<ContentBlock::Resource>::variant(
        "ContentBlock::Resource", {json::field("resource", &ContentBlock::Resource::resource)});
    return record;
}

namespace {

// Reads the members that follow the tag as the chosen variant's record.
template <class Variant>
std::expected<ContentBlock, std::string> read_variant(Value const& members) {
    // Errors are reduced to their message, since the custom kind reports a plain string.
    auto read = json::read_value<Variant>(members);
    if (!read) return std::unexpected(std::move(read.error().message));
    return ContentBlock{std::move(*read)};
}

// The tag must be a string naming a variant exactly; an unknown name gives an error listing the
// three accepted ones.
std::expected<ContentBlock, std::string> read_tagged(Value const& tag, Value const& members) {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(json::found_value(tag), "variant identifier"));
    auto const& name = tag.get_ref<std::string const&>();
    if (name == "text") return read_variant<ContentBlock::Text>(members);
    if (name == "image") return read_variant<ContentBlock::Image>(members);
    if (name == "resource") return read_variant<ContentBlock::Resource>(members);
    return std::unexpected(json::unknown_variant(name, {"text", "image", "resource"}));
}

// In object form the tag is a member: {"type":"text","text":"hi"}. In array form it is the first
// element and the rest follow in field order: ["image", data, "image/png"] reads as Image with
// data and mime_type. An empty array lacks a tag.
std::expected<ContentBlock, std::string> read_content_block(Value const& value) {
    if (value.is_object()) {
        auto const tag = value.find("type");
        if (tag == value.end()) return std::unexpected(json::missing_field("type"));
        // No variant has a "type" field, so reading the whole object skips the tag like any other
        // unknown member: the same as reading the members without it, and no copy of image data.
        return read_tagged(*tag, value);
    }
    if (value.is_array()) {
        if (value.empty()) return std::unexpected(json::missing_field("type"));
        Value rest = Value::array();
        // Unlike the object form, this copies every remaining element, image data included, into a
        // new array.
        for (std::size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
        return read_tagged(value[0], rest);
    }
    return std::unexpected(json::invalid_type(json::found_value(value), "internally tagged enum ContentBlock"));
}

json::KindOf<ContentBlock> const& content_block_kind() {
    // Built once and shared by CallToolResult's content sequence and
    // ContentBlock::from_json_value.
    static json::KindOf<ContentBlock> const kind = json::custom_kind<ContentBlock>(read_content_block);
    return kind;
}

} // namespace

json::Record<CallToolResult> const& json_record(std::type_identity<CallToolResult>) {
    static json::Record<CallToolResult> const record{
        "CallToolResult",
        {
            json::field("content", &CallToolResult::content, json::sequence(content_block_kind())),
            json::field("isError", &CallToolResult::is_error).or_default(),
        }};
    return record;
}

std::expected<JsonRpcError, ReadError> JsonRpcError::from_json_value(Value const& value) {
    return json::read_value<JsonRpcError>(value);
}

std::expected<JsonRpcError, ReadError> JsonRpcError::from_json_text(std::string_view text) {
    // The text readers parse with a depth limit; the value readers take an already parsed Value.
    return json::read_text_depth_limited<JsonRpcError>(text);
}

std::expected<JsonRpcResponse, ReadError> JsonRpcResponse::from_json_value(Value const& value) {
    return json::read_value<JsonRpcResponse>(value);
}

std::expected<JsonRpcResponse, ReadError> JsonRpcResponse::from_json_text(std::string_view text) {
    return json::read_text_depth_limited<JsonRpcResponse>(text);
}

std::expected<ToolsCapability, ReadError> ToolsCapability::from_json_value(Value const& value) {
    return json::read_value<ToolsCapability>(value);
}

std::expected<ServerCapabilities, ReadError> ServerCapabilities::from_json_value(Value const& value) {
    return json::read_value<ServerCapabilities>(value);
}

std::expected<ServerInfo, ReadError> ServerInfo::from_json_value(Value const& value) {
    return json::read_value<ServerInfo>(value);
}

std::expected<InitializeResult, ReadError> InitializeResult::from_json_value(Value const& value) {
    return json::read_value<InitializeResult>(value);
}

std::expected<McpToolAnnotations, ReadError> McpToolAnnotations::from_json_value(Value const& value) {
    return json::read_value<McpToolAnnotations>(value);
}

std::expected<McpToolDefinition, ReadError> McpToolDefinition::from_json_value(Value const& value) {
    return json::read_value<McpToolDefinition>(value);
}

std::expected<ListToolsResult, ReadError> ListToolsResult::from_json_value(Value const& value) {
    return json::read_value<ListToolsResult>(value);
}

std::expected<ContentBlock, ReadError> ContentBlock::from_json_value(Value const& value) {
    return json::read_value<ContentBlock>(value, content_block_kind());
}

std::expected<CallToolResult, ReadError> CallToolResult::from_json_value(Value const& value) {
    return json::read_value<CallToolResult>(value);
}

namespace json_forms {

// Each of these forwards to the depth-limited text reader of its type.
std::expected<JsonRpcResponse, ReadError> read_jsonrpc_response_b(std::string_view text) {
    return JsonRpcResponse::from_json_text(text);
}

std::expected<JsonRpcError, ReadError> read_jsonrpc_error_b(std::string_view text) {
    return JsonRpcError::from_json_text(text);
}

std::expected<JsonRpcError, ReadError> read_jsonrpc_error(std::string_view text) {
    return JsonRpcError::from_json_text(text);
}

} // namespace json_forms

} // namespace nimbrell::mcp
