// Words of one shell command segment, as the guards see them: the segment split at white space,
// wrapper words ("sudo", "env X=1", "timeout 5s", "npx", "bash -c" ...) skipped so that the real
// program comes first, and the program's base name. These are word tests, not a shell parser:
// quotes only matter where a test says so.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::command_words {

// `text` split at Unicode white space, empty words dropped; the views point into `text`.
[[nodiscard]] std::vector<std::string_view> split_words(std::string_view text);

// `word` without all leading and trailing single and double quotes, then only the text after its
// last "/" or "\" (all of it when there is none). Case is kept.
[[nodiscard]] std::string_view program_basename(std::string_view word);

// `word` without all leading and trailing single and double quotes.
[[nodiscard]] std::string_view strip_quotes(std::string_view word);

// The words left after the leading wrapper words; the first of them is the program word. At most
// eight wrappers are skipped; empty when nothing is left.
[[nodiscard]] std::span<std::string_view const> skip_wrapper_words(std::span<std::string_view const> words);

// `word` without its quotes, cut after its last "/" (a backslash does not cut), ASCII-lower-cased.
[[nodiscard]] std::string word_basename_lower(std::string_view word);

// The short program name of a tool call's "command" argument, as the approval audit records it:
// the first word that is not an environment assignment ("FOO=1"), cut after its last "/" and
// lower-cased. No wrapper words are skipped ("sudo rm x" gives "sudo"). None without a command.
[[nodiscard]] std::optional<std::string> command_name(std::string_view arguments_json);

} // namespace korvane::command_words

namespace korvane::tool_args {

// The string member "command" of the argument text when the whole text is one JSON object.
[[nodiscard]] std::optional<std::string> command_text(std::string_view arguments_json);

} // namespace korvane::tool_args
