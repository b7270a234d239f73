// The instruction files of the system prompt: plain Markdown files with which users steer the
// agent. One global file in the engine home ("NIMBRELL.md"), one shared file in the project (the
// first of ".nimbrell.md", "NIMBRELL.md", "AGENTS.md", "CLAUDE.md", "claude.md" that exists) and
// one personal file in the project (".nimbrell.user.md"). The block the prompt carries is a fixed
// precedence note followed by one labelled section per file that has text.
//
// A file is capped at 1 MiB: it is cut at the last character boundary within 1,048,576 bytes, and
// only a file that was really cut carries the truncation line. A file that cannot be read (not
// UTF-8, no permission) contributes nothing and costs no other file its section.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbrell::instructions {

// The most bytes one file contributes.
inline constexpr std::size_t size_cap = 1'048'576;

// The candidate names of the project's shared file, in the order they are tried.
inline constexpr std::string_view project_file_names[] = {".nimbrell.md", "NIMBRELL.md", "AGENTS.md", "CLAUDE.md",
                                                          "claude.md"};

// The text of one instruction file: none when it is not a file, cannot be read as UTF-8 or holds
// only white space; trimmed; cut to the cap with the truncation line when longer.
[[nodiscard]] std::optional<std::string> read_instruction_file(std::filesystem::path const& path);

// The first of `folder` joined with each name that exists as a file.
[[nodiscard]] std::optional<std::filesystem::path> find_project_file(std::filesystem::path const& folder,
                                                                     std::span<std::string_view const> names);

// The instruction block of the system prompt (empty when no file contributes). Blocking reads.
[[nodiscard]] std::string load_instruction_block(std::filesystem::path const& home,
                                                 std::filesystem::path const& project);

} // namespace nimbrell::instructions
