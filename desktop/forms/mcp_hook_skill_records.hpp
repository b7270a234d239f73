// The records of the MCP, hook and skill settings: the MCP server the page sends
// (`DesktopMcpServer`) and the server list and rows sent back, the "mcp-connect" event and the
// rows of `mcp_server_statuses`, the hook groups a plugin manifest may carry inline, and the skill
// rows of the skill commands. Keys are camel case or snake case exactly as each record has them.
#pragma once

#include "base/json/record.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// How a server is reached: "stdio" (a local program) or "sse" (a network server).
enum class DesktopMcpTransport : std::uint8_t { Stdio, Sse };
inline constexpr std::array<std::string_view, 2> kDesktopMcpTransportNames = {"stdio", "sse"};

// One MCP server as the page sends it (the argument "server" of `mcp_config_upsert`).
struct DesktopMcpServer {
    std::string name;
    DesktopMcpTransport type = DesktopMcpTransport::Stdio;
    bool disabled = false;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> timeout_ms; // start time-out
    bool trust = false;
    std::vector<std::string> auto_approve; // tools approved without asking
    friend bool operator==(DesktopMcpServer const&, DesktopMcpServer const&) = default;
};

// One configured server as the page sees it.
struct McpServerView {
    std::string name;
    DesktopMcpTransport type = DesktopMcpTransport::Stdio;
    bool enabled = false;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::optional<std::string> url;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> headers;
    std::optional<std::uint64_t> timeout_ms;
    bool trust = false;
    std::vector<std::string> auto_approve;
    friend bool operator==(McpServerView const&, McpServerView const&) = default;
};

// The reply of the `mcp_config_...` commands.
struct McpServerList {
    std::string config_path; // the desktop "mcp.json"
    std::vector<McpServerView> servers;
    friend bool operator==(McpServerList const&, McpServerList const&) = default;
};

// The payload of "mcp-connect".
struct McpConnectPayload {
    std::string server;
    std::string state;                // "connected", "failed" or "blocked"
    std::optional<std::string> error; // left out when none
    std::string working_dir;
    friend bool operator==(McpConnectPayload const&, McpConnectPayload const&) = default;
};

// One element of the reply of `mcp_server_statuses`.
struct McpServerStatus {
    std::string name;
    std::string status;               // "connecting", "connected", "blocked", "failed" or "disconnected"
    std::optional<std::string> error; // only with "failed"
    std::string working_dir;
    friend bool operator==(McpServerStatus const&, McpServerStatus const&) = default;
};

// The reply's order: by working folder, then by name, both in byte order.
void sort_server_statuses(std::vector<McpServerStatus>& statuses);

// One hook command of a plugin manifest.
struct CCHookSpec {
    std::string type = "command";
    std::string command;
    std::optional<std::uint64_t> timeout;
    friend bool operator==(CCHookSpec const&, CCHookSpec const&) = default;
};

// One hook group of a plugin manifest; without a matcher it applies to every subject.
struct CCHookGroup {
    std::optional<std::string> matcher;
    std::vector<CCHookSpec> hooks;
    friend bool operator==(CCHookGroup const&, CCHookGroup const&) = default;
};

// Where a skill was found.
enum class SkillScope : std::uint8_t { Global, Project, External, Plugin };
inline constexpr std::array<std::string_view, 4> kSkillScopeNames = {"global", "project", "external", "plugin"};

// A warning the skill scanner attaches to a skill folder.
enum class SkillRepoWarning : std::uint8_t { WrapperRepo, EmptyShell };
inline constexpr std::array<std::string_view, 2> kSkillRepoWarningNames = {"wrapper_repo", "empty_shell"};

// One skill.
struct SkillEntry {
    std::string name;
    std::string description;
    SkillScope scope = SkillScope::Global;
    std::string source_path; // the skill's file
    std::string skill_dir;
    bool executable = false;
    bool enabled = false;
    std::optional<SkillRepoWarning> warning;
    friend bool operator==(SkillEntry const&, SkillEntry const&) = default;
};

// The reply of `skills_overview`.
struct SkillsOverview {
    std::string global_dir;
    std::optional<std::string> project_dir;
    std::vector<SkillEntry> skills;
    friend bool operator==(SkillsOverview const&, SkillsOverview const&) = default;
};

// One element of the reply of `skills_discoverable`: another tool's skills folder.
struct DiscoverableSkillSource {
    std::string tool;
    std::string path;
    std::vector<SkillEntry> skills;
    friend bool operator==(DiscoverableSkillSource const&, DiscoverableSkillSource const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<DesktopMcpTransport> const& json_kind(std::type_identity<DesktopMcpTransport>);
[[nodiscard]] json::KindOf<SkillScope> const& json_kind(std::type_identity<SkillScope>);
[[nodiscard]] json::KindOf<SkillRepoWarning> const& json_kind(std::type_identity<SkillRepoWarning>);
[[nodiscard]] json::Record<DesktopMcpServer> const& json_record(std::type_identity<DesktopMcpServer>);
[[nodiscard]] json::Record<McpServerView> const& json_record(std::type_identity<McpServerView>);
[[nodiscard]] json::Record<McpServerList> const& json_record(std::type_identity<McpServerList>);
[[nodiscard]] json::Record<McpConnectPayload> const& json_record(std::type_identity<McpConnectPayload>);
[[nodiscard]] json::Record<McpServerStatus> const& json_record(std::type_identity<McpServerStatus>);
[[nodiscard]] json::Record<CCHookSpec> const& json_record(std::type_identity<CCHookSpec>);
[[nodiscard]] json::Record<CCHookGroup> const& json_record(std::type_identity<CCHookGroup>);
[[nodiscard]] json::Record<SkillEntry> const& json_record(std::type_identity<SkillEntry>);
[[nodiscard]] json::Record<SkillsOverview> const& json_record(std::type_identity<SkillsOverview>);
[[nodiscard]] json::Record<DiscoverableSkillSource> const& json_record(std::type_identity<DiscoverableSkillSource>);

} // namespace korvane::forms
