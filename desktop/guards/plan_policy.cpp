/*
 * Decides plan-mode refusals by normalising a tool name (trimmed, ASCII letters lower-cased) and
 * looking it up in PLAN_ALLOWED; any name not there is refused. The refusal text depends only on
 * the normalised name: the MCP prefix is checked first, then `diagnostics`, then `bash`, and any
 * other name gets a generic text that quotes it. audit_tool_names uses the same normalisation and
 * both lists to log names nobody has classified. Nothing here keeps state.
 */
#include "desktop/guards/plan_policy.hpp"

#include <algorithm>

#include "base/io/stderr_log.hpp"
#include "base/text/utf8.hpp"

namespace korvane::plan_policy {
namespace {

// An exact, case-sensitive linear search, so callers must pass the already normalised name.
bool listed(std::span<std::string_view const> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Runs on the normalised name, so "MCP__Srv__X" also counts once lower-cased.
bool is_mcp_tool(std::string_view normalized) {
    return normalized.starts_with("mcp__");
}

} // namespace

// Trims first, then lowers: " READ_FILE " becomes "read_file". Characters outside ASCII keep their
// case.
std::string normalize_tool_name(std::string_view name) {
    return text::ascii_lower(text::trim(name));
}

// There is no MCP exception: "mcp__fs__read_file" is not in the allow list, so it is blocked.
bool is_blocked(std::string_view name) {
    return !listed(PLAN_ALLOWED, normalize_tool_name(name));
}

// Does not consult is_blocked. An allowed name still gets the generic text.
std::string blocked_tool_text(std::string_view name) {
    std::string const normalized = normalize_tool_name(name);
    // The prefix is tested before the exact names, so an MCP tool always gets the MCP text
    // whatever follows the prefix.
    if (is_mcp_tool(normalized))
        return "计划模式：MCP 工具 `" + normalized +
               "` 不可用。可用 read_file/grep/glob/list_symbols 探索代码、web_search "
               "查资料，给出方案后由用户点「开始执行」切档实施。";
    if (normalized == "diagnostics")
        return "计划模式：`diagnostics` 会启动语言服务器，已拦下。可用 list_symbols/find_references "
               "做静态分析，给出方案后由用户点「开始执行」切档实施。";
    if (normalized == "bash")
        return "计划模式：shell 不可用。可用 read_file/grep/glob/list_symbols "
               "探索代码，给出方案后由用户点「开始执行」切档实施。";
    // Covers PLAN_DENIED names other than bash and diagnostics, unknown tools and the empty name.
    // The empty name produces empty backquotes.
    return "计划模式：`" + normalized +
           "` 会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，给出方案后由用户点「开始执行」切档实施。";
}

// Logs once per occurrence, so a name given twice is reported twice. It only logs and never
// removes a tool.
void audit_tool_names(std::span<std::string const> names) {
    for (auto const& raw : names) {
        std::string const name = normalize_tool_name(raw);
        // MCP tools are skipped because is_blocked refuses them all anyway.
        if (is_mcp_tool(name) || listed(PLAN_ALLOWED, name) || listed(PLAN_DENIED, name)) continue;
        io::log_tagged("plan_policy", "工具 `" + name +
                                          "` 未在计划模式名单中：请在 kernel_host::plan_policy 的 PLAN_ALLOWED 或 "
                                          "PLAN_DENIED 里显式归类（判断它是否会写文件 / 启动进程）");
    }
}

} // namespace korvane::plan_policy
