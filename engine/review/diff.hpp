// The diff under review as text: unified diff output of `git diff` (one or more files, each with
// its header lines and hunks). Numbering puts each hunk line's file line number in front of it, so
// that the reviewer anchors findings without counting; the changed-file list feeds the impact plan.
// Pure text functions: no file system access, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrell::diff {

// The old-side and new-side start lines of a hunk header ("@@ -10,3 +12,4 @@ ..."), or none when
// the line is not a complete header or either number does not read.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_hunk_header(std::string_view line);

// The diff with every changed and context line of a hunk prefixed by "<line number>: " (the new
// side for added and context lines, the old side for removed ones); everything else unchanged.
[[nodiscard]] std::string number_diff_lines(std::string_view diff);

// The paths the diff changes, in order of first appearance, without duplicates: what its "+++ "
// lines name (without "b/"), and for a section without one (a rename without edits, a mode
// change, a binary file) the "rename to" path or the path of its "diff --git" line. Deleted files
// are not listed.
[[nodiscard]] std::vector<std::string> changed_files(std::string_view diff);

// Whether `line` is one of the per-file header lines of a diff ("diff --git", "index ", ...).
[[nodiscard]] bool is_header_line(std::string_view line);

} // namespace nimbrell::diff
