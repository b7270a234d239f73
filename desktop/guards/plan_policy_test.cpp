// The plan-mode tool policy: the normalised names, which calls are refused and with which text, and
// the audit's warnings about tools that neither list classifies.
#include "desktop/guards/plan_policy.hpp"

#include <gtest/gtest.h>

namespace korvane::plan_policy {
namespace {

// These mirror the literals in plan_policy.cpp and are built around the expected normalised name.
// Any change to a message there must be repeated here.
std::string mcp_text(std::string const& name) {
    return "计划模式：MCP 工具 `" + name +
           "` 不可用。可用 read_file/grep/glob/list_symbols 探索代码、web_search "
           "查资料，给出方案后由用户点「开始执行」切档实施。";
}
std::string generic_text(std::string const& name) {
    return "计划模式：`" + name +
           "` 会修改工作区或在本机启动进程，已拦下。可用只读工具继续调研，给出方案后由用户点「开始执行」切档实施。";
}
// The logger adds the "[plan_policy] " tag and the trailing newline. Neither appears in the text
// passed to it.
std::string audit_line(std::string const& name) {
    return "[plan_policy] 工具 `" + name +
           "` 未在计划模式名单中：请在 kernel_host::plan_policy 的 PLAN_ALLOWED 或 PLAN_DENIED "
           "里显式归类（判断它是否会写文件 / 启动进程）\n";
}
constexpr char const* kDiagnosticsText =
    "计划模式：`diagnostics` 会启动语言服务器，已拦下。可用 list_symbols/find_references "
    "做静态分析，给出方案后由用户点「开始执行」切档实施。";
constexpr char const* kShellText =
    "计划模式：shell 不可用。可用 read_file/grep/glob/list_symbols 探索代码，给出方案后由用户点「开始执行」切档实施。";

TEST(PlanPolicy, NormalisationTrimsUnicodeWhiteSpaceAndLowersOnlyAscii) {
    struct Case {
        char const* raw;
        char const* normalized;
    };
    // U+3000 and U+00A0 are trimmed as Unicode white space. "Ä" keeps its case because only A to Z
    // are lowered. The empty name stays empty.
    Case const cases[] = {
        {"  Read_File\t\n", "read_file"},
        {"\u3000GREP\u00a0", "grep"},
        {"\u00c4Tool", "\u00c4tool"}, // only A to Z change
        {"", ""},
        {"mcp__Srv__Tool", "mcp__srv__tool"},
    };
    for (auto const& c : cases) EXPECT_EQ(normalize_tool_name(c.raw), c.normalized) << c.raw;
}

TEST(PlanPolicy, RefusalsByName) {
    struct Case {
        char const* name;
        bool blocked;
        std::string text;
    };
    // The first two cases are allowed names that still have a text, which shows that
    // blocked_tool_text does not check is_blocked. The empty name is blocked and gets the generic
    // text around an empty name.
    std::vector<Case> const cases = {
        {" READ_FILE ", false, generic_text("read_file")}, // the text exists for any name
        {"Fetch_Output", false, generic_text("fetch_output")},
        {"Bash", true, kShellText},
        {"DIAGNOSTICS", true, kDiagnosticsText},
        {"write_file", true, generic_text("write_file")},
        {"dev_server", true, generic_text("dev_server")},
        {"mcp__GitHub__create_issue", true, mcp_text("mcp__github__create_issue")},
        {"mcp__fs__read_file", true, mcp_text("mcp__fs__read_file")}, // MCP tools are never allowed
        {"fancy_tool", true, generic_text("fancy_tool")},
        {"", true, generic_text("")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_blocked(c.name), c.blocked);
        EXPECT_EQ(blocked_tool_text(c.name), c.text);
    }
    // Together these two loops fail if a name sits in both lists.
    for (auto name : PLAN_ALLOWED) EXPECT_FALSE(is_blocked(name)) << name;
    for (auto name : PLAN_DENIED) EXPECT_TRUE(is_blocked(name)) << name;
}

TEST(PlanPolicy, AuditWarnsOncePerUnclassifiedToolAndGoesOn) {
    // After normalising, read_file and present_files are allowed, the MCP name is skipped, and
    // dev_server and bash are denied. Only "fancy_tool" and "other_tool" are warned about, in
    // input order.
    std::vector<std::string> const names = {"read_file",  " Present_Files", "mcp__srv__x", "Fancy_Tool ",
                                            "dev_server", "bash",           "other_tool"};
    ::testing::internal::CaptureStderr();
    audit_tool_names(names);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), audit_line("fancy_tool") + audit_line("other_tool"));

    ::testing::internal::CaptureStderr();
    // The denied names are refused, but they are classified, so the audit stays silent about them.
    audit_tool_names(std::vector<std::string>(PLAN_DENIED.begin(), PLAN_DENIED.end()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace korvane::plan_policy
