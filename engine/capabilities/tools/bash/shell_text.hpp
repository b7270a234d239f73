// The text vocabulary of the shell-command analyses: Unicode white space, tokens (runs of
// non-white-space characters), basenames, command names, lower-casing and quote trimming. The
// analyses look at a command's text only; nothing here expands or runs anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbrell::bash {

// Whether `c` has the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// The maximal runs of non-white-space characters of `text`, in order (views into it).
[[nodiscard]] std::vector<std::string_view> tokens(std::string_view text);

// The part of `token` after its last "/" (the whole token when it has none).
[[nodiscard]] std::string_view basename_of(std::string_view token);

// `word` with every double quote, single quote and backslash removed.
[[nodiscard]] std::string without_quotes(std::string_view word);

// The first token of `text` without quotes and backslashes, then its basename; empty for no token.
[[nodiscard]] std::string command_name(std::string_view text);

// `text` mapped to lower case character by character (Unicode simple mapping); invalid bytes stay.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// `text` without all leading and trailing single and double quotes (any mix).
[[nodiscard]] std::string_view trim_quotes(std::string_view text);

// `trim_quotes` with ";" removed too.
[[nodiscard]] std::string_view trim_quotes_2(std::string_view text);

// `pieces` joined with single blanks.
[[nodiscard]] std::string join_blank(std::vector<std::string_view> const& pieces);

} // namespace nimbrell::bash
