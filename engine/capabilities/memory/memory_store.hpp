// The memory files: facts the agent was asked to remember, kept as a Markdown bullet list that a
// person can read and edit, one file per scope. An entry is a line that, trimmed, begins with
// "- "; every other line (headings, prose, blank lines) is left in place and never read as an
// entry. Entries are appended as "- <text>\n" at the end of the file.
//
// Writers of one file are serialised by an advisory lock on its folder (threads and processes
// alike), so a remember never interleaves with another and a forget, which rewrites the whole
// file atomically, cannot undo an append made in between. A person editing the file meanwhile is
// not covered. For the local scope the first append makes sure the file stays out of version
// control: unless the ".gitignore" files above it already ignore it, a ".gitignore" holding "*" is
// written into its folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io/io_error.hpp"

namespace nimbrell {

struct MemoryStore {
    std::filesystem::path memory_path; // the memory file
    bool is_local = false;             // the local scope: kept out of version control
};

namespace memory_store {

// The most of a file's end that read_entries looks at.
inline constexpr std::size_t kReadWindow = 65536;

// <folder>/"memory.md".
[[nodiscard]] MemoryStore with_file_in(std::filesystem::path const& folder);
// <folder>/"local"/"memory.md", the local scope.
[[nodiscard]] MemoryStore local_memory_path(std::filesystem::path const& folder);

// The entry texts in file order (of a large file only those in its last 64 KiB, from the first
// whole line there); a missing or unreadable file has none.
[[nodiscard]] std::vector<std::string> read_entries(MemoryStore const& store);

// Whether a note was added or an equal one (ASCII letters compared without case) was there.
enum class Remembered { Added, AlreadyPresent };

// Adds the trimmed note unless an equal entry is already there.
[[nodiscard]] std::expected<Remembered, korvane::io::IoError> remember_entry(MemoryStore const& store,
                                                                             std::string_view note);

// Appends "- <trimmed note>\n" (after a line feed when the file does not end with one), creating
// the folders and, for the local scope, the protecting ".gitignore".
[[nodiscard]] std::expected<void, korvane::io::IoError> append_entry(MemoryStore const& store, std::string_view note);

// Removes every entry whose trimmed line, lower-cased, contains the lower-cased keyword; the
// removed texts (none: the file is not touched).
[[nodiscard]] std::expected<std::vector<std::string>, korvane::io::IoError> forget_matching(MemoryStore const& store,
                                                                                            std::string_view keyword);

// The whole file; empty when it does not exist.
[[nodiscard]] std::expected<std::string, korvane::io::IoError> read_text(MemoryStore const& store);

// "## <path>\n\n[<label>]\n<text>" for every store whose file is not blank, joined by a blank
// line; a read failure names the file ("<path>: <error>").
[[nodiscard]] std::expected<std::string, korvane::io::IoError>
render_listing(std::vector<std::pair<std::string, MemoryStore>> const& scopes);

// Whether the ".gitignore" files from the memory file's folder up to the repository's top (or the
// file system's root outside a repository) ignore it, the nearest verdict winning.
[[nodiscard]] bool ignored_by_gitignores(std::filesystem::path const& memory_path);

} // namespace memory_store
} // namespace nimbrell
