// The `bash` tool: runs one shell command in the session's working folder under a time limit
// (60 s by default, 1 to 300 s) and answers with one text: the cleaned output, "[stderr]" and
// what the command wrote there, and "[exit code N]" when it failed. A call needs approval exactly
// when the destructive-command analysis gives a reason; cancelling the turn kills the command's
// process group.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/tools/approval/sensitive_path.hpp"
#include "engine/capabilities/tools/bash/shell_runner.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::bash {

// What every shell tool holds: the sensitive-path rules and the shared runner.
struct ShellToolSettings {
    sensitive_path::CredentialGuard guard;
    std::optional<std::filesystem::path> user_home; // whose ".ssh", ".aws", ".gnupg" writes are protected
    std::shared_ptr<ShellRunner> runner;
};

// `settings` with the default runner of `runtime` attached.
[[nodiscard]] ShellToolSettings attach_default_shell(ShellToolSettings settings, korvane::async::Runtime& runtime);

// The longest time limit of one call, in seconds.
inline constexpr std::uint64_t max_timeout_seconds = 300;

class BashTool final : public Tool {
public:
    explicit BashTool(ShellToolSettings settings);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    // Malformed arguments, or a command with a destructive reason.
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    // Whether this call's command only reads.
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    // The one-line command when the call names a sensitive path; empty otherwise.
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    // "bash", or none when the call touches a sensitive path or writes a protected one.
    [[nodiscard]] std::optional<std::string> approval_group(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<ShellToolSettings const> settings_;
};

// The result text of a finished command (`runner` decodes its bytes).
[[nodiscard]] std::string compose_output(ShellRunner const& runner, CompletedRun const& run);

} // namespace nimbrell::bash
