// The approval layer's shared pieces and its general gate. A gate that needs the user's answer
// sends a host request of kind "approval" carrying the call (`ApprovalRequest`) and reads the reply
// into an `ApprovalDecision`; what the user allowed "always" is kept, for the life of the session
// engine, as scope texts in the gate's own `ApprovalScopeMemory`:
//
//   "bash::*"                   every later bash and bash_start call (the "allow all" of a shell prompt)
//   "<tool>::<approval text>"   calls of that tool with exactly that approval text
//   "writedir::<folder>"        write_file / edit_file calls with one target in exactly that folder
//   "<tool>::"                  every call of that write tool
//   "sensitive::<tool>::<values>"  calls naming the same sensitive values (sensitive_path.hpp)
//
// `ApprovalGate` asks for every call whose tool says it needs approval and that no scope covers.
// It never approves: an allowed call goes on to the later middlewares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/middleware.hpp"

namespace nimbrell {

// The set of approval scopes the user allowed for the rest of a session. Never written to disk;
// each gate holds its own, so one gate's grants never count for another.
class ApprovalScopeMemory {
public:
    // Whether the set holds exactly `scope` (byte for byte).
    [[nodiscard]] bool contains(std::string_view scope) const;
    // Adds a copy of `scope`; a scope already there changes nothing.
    void insert(std::string_view scope);

    // The same two operations under the approval layer's names.
    [[nodiscard]] bool is_granted(std::string_view scope) const { return contains(scope); }
    void grant(std::string_view scope) { insert(scope); }

private:
    mutable std::mutex lock_;
    std::unordered_set<std::string> scopes_;
};

using ApprovalGrants = ApprovalScopeMemory;

namespace approval {

// The kind of the host requests every gate sends.
inline constexpr std::string_view request_kind = "approval";
// The scope that approves every later shell command.
inline constexpr std::string_view all_bash_scope = "bash::*";

// The reading of a host's reply to an approval request.
enum class ApprovalDecision : std::uint8_t {
    AllowOnce = 0,
    AllowRemember = 1,
    AllowAll = 2,
    Deny = 3,
};

// Reads a reply {"decision", "remember", "grant_scope"}: "allow_always" remembers; "allow" allows
// once, or with "remember": true remembers ("grant_scope": "all" makes it allow-all). Anything
// else, a reply that is not an object (null included) or a decision in another case, denies.
[[nodiscard]] ApprovalDecision parse_decision(korvane::json::Value const& reply);

// Sends the approval request for `call` (tool named `tool_name`) and waits for the reply; JSON
// null when there is nothing to ask through or no decision came.
[[nodiscard]] korvane::async::Task<korvane::json::Value> ask_host(std::shared_ptr<PendingRequests> const& host_requests,
                                                                  ToolCall const& call, std::string tool_name);

// The folder a write grant names: the resolved target's parent, its longest leading part that
// can be made canonical in canonical form with the rest appended (as resolved when none can).
[[nodiscard]] std::string write_grant_folder(std::string_view target, std::filesystem::path const& working_dir,
                                             std::optional<std::filesystem::path> const& user_home);

// The scope of a write call: "writedir::<folder>" for write_file or edit_file with one target,
// else the tool-wide "<tool>::".
[[nodiscard]] std::string write_grant_scope(std::string_view tool_name, std::vector<std::string> const& targets,
                                            std::filesystem::path const& working_dir,
                                            std::optional<std::filesystem::path> const& user_home);

// The temporary-folder roots: the canonical system temporary folder and canonical "/tmp", each
// when it exists; built once per process, on first use.
[[nodiscard]] std::vector<std::filesystem::path> const& temp_roots();

// The roots as computed from `candidates`: each one's canonical form, in order, missing ones left out.
[[nodiscard]] std::vector<std::filesystem::path> canonical_roots(std::vector<std::filesystem::path> const& candidates);

} // namespace approval

// The general approval gate: asks for every call that needs approval and is not covered by a
// remembered scope. Allow-all on a shell prompt grants "bash::*"; on any other tool's prompt it
// remembers that call's own scope, so it never hands out every later shell command.
class ApprovalGate final : public Middleware {
public:
    ApprovalGate();

    [[nodiscard]] korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;

    [[nodiscard]] ApprovalGrants const& grants() const { return *grants_; }

private:
    std::string request_kind_ = std::string(approval::request_kind);
    std::shared_ptr<ApprovalGrants> grants_;
    std::shared_ptr<ApprovalGrants> bash_grants_; // the same set, for the blanket shell scope
};

namespace approval {

// A new general gate with a fresh grant set.
[[nodiscard]] std::shared_ptr<ApprovalGate> build_gate();

} // namespace approval
} // namespace nimbrell
