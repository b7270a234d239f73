// The workspace gate reads a shell command's text and lists the paths it will write: the targets of
// output redirections and the operands of the commands that delete, move, copy onto or truncate
// files ("rm", "rmdir", "unlink", "mv", "cp", "shred", "truncate", "dd"). Nothing is expanded or
// run. A target that cannot be known from the text (a variable, a command substitution, a relative
// path after a change of directory) makes the answer `Undetermined` rather than a guess.
//
// The shell tool tests each listed path against the protected-write rules; the destructive-command
// analysis reads the redirect targets for overwrites of critical files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nimbrell::bash_workspace_gate {

// What a command writes, as far as its text tells.
struct Nothing {
    bool operator==(Nothing const&) const = default;
};
struct Paths {
    std::vector<std::string> paths; // as written, quotes removed, nothing resolved; never empty
    bool operator==(Paths const&) const = default;
};
struct Undetermined {
    bool operator==(Undetermined const&) const = default;
};
using WritePaths = std::variant<Nothing, Paths, Undetermined>;

// The paths `command` writes.
[[nodiscard]] WritePaths written_paths(std::string_view command);

// The output-redirection targets of `command` in order; none when one is dynamic.
[[nodiscard]] std::optional<std::vector<std::string>> redirect_targets(std::string_view command);

// The simple commands of a command line, split at line feeds, ";", "&&", "||" and "|" outside
// quotes (">|" counts as ">"); pieces are untrimmed and may be empty.
[[nodiscard]] std::vector<std::string> split_commands(std::string_view line);

// The words of one simple command: quotes kept, backslash escapes resolved outside quotes, "<",
// ">" and ">>" as words of their own, a descriptor number before them dropped.
[[nodiscard]] std::vector<std::string> split_words(std::string_view command);

// The index of the command word after assignments, options and wrappers ("sudo", "env",
// "timeout", ...); none when there is none.
[[nodiscard]] std::optional<std::size_t> command_word_index(std::vector<std::string> const& words);

// `word` without one pair of matching enclosing quotes.
[[nodiscard]] std::string_view strip_matching_quotes(std::string_view word);

// Whether `text` holds a dollar sign or a backquote.
[[nodiscard]] bool is_dynamic_text(std::string_view text);

// The text after the last "/" and then after the last backslash of `word`, quotes stripped.
[[nodiscard]] std::string_view path_last_component(std::string_view word);

} // namespace nimbrell::bash_workspace_gate
