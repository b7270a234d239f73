// The change an edit made, as edit_file shows it to the model: unified-diff hunks of the two texts'
// lines with three lines of context, without file headers. The line diff is Myers' algorithm in its
// linear-space form; it works against a time budget, and when the budget runs out the parts still
// open are shown as whole removals and insertions, which is less minimal but still a correct diff.
// The text is cut to 60 lines so a sweeping edit gives a short answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::edit {

// One step of a line diff: `count` lines kept, removed from the old text or inserted from the new.
struct DiffOp {
    enum class Kind { Equal, Delete, Insert };
    Kind kind = Kind::Equal;
    std::size_t old_index = 0; // first old line concerned (for an insertion: the old line before which)
    std::size_t new_index = 0; // first new line concerned (for a removal: the new line before which)
    std::size_t count = 0;
    friend bool operator==(DiffOp const&, DiffOp const&) = default;
};

// The steps turning lines `a` into lines `b`, in order; within a changed stretch removals come
// before insertions. Minimal unless `budget` runs out first.
[[nodiscard]] std::vector<DiffOp> diff_lines(std::vector<std::string_view> const& a,
                                             std::vector<std::string_view> const& b,
                                             std::chrono::steady_clock::duration budget);

// The unified hunks turning `old_text` into `new_text` (3 lines of context, "\ No newline at end
// of file" where a side's last line has no line feed), trailing white space removed, all lines.
[[nodiscard]] std::string unified_diff(std::string_view old_text, std::string_view new_text,
                                       std::chrono::steady_clock::duration budget);

// The diff shown in edit_file results: `unified_diff` within 200 ms, cut to its first 60 lines
// followed by "\n… (<k> more diff lines)" when longer.
[[nodiscard]] std::string change_diff(std::string_view old_text, std::string_view new_text);

} // namespace nimbrell::edit
