// Whether a project's own MCP servers may start: a project's ".mcp.json" can start any program on
// the user's machine, so its servers run only in projects the user trusted (their folder's
// fingerprint is a key of "mcp_trust.json" in the engine data folder). The user's own servers
// always run. The store is only read here, afresh on every check.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/capabilities/mcp/server_config.hpp"
#include "engine/capabilities/mcp/trust_store.hpp"

namespace nimbrell::mcp::mcp_trust {

// The trusted projects of "<store_dir>/mcp_trust.json"; a missing, unreadable or malformed store
// trusts nothing (a malformed one is logged).
[[nodiscard]] std::map<std::string, TrustEntry> read_store(std::filesystem::path const& store_dir);

// Whether the project folder's fingerprint is in the store.
[[nodiscard]] bool is_trusted(std::filesystem::path const& project_dir, std::filesystem::path const& store_dir);

// The servers split into those that may start and those held back, each in list order.
struct GatedServers {
    std::vector<McpServerConfig> allowed;
    std::vector<McpServerConfig> blocked;
};
[[nodiscard]] GatedServers gate_servers(std::vector<McpServerConfig> servers, bool project_trusted);

} // namespace nimbrell::mcp::mcp_trust
