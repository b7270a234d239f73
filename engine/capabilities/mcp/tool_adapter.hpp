// Every tool a connected MCP server offers, as an ordinary engine tool under its alias
// ("mcp__<server>__<tool>"). A call looks the server's connection up in the registry when it runs,
// so a call after the server went away answers "not found" instead of reaching a stale connection,
// and the server's answer becomes the tool result's text (images and resources are not passed on).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/capabilities/mcp/registry.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::mcp {

// One server tool as the registry lists it.
struct McpToolRecord {
    std::string server;
    std::string tool;
    std::string description;
    korvane::json::Value input_schema;
    // The server's read-only hint.
    bool read_only = false;
};

class McpToolAdapter final : public Tool {
public:
    std::string name() const override { return alias_; }
    std::string description() const override { return description_; }
    korvane::json::Value parameters() const override { return input_schema_; }
    // No approval for a read-only tool, a trusted server or an auto-approved alias; a server's own
    // read-only hint counts only where the registry honours what that server says of itself.
    bool requires_approval(std::string_view arguments) const override;
    bool is_read_only() const override { return read_only_; }
    bool is_file_reader() const override { return false; }
    bool parallel_safe(std::string_view arguments) const override;
    std::string approval_text(std::string_view arguments) const override;
    std::optional<std::string> approval_group(std::string_view arguments) const override;
    korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

    // The server's own name of the tool.
    [[nodiscard]] std::string const& server_tool() const { return tool_; }

private:
    friend std::expected<std::shared_ptr<McpToolAdapter>, std::string>
    new_tool_adapter(std::shared_ptr<McpRegistry> registry, McpToolRecord record);
    McpToolAdapter() = default;

    std::string server_;
    std::string tool_;
    std::string alias_;
    std::string description_;
    korvane::json::Value input_schema_;
    std::shared_ptr<McpRegistry> registry_;
    bool read_only_ = false;
};

// The adapter of one server tool; fails when its alias is taken by another server tool.
[[nodiscard]] std::expected<std::shared_ptr<McpToolAdapter>, std::string>
new_tool_adapter(std::shared_ptr<McpRegistry> registry, McpToolRecord record);

namespace mcp_tool {

// The tool result of a server's answer: the text blocks joined by line feeds, "MCP tool error: "
// before them when the server flags an error.
[[nodiscard]] ToolResult result_text(CallToolResult const& result);

} // namespace mcp_tool

} // namespace nimbrell::mcp
