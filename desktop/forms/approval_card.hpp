// The text of an approval card: before the user is asked to approve a tool call, the host names
// the most serious consequence it can see in the call (deleting the home folder or a drive root,
// deleting named files or folders, touching credential files, overwriting a file by redirection,
// network transfers, writing a file with a file tool) in one or two short Chinese lines, or asks in
// general whether the user trusts the call. The assessment only describes; it never decides.
// Beside it sit the whole-command predicates the guards and the permission mode use to decide
// whether to ask at all.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::approval_risk {

// Checks the card borrows from elsewhere: the engine's own destructive-command classification of a
// shell command, and the sensitive-path test applied to a call's whole argument text. An empty
// function answers false.
struct RiskChecks {
    std::function<bool(std::string_view command)> engine_destructive;
    std::function<bool(std::string_view arguments)> sensitive_path;
};

// The card text: one line, or two joined by a line feed. Never fails.
[[nodiscard]] std::string assess_tool_call(std::string_view tool, std::string_view arguments_json,
                                           RiskChecks const& checks = {});

// The text trimmed; past 48 characters, its first 47 and "…".
[[nodiscard]] std::string short_command_label(std::string_view text);

// A "bash" call whose command deletes a root-like target in some segment.
[[nodiscard]] bool is_destructive_bash(std::string_view tool, std::string_view arguments_json);

// Some segment of the command deletes a root-like target (wrapper words skipped).
[[nodiscard]] bool has_root_delete_segment(std::string_view command);

// Some segment deletes files that cannot be regenerated, removes a folder or moves a path out of
// the workspace `roots`.
[[nodiscard]] bool is_destructive_file_command(std::string_view command, std::span<std::string const> roots);

// The number of non-empty segments, at least 1.
[[nodiscard]] std::size_t count_command_segments(std::string_view command);

} // namespace korvane::approval_risk
