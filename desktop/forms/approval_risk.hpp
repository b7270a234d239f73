// Segment tests of the approval-risk assessment and the delete guard: does one command segment
// delete or move something that matters, does it aim a delete at a root-like target, and may it
// run under the safe-command list without asking. Each test takes one segment of
// desktop/forms/command_segments.hpp; callers run it over a whole command line with
// `command_segments::any`.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane::approval_risk {

// Whether the argument word names a path outside the workspace: after its quotes are removed, a
// text that starts with "/", "\" or "~", starts with a drive letter and ":", or has a ".."
// component. An absolute "/" path is inside when, canonicalised through its nearest existing
// ancestor, it lies in one of `roots` (compared component by component).
[[nodiscard]] bool path_outside_workspace(std::string_view word, std::span<std::string const> roots);

// Whether the argument word is a root-like delete target ("", "~", "/*", "~/*", "C:", "$HOME",
// "${HOME}", their "/*" forms and "%USERPROFILE%") once its quotes and trailing "/" are removed.
[[nodiscard]] bool is_root_like_target(std::string_view word);

// Whether the segment deletes something that matters or moves something out of the workspace:
// "rm", "shred" or "unlink" of anything but a disposable build folder ("node_modules", "dist",
// "build", ".cache", "target", "__pycache__", ".tmp") inside the workspace; "mv" or "move" with
// an argument outside `roots`; "rmdir" with any argument.
[[nodiscard]] bool segment_removes_or_moves_out(std::string_view segment, std::span<std::string const> roots);

// Whether the segment runs a delete program ("rm", "rd", "del", "shred", "rmdir", "unlink",
// "rmdir.exe", "remove-item", in any ASCII case) on a root-like target.
[[nodiscard]] bool is_root_delete_segment(std::string_view segment);

// Whether the segment may run without approval under the safe-command list `safe_commands`
// (entries of one or more words): its words begin with an entry's words, and it neither
// redirects, substitutes, pipes to the background nor passes an option that makes the command
// write ("git diff --output=f", "git branch -D x", "git branch new-name").
[[nodiscard]] bool segment_matches_safe_command(std::string_view segment, std::span<std::string const> safe_commands);

} // namespace korvane::approval_risk
