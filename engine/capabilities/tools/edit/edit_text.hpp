// The text operations edit_file is built from: splitting a text into lines the way the tool counts
// them, finding and replacing the fragment the model names, adapting a fragment's line endings to
// the file's, and measuring indentation. They work on UTF-8 text; any bytes are accepted (a
// malformed byte counts as one character and is never white space), and none of them fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::edit {

// The lines of `text`: split at each line feed, a carriage return directly before a line feed
// removed with it, no further line after a final line feed; an empty text has no lines. A lone
// carriage return stays part of its line. The views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// Like `split_lines`, but stops after the first `max_lines` lines.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines);

// The number of non-overlapping occurrences of `fragment` in `text`, searched left to right; 0 for
// an empty fragment.
[[nodiscard]] std::size_t count_occurrences(std::string_view text, std::string_view fragment);

// `text` with the first occurrence of `fragment` (every non-overlapping one when `all`) replaced by
// `replacement`. `fragment` must not be empty.
[[nodiscard]] std::string replace_occurrences(std::string_view text, std::string_view fragment,
                                              std::string_view replacement, bool all);

// `text` with every "\r\n" turned into "\n" and then, when `line_ending` is "\r\n", every "\n"
// turned into "\r\n".
[[nodiscard]] std::string convert_line_endings(std::string_view text, std::string_view line_ending);

// The number of White_Space characters `line` starts with.
[[nodiscard]] std::size_t leading_whitespace_chars(std::string_view line);

} // namespace nimbrell::edit
