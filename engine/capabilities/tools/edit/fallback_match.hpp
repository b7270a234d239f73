// The whitespace-tolerant ways edit_file finds a fragment that does not occur literally, tried in
// this order: lines equal after trimming, lines equal after also dropping blanks and tabs, and a
// block whose first and last lines match with at most one differing line between them. Models
// often get indentation or spacing slightly wrong when they quote a file from memory; these let
// such an edit land where it was meant, while refusing anything ambiguous.
//
// A replacement found this way is re-indented to the file's own indentation at the match. The
// file's lines are rebuilt from its line list, so a file that uses "\r\n" anywhere comes back with
// "\r\n" everywhere and any other file with "\n"; a final line feed is kept exactly as it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::edit {

// A text with a fragment replaced, and how many replacements were made.
struct Replacement {
    std::string text;
    std::size_t count = 0;
    friend bool operator==(Replacement const&, Replacement const&) = default;
};

// Replaces the lines of `text` that equal the lines of `old_string` once both are trimmed. None
// when the trimmed lines hold fewer than 10 bytes, when nothing matches, or when several places
// match and `replace_all` is false.
[[nodiscard]] std::optional<Replacement> fuzzy_whitespace_replace(std::string_view text, std::string_view old_string,
                                                                  std::string_view new_string, bool replace_all);

// As `fuzzy_whitespace_replace`, with blanks and tabs inside the lines ignored as well.
[[nodiscard]] std::optional<Replacement> whitespace_insensitive_replace(std::string_view text,
                                                                        std::string_view old_string,
                                                                        std::string_view new_string, bool replace_all);

// Replaces the one block of `text` whose trimmed first and last lines equal those of `old_string`
// (at least three lines, the two ends at least three characters each) and whose other lines
// differ in at most one place. None for no such block or for more than one.
[[nodiscard]] std::optional<std::string> anchored_block_replace(std::string_view text, std::string_view old_string,
                                                                std::string_view new_string);

// `new_lines` placed at the indentation of `anchor`: each line keeps its depth relative to the
// first non-blank line, extra depth is written as blanks, blank lines become empty and trailing
// white space is dropped.
[[nodiscard]] std::vector<std::string> reindent_block(std::vector<std::string_view> const& new_lines,
                                                      std::string_view anchor);

} // namespace nimbrell::edit
