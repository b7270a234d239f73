/*
 * Checks classification for table names, names with different case and padding, MCP-style and
 * other double-underscore names, near misses and empty input. It also checks that each category's
 * text follows the enumeration order.
 */
#include "desktop/forms/tool_category.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(ToolCategory, ClassifiesByNameThenMcpThenUnknown) {
    struct Case {
        char const* name;
        char const* category;
    };
    std::vector<Case> const cases{
        {"read_file", "file_read"},
        {"  Read_File \t", "file_read"},
        {"fetch_output", "file_read"},
        {"parallel_edit_files", "file_write"},
        {"BASH", "shell"},
        {"ast_grep", "search"},
        {"web_search", "web"},
        {"diagnostics", "code_intel"},
        {"trace_chain", "code_intel"},
        {"list_skills", "skill"},
        {"dev_server", "dev_server"},
        {"todowrite", "todo"},
        {"present_files", "user_input"},
        {"memory", "memory"},
        {"install_skill", "plugin_install"},
        {"mcp__github__create_issue", "mcp"},
        {"my__tool", "mcp"},
        {"todo_write", "unknown"},
        {"Bash2", "unknown"},
        {"", "unknown"},
        {"_", "unknown"},
    };
    // Comparing a std::string_view with a char const* compares text, and streaming c.name labels
    // any failing case with its input.
    for (Case const& c : cases)
        EXPECT_EQ(telemetry::tool_category_name(tool_traits::classify_tool(c.name)), c.category) << c.name;
}

TEST(ToolCategory, NamesFollowTheEnumeration) {
    std::vector<char const*> const names{"file_read",  "file_write",     "shell",      "search", "web",
                                         "code_intel", "skill",          "dev_server", "todo",   "user_input",
                                         "memory",     "plugin_install", "mcp",        "unknown"};
    // The list holds 14 names, so the loop casts every value from 0 to 13 and ties each
    // enumerator's position to its text.
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(telemetry::tool_category_name(static_cast<ToolCategory>(i)), names[i]);
}

} // namespace
} // namespace korvane
