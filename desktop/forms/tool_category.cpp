/*
 * Maps a tool name to a ToolCategory by exact lookup in a fixed table, falls back to Mcp for any
 * name containing a double underscore, and otherwise returns Unknown. It also turns a category
 * back into its stored text by indexing a second table. The two tables are independent:
 * category_names needs one string per enumerator in enumeration order, while named_tools may list
 * several names for one category.
 */
#include "desktop/forms/tool_category.hpp"

#include "base/text/utf8.hpp"

#include <array>
#include <string>
#include <utility>

namespace korvane {

namespace {

// Entries are lowercase so that they can match the lowered key. The size 31 must equal the entry
// count when a tool is added. Extra entries fail to compile. Too few entries leave the rest
// value-initialized, with an empty name and FileRead, which would then match a blank input.
constexpr std::array<std::pair<std::string_view, ToolCategory>, 31> named_tools{{
    {"read_file", ToolCategory::FileRead},
    {"open_file", ToolCategory::FileRead},
    {"list_directory", ToolCategory::FileRead},
    {"fetch_output", ToolCategory::FileRead},
    {"edit_file", ToolCategory::FileWrite},
    {"write_file", ToolCategory::FileWrite},
    {"search_replace", ToolCategory::FileWrite},
    {"parallel_edit_files", ToolCategory::FileWrite},
    {"bash", ToolCategory::Shell},
    {"grep", ToolCategory::Search},
    {"glob", ToolCategory::Search},
    {"ast_grep", ToolCategory::Search},
    {"web_fetch", ToolCategory::Web},
    {"web_search", ToolCategory::Web},
    {"list_symbols", ToolCategory::CodeIntel},
    {"read_symbol", ToolCategory::CodeIntel},
    {"find_references", ToolCategory::CodeIntel},
    {"trace_callers", ToolCategory::CodeIntel},
    {"trace_callees", ToolCategory::CodeIntel},
    {"trace_chain", ToolCategory::CodeIntel},
    {"blast_radius", ToolCategory::CodeIntel},
    {"file_dependencies", ToolCategory::CodeIntel},
    {"diagnostics", ToolCategory::CodeIntel},
    {"use_skill", ToolCategory::Skill},
    {"list_skills", ToolCategory::Skill},
    {"dev_server", ToolCategory::DevServer},
    {"todowrite", ToolCategory::Todo},
    {"request_user_input", ToolCategory::UserInput},
    {"present_files", ToolCategory::UserInput},
    {"memory", ToolCategory::Memory},
    {"install_skill", ToolCategory::PluginInstall},
}};

// Indexed by the enumerator's numeric value, so this order must track the enum exactly; the test
// checks this.
constexpr std::array<std::string_view, 14> category_names{
    "file_read", "file_write", "shell",  "search",         "web", "code_intel", "skill", "dev_server",
    "todo",      "user_input", "memory", "plugin_install", "mcp", "unknown",
};

} // namespace

ToolCategory tool_traits::classify_tool(std::string_view name) {
    // White space is trimmed before lowering, so "  BASH\t" becomes "bash".
    std::string const key = text::ascii_lower(text::trim(name));
    for (auto const& [tool, category] : named_tools)
        if (tool == key) return category;
    // Tested only after the table misses, so "_" or "Bash2" fall through to Unknown while
    // "my__tool" counts as Mcp.
    if (key.find("__") != std::string::npos) return ToolCategory::Mcp;
    return ToolCategory::Unknown;
}

std::string_view telemetry::tool_category_name(ToolCategory category) {
    return category_names[static_cast<std::size_t>(category)];
}

} // namespace korvane
