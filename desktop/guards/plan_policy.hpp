// Which tools stay usable while a session is in plan mode, and the answer a refused call gets. In
// plan mode the agent may only explore and propose: every tool outside a fixed allow list is
// refused, whatever it is, so that a tool added later cannot write files or start processes
// unnoticed. A second list names the tools known to change things; it decides nothing, it only
// marks them as classified, so that the audit at engine assembly can warn about every tool that
// nobody has judged yet. Plain text work without state.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace korvane::plan_policy {

// The only tools that may run in plan mode.
inline constexpr std::array<std::string_view, 21> PLAN_ALLOWED = {
    "read_file",         "list_directory",  "grep",          "glob",          "ast_grep",           "list_symbols",
    "read_symbol",       "find_references", "trace_callers", "trace_callees", "trace_chain",        "blast_radius",
    "file_dependencies", "web_search",      "web_fetch",     "todowrite",     "request_user_input", "present_files",
    "list_skills",       "use_skill",       "fetch_output"};

// The tools known to write files or start processes (classified, and blocked like any other name
// outside `PLAN_ALLOWED`).
inline constexpr std::array<std::string_view, 10> PLAN_DENIED = {
    "write_file", "edit_file",  "search_replace", "parallel_edit_files", "memory",
    "bash",       "dev_server", "diagnostics",    "open_file",           "install_skill"};

// `name` without Unicode white space at either end, ASCII capitals lower-cased.
[[nodiscard]] std::string normalize_tool_name(std::string_view name);

// Whether a call of `name` may not run in plan mode: its normalised name is not in `PLAN_ALLOWED`
// (MCP tools and unclassified tools included).
[[nodiscard]] bool is_blocked(std::string_view name);

// The text a refused call of `name` is answered with, naming the normalised name.
[[nodiscard]] std::string blocked_tool_text(std::string_view name);

// Writes one "[plan_policy] " line to standard error for every name that is neither an MCP tool
// nor in either list; the tools stay registered.
void audit_tool_names(std::span<std::string const> names);

} // namespace korvane::plan_policy
