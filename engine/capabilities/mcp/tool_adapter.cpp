/*
 * Wraps one MCP server tool as an engine tool. new_tool_adapter claims the tool's alias in the
 * shared registry and fills in the adapter. Approval is decided on each call from the registry's
 * per-server and per-alias settings. execute forwards parsed arguments to whatever connection the
 * registry holds for the server at that moment and turns the reply into text through result_text.
 */
#include "engine/capabilities/mcp/tool_adapter.hpp"

#include "base/text/utf8.hpp"

namespace nimbrell::mcp {

using korvane::json::Value;

std::expected<std::shared_ptr<McpToolAdapter>, std::string> new_tool_adapter(std::shared_ptr<McpRegistry> registry,
                                                                             McpToolRecord record) {
    // The alias is registered before the adapter exists, so a clash returns the registry's error
    // and no adapter is built.
    std::string alias = mcp_tool::tool_alias(record.server, record.tool);
    auto registered = registry->register_tool_alias(alias, record.server, record.tool);
    if (!registered) return std::unexpected(std::move(registered.error()));
    std::shared_ptr<McpToolAdapter> adapter(new McpToolAdapter());
    // A server description gets a '[MCP:server]' prefix; an empty one is replaced by a generic
    // line naming the server.
    adapter->description_ = record.description.empty()
                                ? "MCP tool from server '" + record.server + "'. See input schema for details."
                                : "[MCP:" + record.server + "] " + record.description;
    adapter->server_ = std::move(record.server);
    adapter->tool_ = std::move(record.tool);
    adapter->alias_ = std::move(alias);
    adapter->input_schema_ = std::move(record.input_schema);
    adapter->registry_ = std::move(registry);
    adapter->read_only_ = record.read_only;
    return adapter;
}

bool McpToolAdapter::requires_approval(std::string_view) const {
    // The checks run in this order and any one of them is enough: an honoured read-only hint, a
    // trusted server, then an auto-approved alias.
    if (read_only_ && registry_->honours_server_hints(server_)) return false;
    if (registry_->is_trusted_server(server_)) return false;
    if (registry_->is_auto_approved(alias_)) return false;
    return true;
}

// Only tools the server hints as read-only may run alongside other calls; this does not consult
// honours_server_hints.
bool McpToolAdapter::parallel_safe(std::string_view) const {
    return read_only_;
}

std::string McpToolAdapter::approval_text(std::string_view) const {
    return {};
}

std::optional<std::string> McpToolAdapter::approval_group(std::string_view) const {
    return std::nullopt;
}

namespace mcp_tool {

ToolResult result_text(CallToolResult const& result) {
    std::string joined;
    bool first = true;
    // Blocks that are not text are skipped without leaving a blank line, because the separator
    // goes only between text blocks that were taken.
    for (auto const& block : result.content) {
        auto const* text = std::get_if<ContentBlock::Text>(&block.block);
        if (text == nullptr) continue;
        if (!first) joined += '\n';
        joined += text->text;
        first = false;
    }
    ToolResult out;
    // An error reply keeps its text behind the fixed prefix; an error with no text blocks yields
    // just 'MCP tool error: '.
    if (result.is_error) {
        out.output = "MCP tool error: " + joined;
        out.is_error = true;
    } else {
        out.output = std::move(joined);
    }
    return out;
}

} // namespace mcp_tool

korvane::async::Task<ToolResult> McpToolAdapter::execute(std::string arguments, ToolContext) {
    ToolResult failed;
    failed.is_error = true;
    std::string_view const trimmed = korvane::text::trim(arguments);
    Value value = Value::object();
    // Empty or whitespace-only arguments and a bare '{}' skip parsing and send an empty object;
    // anything else must parse as JSON.
    if (!trimmed.empty() && trimmed != "{}") {
        try {
            value = Value::parse(trimmed);
        } catch (Value::exception const& error) {
            failed.output = "invalid MCP tool arguments: " + std::string(error.what());
            co_return failed;
        }
    }
    // A null client means the registry holds no connection for this server right now.
    std::shared_ptr<McpTransport> transport = registry_->client(server_);
    if (!transport) {
        failed.output = mcp_registry::server_not_found_error(server_);
        co_return failed;
    }
    auto called = co_await transport->call_tool(tool_, std::move(value));
    if (!called) {
        failed.output = called.error().text();
        co_return failed;
    }
    co_return mcp_tool::result_text(*called);
}

} // namespace nimbrell::mcp
