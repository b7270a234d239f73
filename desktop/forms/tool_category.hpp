// The category of a tool call, as the tool telemetry stores it: a fixed table of tool names, "mcp"
// for the names of MCP tools ("mcp__server__tool") and of other tools with "__" in their name,
// "unknown" for the rest.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

enum class ToolCategory : std::uint8_t {
    FileRead,
    FileWrite,
    Shell,
    Search,
    Web,
    CodeIntel,
    Skill,
    DevServer,
    Todo,
    UserInput,
    Memory,
    PluginInstall,
    Mcp,
    Unknown,
};

namespace tool_traits {

// The category of the tool named `name`, its surrounding white space removed and ASCII letters
// lowered first.
[[nodiscard]] ToolCategory classify_tool(std::string_view name);

} // namespace tool_traits

namespace telemetry {

// The category's stored text ("file_read", ..., "unknown").
[[nodiscard]] std::string_view tool_category_name(ToolCategory category);

} // namespace telemetry

} // namespace korvane
