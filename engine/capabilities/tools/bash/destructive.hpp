// Destructive-command analysis: judges a shell command's text before it runs. The classifier gives
// a short English reason when a command deletes recursively, escalates privileges, rewrites git
// history, overwrites critical files, opens reverse shells and the like; the shell tools ask the
// user's approval exactly then. The read-only recognition parses the command with the tree-sitter
// bash grammar and accepts only a short list of constructs and programs.
//
// These are heuristics over the text: nothing is expanded or run, and every function is pure (the
// only state is a parser per thread) and accepts any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::bash {

// The reason `command` is destructive or dangerous; none when it is not.
[[nodiscard]] std::optional<std::string> classify_destructive_command(std::string_view command);

// `command` without its shell comments ("#" at the start of a word, outside quotes, to the line end).
[[nodiscard]] std::string strip_comments(std::string_view command);

// The reason of the git rule for a lower-cased command: a reset, clean, restore, checkout or switch
// that discards uncommitted work; none otherwise.
[[nodiscard]] std::optional<std::string> git_discard_reason(std::string_view lowered);

// Whether the program `name` is "dd" and a later token of `lowered` (quotes and backslashes
// removed) starts with `prefix` ("if=" or "of=") and "/dev/", other than the null and standard
// streams.
[[nodiscard]] bool is_raw_device_dd(std::string_view name, std::string_view lowered, std::string_view prefix);

// Whether `command` only reads: it parses cleanly and every construct and program is on the list.
[[nodiscard]] bool is_read_only_command(std::string_view command);

} // namespace nimbrell::bash
