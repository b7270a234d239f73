// Sensitive paths: the rules that keep the model away from secrets without asking the user about
// every file. A tool call "mentions" a sensitive path when its argument text (or a shell command)
// names a key, a credential store, a ".env" file or one of the engine's own sign-in files; a write
// target is "protected" when it is a system folder, a shell start-up file, a key file or one of the
// engine's configuration files. `CredentialGuard` carries the engine-specific part of the rules
// (the engine home and its guarded files).
//
// `SensitiveReadGate` is the middleware that asks the user before a call that only reads but
// mentions a secret; the write side is applied by the write approval gate (write_approval.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/tools/approval/approval.hpp"
#include "engine/kernel/middleware.hpp"

namespace nimbrell::sensitive_path {

// The engine-specific part of the sensitive-path rules; cheap to copy.
struct CredentialGuard {
    std::filesystem::path home;                                           // the engine home as given
    std::shared_ptr<std::vector<std::string> const> credential_fragments; // lowered, forward slashes
};

// The guard of an engine home and the engine's folder name inside projects (".nimbrell"): the
// guarded files of the home, then those of "/<project_dir_name>" (which match that folder in any
// project) when the name is not empty.
[[nodiscard]] CredentialGuard build_credential_guard(std::filesystem::path const& home,
                                                     std::string_view project_dir_name);

// The guarded files of a home: its path lowered in ASCII, "\" turned into "/", trailing "/"
// removed, joined with "auth.toml", "auth/", "config.toml" and "mcp_auth.toml". Empty for an
// empty home.
[[nodiscard]] std::vector<std::string> credential_fragments_for(std::filesystem::path const& home);

// Whether `path` is one of the engine's configuration and credential files under `home`: the rest
// after the home is "auth" or starts with "auth.toml", "auth/", "config.toml" or "mcp_auth.toml".
[[nodiscard]] bool is_credential_file(std::filesystem::path const& path, std::filesystem::path const& home);

// Whether an already lowered text contains a built-in sensitive fragment or a guarded file.
[[nodiscard]] bool matches_sensitive_fragment(CredentialGuard const& guard, std::string_view lowered);

// Whether a call's raw argument text or a shell command names a sensitive path: a quoted ".env",
// a ".env.<word>" other than the example forms, a sensitive fragment anywhere in the text, or one
// in a string value of the JSON arguments (with "\" read as "/").
[[nodiscard]] bool mentions_sensitive_path(CredentialGuard const& guard, std::string_view text);

// Whether a write to the resolved `path` must be asked every time: a system folder, one of the
// engine's files under the guard's home, the user's ".ssh", ".aws" or ".gnupg" (under
// `user_home`), a protected file name or a key/certificate extension.
[[nodiscard]] bool is_protected_write_path(CredentialGuard const& guard, std::filesystem::path const& path,
                                           std::optional<std::filesystem::path> const& user_home);

// The path-like values of a JSON object argument text ("file_path", "path", "pattern", "url",
// "query", the string ones, in that order); none for anything else.
[[nodiscard]] std::vector<std::string> call_path_values(std::string_view arguments);

// Asks the user before a read-only call that mentions a sensitive path; an allowed call goes on
// to the later middlewares, "allow always" is remembered for the same tool and values.
class SensitiveReadGate final : public Middleware {
public:
    explicit SensitiveReadGate(CredentialGuard guard);

    [[nodiscard]] korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;

    [[nodiscard]] ApprovalGrants const& grants() const { return *grants_; }

private:
    std::string request_kind_ = std::string(approval::request_kind);
    CredentialGuard guard_;
    std::shared_ptr<ApprovalGrants> grants_;
};

// A new read gate with a fresh grant set.
[[nodiscard]] std::shared_ptr<SensitiveReadGate> build_read_gate(CredentialGuard guard);

} // namespace nimbrell::sensitive_path
