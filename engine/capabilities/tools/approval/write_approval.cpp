/*
 * Decides whether a file-changing tool call may run without asking the user. before_tool first
 * checks the call's arguments and resolved targets against the credential guard; a hit asks the
 * host every time and stores nothing. Otherwise the targets are classified on the blocking pool
 * under a time limit: inside the workspace or a temporary root passes silently, outside passes if
 * its grant scope was granted this session and else asks, storing the scope on an always answer.
 * The settings are shared immutably so the blocking check can hold them past the gate's own call.
 */
#include "engine/capabilities/tools/approval/write_approval.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/job_args.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::write_approval {

namespace fs = std::filesystem;
using korvane::async::Task;

namespace {

// Whether `path` is `root` or lies below it, component by component.
bool starts_with_root(fs::path const& path, fs::path const& root) {
    // Walks both paths in step; a root longer than the path fails at p == end, and since whole
    // components are compared, /work-other never counts as under /work.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r) {
        if (r->empty()) continue; // the empty name a trailing separator leaves
        if (p == path.end() || *p != *r) return false;
        ++p;
    }
    // Every root component matched: the path is the root itself or lies below it.
    return true;
}

// The canonical form of `path` or of its nearest ancestor that has one.
std::optional<fs::path> nearest_canonical(fs::path path) {
    while (true) {
        std::error_code error;
        // The error_code overload reports a missing path instead of throwing, so each failure just
        // moves one level up.
        fs::path canonical = fs::canonical(path, error);
        if (!error) return canonical;
        fs::path parent = path.parent_path();
        // A relative path runs out at an empty parent and an absolute one at a root whose parent
        // is itself; either way no ancestor resolved.
        if (parent.empty() || parent == path) return std::nullopt;
        path = std::move(parent);
    }
}

} // namespace

bool is_write_tool(std::string_view tool_name) {
    return tool_name == "edit_file" || tool_name == "write_file" || tool_name == "search_replace" ||
           tool_name == "parallel_edit_files";
}

// Arguments that do not parse into the tool's expected shape give no targets, which
// classify_targets treats as not inside, so such a call is asked.
std::vector<std::string> write_targets(std::string_view tool_name, std::string_view arguments) {
    if (tool_name == "edit_file" || tool_name == "write_file") {
        auto probe = json_forms::read_file_path_probe(arguments);
        if (!probe) return {};
        return {std::move(probe->file_path)};
    }
    if (tool_name == "search_replace") {
        auto probe = json_forms::read_optional_path_probe(arguments);
        if (!probe) return {};
        // A missing or null path means the tool works on the working folder, so "." stands for it.
        return {probe->path.value_or(".")};
    }
    if (tool_name == "parallel_edit_files") {
        auto probe = json_forms::read_files_probe(arguments);
        if (!probe) return {};
        std::vector<std::string> targets;
        for (json_forms::FileEntryProbe& entry : probe->files) targets.push_back(std::move(entry.path));
        return targets;
    }
    return {};
}

fs::path lexically_folded(fs::path const& path) {
    // Starts from the root name and separator (empty for a relative path) and rebuilds the rest
    // from a stack of kept names. Example: /w/src/new/../../x pushes w, src and new, pops new and
    // src on the two "..", then pushes x, giving /w/x.
    fs::path folded = path.root_path();
    std::vector<fs::path> names;
    for (fs::path const& part : path.relative_path()) {
        // Empty parts come from doubled or trailing separators.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." after another unfolded ".." cannot cancel it; in an absolute path a surplus
            // ".." is dropped, which keeps /../../etc at /etc.
            if (!names.empty() && names.back() != "..") {
                names.pop_back();
            } else if (!path.has_root_path()) {
                names.push_back(part); // a relative path keeps the ".." it cannot fold
            }
            continue;
        }
        names.push_back(part);
    }
    for (fs::path const& name : names) folded /= name;
    return folded;
}

bool is_inside_roots(std::string_view path_text, fs::path const& working_dir, std::vector<fs::path> const& roots,
                     std::optional<fs::path> const& user_home) {
    // No roots means nothing is inside, so an empty temporary root list never approves a target.
    if (roots.empty()) return false;
    // Folded before the nearest existing ancestor is looked for: a ".." below a folder that does
    // not exist yet would otherwise be dropped with it, and "src/new/../../x" would count as
    // inside because "src" is.
    fs::path const resolved = lexically_folded(tool_paths::resolve_path(path_text, working_dir, user_home));
    // The target itself may not exist yet; its nearest existing ancestor is made canonical, which
    // follows symbolic links, so a link inside the workspace that points out is judged by where it
    // leads.
    std::optional<fs::path> const canonical = nearest_canonical(resolved);
    // No ancestor resolves: the target is treated as outside, which leads to a question.
    if (!canonical) return false;
    return std::any_of(roots.begin(), roots.end(),
                       [&](fs::path const& root) { return starts_with_root(*canonical, root); });
}

bool is_inside_workspace(std::string_view path_text, fs::path const& working_dir, std::vector<fs::path> const& roots,
                         std::optional<fs::path> const& user_home) {
    // Given workspace folders are already canonical (the constructor made them so); only the
    // fallback working folder is made canonical here, on every call.
    if (!roots.empty()) return is_inside_roots(path_text, working_dir, roots, user_home);
    std::error_code error;
    fs::path const canonical = fs::canonical(working_dir, error);
    // A working folder that cannot be made canonical gives no root, so every target is outside.
    if (error) return false;
    return is_inside_roots(path_text, working_dir, {canonical}, user_home);
}

std::vector<fs::path> canonical_unique(std::vector<fs::path> const& folders) {
    std::vector<fs::path> roots;
    for (fs::path const& folder : folders) {
        std::error_code error;
        fs::path canonical = fs::canonical(folder, error);
        if (error) continue;
        // After canonicalisation two spellings of one folder, such as one through a link, become
        // equal and only the first is kept, in first-seen order.
        if (std::find(roots.begin(), roots.end(), canonical) == roots.end()) roots.push_back(std::move(canonical));
    }
    return roots;
}

TargetClass classify_targets(std::string_view tool_name, std::vector<std::string> const& targets,
                             WriteGateSettings const& settings) {
    TargetClass result;
    // An empty target list is never inside, so a write call whose arguments did not parse goes on
    // to the grant check and the question; blank targets fail as well, and every remaining target
    // must lie in the workspace or a temporary root.
    result.inside = !targets.empty() && std::all_of(targets.begin(), targets.end(), [&](std::string const& target) {
        if (korvane::text::trim(target).empty()) return false;
        return is_inside_workspace(target, settings.working_dir, settings.workspace_roots, settings.user_home) ||
               is_inside_roots(target, settings.working_dir, settings.temp_roots, settings.user_home);
    });
    // The scope is computed even for inside targets; the tests show a writedir:: scope for
    // one-file writes and a tool_name:: scope otherwise.
    result.scope = approval::write_grant_scope(tool_name, targets, settings.working_dir, settings.user_home);
    return result;
}

WriteApprovalGate::WriteApprovalGate(korvane::async::Runtime& runtime, WriteGateSettings settings,
                                     sensitive_path::CredentialGuard guard)
    : runtime_(&runtime), guard_(std::move(guard)), grants_(std::make_shared<ApprovalGrants>()) {
    // Roots are made canonical once here so that per-call checks compare canonical against
    // canonical; roots that do not resolve are dropped.
    settings.workspace_roots = canonical_unique(settings.workspace_roots);
    settings_ = std::make_shared<WriteGateSettings const>(std::move(settings));
}

Task<MiddlewareDecision> WriteApprovalGate::before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                                                        std::shared_ptr<PendingRequests> const& host_requests) {
    // No tool object: nothing to judge, so the call passes on.
    if (!tool) co_return MiddlewareDecision::Continue{};
    std::string const tool_name = tool->name();
    if (!is_write_tool(tool_name)) co_return MiddlewareDecision::Continue{};

    // The whole argument text is scanned, not only the targets, so a secret named in any value,
    // nested ones included as the guard's tests show, counts.
    bool sensitive = sensitive_path::mentions_sensitive_path(guard_, call.arguments);
    std::vector<std::string> targets = write_targets(tool_name, call.arguments);
    // Protected targets are checked only when the text scan found nothing; each target is resolved
    // against the working folder and home first, so relative and "~" paths are judged by where
    // they land.
    if (!sensitive) {
        for (std::string const& target : targets) {
            fs::path const resolved = tool_paths::resolve_path(target, settings_->working_dir, settings_->user_home);
            if (sensitive_path::is_protected_write_path(guard_, resolved, settings_->user_home)) {
                sensitive = true;
                break;
            }
        }
    }

    if (sensitive) {
        // A sensitive write bypasses the grant set: any allow answer approves this call only, and
        // nothing is stored.
        korvane::json::Value const reply = co_await approval::ask_host(host_requests, call, tool_name);
        if (approval::parse_decision(reply) == approval::ApprovalDecision::Deny)
            co_return MiddlewareDecision::Block{"writing a sensitive path needs approval and was denied: " + tool_name};
        co_return MiddlewareDecision::Approve{"sensitive write approved (not remembered)"};
    }

    // The containment check touches the disk: it runs on the blocking pool, as a task of its own
    // so that a hung file system costs the call at most the limit.
    std::shared_ptr<WriteGateSettings const> settings = settings_;
    auto check = [tool_name, targets, settings] { return classify_targets(tool_name, targets, *settings); };
    auto classified = runtime_->spawn(runtime_->run_blocking(std::move(check)));
    // Waits at most classify_limit (3000 ms by default) for the spawned task's result.
    auto joined = co_await korvane::async::with_timeout(runtime_->clock(), settings->classify_limit, classified.join());
    TargetClass target_class;
    // Either the wait timed out or the join produced nothing; the fallback leaves inside false and
    // uses the bare tool scope, so the user is asked and an always answer is stored under that
    // tool-wide scope.
    if (joined && *joined) {
        target_class = std::move(**joined);
    } else {
        target_class.scope = tool_name + "::";
    }

    if (target_class.inside) co_return MiddlewareDecision::Approve{"in-workspace write"};
    // Reached only for outside targets with no sensitive hit, so a stored grant can never cover a
    // secret or protected path.
    if (grants_->is_granted(target_class.scope))
        co_return MiddlewareDecision::Approve{"previously granted this session"};

    korvane::json::Value const reply = co_await approval::ask_host(host_requests, call, tool_name);
    switch (approval::parse_decision(reply)) {
        case approval::ApprovalDecision::AllowOnce:
            co_return MiddlewareDecision::Approve{"approved once"};
        // Both remembering answers store the same folder or tool scope; this gate grants nothing
        // wider for the all answer.
        case approval::ApprovalDecision::AllowRemember:
        case approval::ApprovalDecision::AllowAll:
            grants_->grant(target_class.scope);
            co_return MiddlewareDecision::Approve{"approved always (this folder)"};
        case approval::ApprovalDecision::Deny:
            // A denial leaves the switch and falls through to the shared block message.
            break;
    }
    co_return MiddlewareDecision::Block{"denied by approval policy: " + tool_name};
}

std::shared_ptr<WriteApprovalGate> build_gate(korvane::async::Runtime& runtime, WriteGateSettings settings,
                                              sensitive_path::CredentialGuard guard) {
    // Settings and guard are moved into the gate, whose constructor makes the workspace folders
    // canonical and creates its grant set.
    return std::make_shared<WriteApprovalGate>(runtime, std::move(settings), std::move(guard));
}

} // namespace nimbrell::write_approval
