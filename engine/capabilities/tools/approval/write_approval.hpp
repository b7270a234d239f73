// The write approval gate and the path tests its decisions rest on. A file-changing call
// (edit_file, write_file, search_replace, parallel_edit_files) passes without a question when all
// its targets lie inside the workspace or a temporary folder; otherwise the user is asked, and
// "always" is remembered for the target's folder (or for the tool). A call that names a secret
// or writes a protected path is asked every time and never remembered.
//
// Containment is decided on the path as the model wrote it, with ".." and "." folded lexically
// first: a target such as "src/new/../../x" must not count as inside only because "src/new" does
// not exist yet and the nearest existing ancestor ("src") is inside.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/approval/approval.hpp"
#include "engine/capabilities/tools/approval/sensitive_path.hpp"
#include "engine/kernel/middleware.hpp"

namespace nimbrell::write_approval {

// The tools whose calls the gate looks at.
[[nodiscard]] bool is_write_tool(std::string_view tool_name);

// The paths a call is about to change, as written in its arguments: the `file_path` of edit_file
// and write_file, the `path` of search_replace (or "."), the `path` of every entry of
// parallel_edit_files; none for other tools or arguments that do not read.
[[nodiscard]] std::vector<std::string> write_targets(std::string_view tool_name, std::string_view arguments);

// `path` with "." components dropped and each ".." removing the name before it (a ".." at the
// root stays at the root).
[[nodiscard]] std::filesystem::path lexically_folded(std::filesystem::path const& path);

// Whether `path_text`, resolved against `working_dir` and folded, lies inside one of `roots`
// (canonical folders), judged by its nearest existing ancestor in canonical form. No roots: no.
[[nodiscard]] bool is_inside_roots(std::string_view path_text, std::filesystem::path const& working_dir,
                                   std::vector<std::filesystem::path> const& roots,
                                   std::optional<std::filesystem::path> const& user_home);

// `is_inside_roots` with the workspace folders, or with the canonical working folder when none given.
[[nodiscard]] bool is_inside_workspace(std::string_view path_text, std::filesystem::path const& working_dir,
                                       std::vector<std::filesystem::path> const& roots,
                                       std::optional<std::filesystem::path> const& user_home);

// The canonical forms of `folders`, duplicates removed (first kept), unreadable ones dropped.
[[nodiscard]] std::vector<std::filesystem::path> canonical_unique(std::vector<std::filesystem::path> const& folders);

// How the gate sees a call's targets.
struct TargetClass {
    bool inside = false; // every target inside the workspace or a temporary folder
    std::string scope;   // the grant scope of the call
};

// The settings of a write gate, fixed when it is built.
struct WriteGateSettings {
    std::filesystem::path working_dir;
    std::vector<std::filesystem::path> workspace_roots; // made canonical by the gate
    std::vector<std::filesystem::path> temp_roots;      // canonical; `approval::temp_roots()` in hosts
    std::optional<std::filesystem::path> user_home;     // "~" in paths, the protected home folders
    std::chrono::milliseconds classify_limit{3000};     // the containment check gives up after this
};

// Classifies the targets (blocking file-system calls).
[[nodiscard]] TargetClass classify_targets(std::string_view tool_name, std::vector<std::string> const& targets,
                                           WriteGateSettings const& settings);

// The write approval gate of a session engine.
class WriteApprovalGate final : public Middleware {
public:
    WriteApprovalGate(korvane::async::Runtime& runtime, WriteGateSettings settings,
                      sensitive_path::CredentialGuard guard);

    [[nodiscard]] korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;

    [[nodiscard]] ApprovalGrants const& grants() const { return *grants_; }
    [[nodiscard]] std::vector<std::filesystem::path> const& roots() const { return settings_->workspace_roots; }

private:
    korvane::async::Runtime* runtime_;
    std::string request_kind_ = std::string(approval::request_kind);
    std::shared_ptr<WriteGateSettings const> settings_;
    sensitive_path::CredentialGuard guard_;
    std::shared_ptr<ApprovalGrants> grants_;
};

// A new write gate with a fresh grant set; the workspace folders are made canonical here.
[[nodiscard]] std::shared_ptr<WriteApprovalGate>
build_gate(korvane::async::Runtime& runtime, WriteGateSettings settings, sensitive_path::CredentialGuard guard);

} // namespace nimbrell::write_approval
