// The revision author: the name under which edited documents attribute their revisions, kept in
// "<desktop home>/revision-author.txt" (trimmed, one line break) and handed to child processes as
// `KORVANE_REVISION_AUTHOR`. The value is given to each child when it is started, never written
// into this process's environment once threads run (setenv then races every getenv).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace korvane::revision_author {

// The name of the variable children receive.
inline constexpr char const env_name[] = "KORVANE_REVISION_AUTHOR";

// The stored author, trimmed; empty when none is stored or the file cannot be read.
[[nodiscard]] std::string load(std::filesystem::path const& home);

// Stores the trimmed author (atomically, under "revision-author.txt.lock"); a blank author
// removes the file. Answers the stored text, or the operating system's message.
[[nodiscard]] std::expected<std::string, std::string> save(std::filesystem::path const& home,
                                                           std::string const& author);

// The variable for a child's environment: set to the stored author, or none (the variable then
// stays out of the child's environment).
[[nodiscard]] std::optional<std::pair<std::string, std::string>> child_env(std::filesystem::path const& home);

} // namespace korvane::revision_author
