// The code-graph gate: on a repository with more indexable source files than a threshold the
// code-graph tools would index for too long, so the reviewer gets grep only. The count comes from
// git's file listing; a repository git cannot list keeps the tools.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace nimbrell::review {

// Whether the code index parses files of this path's kind (Rust, Python, JavaScript, TypeScript,
// TSX, Go, Java, C, C++ or Kotlin, by exact extension).
[[nodiscard]] bool is_indexed_source(std::string_view path);

// The number of tracked files of `repo` that the code index parses (names that are not UTF-8 do
// not count); none when git cannot be started or fails.
[[nodiscard]] std::optional<std::size_t> count_indexed_source_files(std::filesystem::path const& repo);

// Whether the code-graph tools stay on: yes unless the count is known and above `max_indexed_files`
// (equal is allowed). Closing writes one line to standard error.
[[nodiscard]] bool code_graph_gate_open(std::filesystem::path const& repo, std::size_t max_indexed_files);

} // namespace nimbrell::review
