/*
 * Implements the approval layer's shared pieces: a mutex-guarded scope set, the reading of host
 * replies, the host round trip, the scope texts for write grants, the temporary-folder roots and
 * the general ApprovalGate. ApprovalGate::before_tool checks the remembered scopes first and asks
 * the host through ask_host only when none covers the call. It turns the reply into a decision
 * with parse_decision and records any remembered answer in its grant set, which the shell-wide
 * scope shares.
 */
#include "engine/capabilities/tools/approval/approval.hpp"

#include <system_error>
#include <utility>

#include "engine/capabilities/tools/approval/write_approval.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/world.hpp"
#include "engine/kernel/host_payload_json.hpp"

namespace nimbrell {

namespace fs = std::filesystem;
using korvane::async::Task;
using korvane::json::Value;

bool ApprovalScopeMemory::contains(std::string_view scope) const {
    std::lock_guard const held(lock_);
    // The set's hash takes std::string, so the view is copied into one for the lookup.
    return scopes_.contains(std::string(scope));
}

void ApprovalScopeMemory::insert(std::string_view scope) {
    std::lock_guard const held(lock_);
    scopes_.emplace(scope);
}

namespace approval {

ApprovalDecision parse_decision(Value const& reply) {
    if (!reply.is_object()) return ApprovalDecision::Deny;
    auto const decision_at = reply.find("decision");
    // A missing or non-string "decision" reads as "deny". "remember" counts only as a JSON true,
    // so the string "true" leaves a plain "allow" as AllowOnce.
    std::string const decision =
        decision_at != reply.end() && decision_at->is_string() ? decision_at->get<std::string>() : "deny";
    auto const remember_at = reply.find("remember");
    bool const remember = remember_at != reply.end() && remember_at->is_boolean() && remember_at->get<bool>();
    auto const scope_at = reply.find("grant_scope");
    bool const scope_all = scope_at != reply.end() && scope_at->is_string() && scope_at->get<std::string>() == "all";

    // "allow_always" is decided before the other fields matter: even with "remember": false and
    // "grant_scope": "all" it gives AllowRemember, never AllowAll.
    if (decision == "allow_always") return ApprovalDecision::AllowRemember;
    if (decision == "allow") {
        if (!remember) return ApprovalDecision::AllowOnce;
        return scope_all ? ApprovalDecision::AllowAll : ApprovalDecision::AllowRemember;
    }
    return ApprovalDecision::Deny;
}

Task<Value> ask_host(std::shared_ptr<PendingRequests> const& host_requests, ToolCall const& call,
                     std::string tool_name) {
    // With nothing to ask through, the caller gets JSON null, which ApprovalGate reports as an
    // unresolved approval and parse_decision reads as Deny.
    if (!host_requests) co_return Value();
    ApprovalRequest request;
    request.call_id = call.id;
    request.tool = std::move(tool_name);
    request.args = call.arguments;
    Value payload = request.to_json_value();
    std::string kind(request_kind);
    Value reply = co_await request::await_host_reply(*host_requests, std::move(kind), std::move(payload));
    co_return reply;
}

std::string write_grant_folder(std::string_view target, fs::path const& working_dir,
                               std::optional<fs::path> const& user_home) {
    fs::path const resolved =
        write_approval::lexically_folded(tool_paths::resolve_path(target, working_dir, user_home));
    fs::path folder = resolved.parent_path();
    // An empty parent, or a parent equal to the path itself (as for the root "/"), falls back to
    // the resolved path. For example, "/work/notes/a.txt" names the folder "/work/notes".
    if (folder.empty() || folder == resolved) folder = resolved;
    world::WorldResult<fs::path> const canonical = world::canonicalize_nearest(folder);
    return tool_paths::path_text_plain(canonical ? *canonical : folder);
}

std::string write_grant_scope(std::string_view tool_name, std::vector<std::string> const& targets,
                              fs::path const& working_dir, std::optional<fs::path> const& user_home) {
    // Only a single-target write_file or edit_file call gets a folder scope. Two targets, or any
    // other tool, give "<tool>::", which covers every later call of that tool.
    if ((tool_name == "write_file" || tool_name == "edit_file") && targets.size() == 1)
        return "writedir::" + write_grant_folder(targets.front(), working_dir, user_home);
    return std::string(tool_name) + "::";
}

std::vector<fs::path> canonical_roots(std::vector<fs::path> const& candidates) {
    std::vector<fs::path> roots;
    for (fs::path const& candidate : candidates) {
        std::error_code error;
        // The error_code overload reports a missing path instead of throwing, and such candidates
        // are dropped. Duplicates are kept, so a system temporary folder that is itself /tmp
        // appears twice.
        fs::path canonical = fs::canonical(candidate, error);
        if (!error) roots.push_back(std::move(canonical));
    }
    return roots;
}

std::vector<fs::path> const& temp_roots() {
    // Built once, by the first caller; concurrent first callers wait for it.
    static std::vector<fs::path> const roots = [] {
        std::error_code error;
        fs::path system = fs::temp_directory_path(error);
        std::vector<fs::path> candidates;
        if (!error) candidates.push_back(std::move(system));
        candidates.emplace_back("/tmp");
        return canonical_roots(candidates);
    }();
    return roots;
}

std::shared_ptr<ApprovalGate> build_gate() {
    return std::make_shared<ApprovalGate>();
}

} // namespace approval

namespace {

bool is_shell_tool(std::string_view name) {
    return name == "bash" || name == "bash_start";
}

} // namespace

// bash_grants_ points at the same set as grants_, so "bash::*" is stored beside the per-call
// scopes and grants() shows both.
ApprovalGate::ApprovalGate() : grants_(std::make_shared<ApprovalGrants>()), bash_grants_(grants_) {}

Task<MiddlewareDecision> ApprovalGate::before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                                                   std::shared_ptr<PendingRequests> const& host_requests) {
    // A call with no tool, or whose tool needs no approval for these arguments, passes without a
    // prompt.
    if (!tool || !tool->requires_approval(call.arguments)) co_return MiddlewareDecision::Continue{};
    if (is_shell_tool(call.name) && bash_grants_->is_granted(approval::all_bash_scope))
        co_return MiddlewareDecision::Continue{};
    // The scope uses the call's name, while the prompt and the messages use tool->name(). A
    // remembered answer covers only an identical approval text.
    std::string const scope = call.name + "::" + tool->approval_text(call.arguments);
    if (grants_->is_granted(scope)) co_return MiddlewareDecision::Continue{};

    std::string const tool_name = tool->name();
    Value const reply = co_await approval::ask_host(host_requests, call, tool_name);
    // A null reply means no decision arrived, and the block text says so, so it is not taken for
    // the user's denial.
    if (reply.is_null()) {
        co_return MiddlewareDecision::Block{
            "approval unresolved for '" + tool_name +
            "': no decision received (driver disconnected, timed out, or cancelled) — internal channel failure, "
            "not a user denial"};
    }
    switch (approval::parse_decision(reply)) {
        case approval::ApprovalDecision::AllowOnce:
            co_return MiddlewareDecision::Continue{};
        case approval::ApprovalDecision::AllowRemember:
            grants_->grant(scope);
            co_return MiddlewareDecision::Continue{};
        case approval::ApprovalDecision::AllowAll:
            // "Allow all" answers a shell prompt; given on another tool's prompt it covers that
            // tool's call only, so that approving (say) a file opener never approves every later
            // shell command without the user having seen one.
            if (is_shell_tool(call.name)) {
                bash_grants_->grant(approval::all_bash_scope);
            } else {
                grants_->grant(scope);
            }
            co_return MiddlewareDecision::Continue{};
        case approval::ApprovalDecision::Deny:
            break;
    }
    co_return MiddlewareDecision::Block{"denied by approval policy: " + tool_name};
}

} // namespace nimbrell
