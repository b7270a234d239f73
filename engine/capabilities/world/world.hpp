// The file-system world: the one gateway through which the file tools touch the disk. A tool holds
// a shared `World` and asks it to read, write, list, stat, walk or search; the world decides where
// a path lands (relative paths, an optional root), whether it may be read or written (confinement
// to the root, read-only worlds, worlds whose writes alone are fenced), and runs every blocking
// file-system call on the runtime's blocking pool, so no task thread ever waits on the disk.
//
// `LocalWorld` is the machine's own disk. Its settings are fixed at creation and the only state it
// keeps between calls is a cache of the ignore files its walks read (ignore_file_cache.hpp), so any
// number of calls may use one world at once. The engine's tools each get the
// default world (no root, nothing fenced); the other configurations exist for callers that confine
// a tool to a folder.
//
// Every operation resolves its path afresh. The coroutines own copies of what they need, so a call
// abandoned half way only discards the result of a blocking step that already started.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/line_matcher.hpp"
#include "engine/capabilities/world/parallel_line_search.hpp"
#include "engine/capabilities/world/shared_path.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::world {

class IgnoreFileCache;

// What went wrong, for callers that react to it.
enum class WorldErrorKind : std::uint8_t {
    NotFound = 0,     // a missing path, a text to replace that is not there
    IsDirectory = 1,  // reading a folder as a file
    NotDirectory = 2, // listing something that is not a folder
    Refused = 3,      // read-only world, outside the root, unresolvable path, ambiguous replacement, a
                      // device or pipe read as a file, a path holding a NUL
    NotText = 4,      // bytes that are not UTF-8
    Io = 5,           // anything else: the system's error text, a bad pattern, a failed blocking task
    TooLarge = 6,     // a file longer than `read_limit_bytes`
};

// The most bytes one `read` holds: a longer file is refused, however small it said it was.
inline constexpr std::uint64_t read_limit_bytes = 64 * 1024 * 1024;

// The failure of every world operation; `message` is the whole text shown for it.
struct WorldError {
    std::string message;
    WorldErrorKind kind = WorldErrorKind::Io;
    friend bool operator==(WorldError const&, WorldError const&) = default;
};

template <class T>
using WorldResult = std::expected<T, WorldError>;

// One entry of a folder listing. `is_dir` is set only for a real folder: links are not followed.
struct DirEntry {
    std::filesystem::path path; // the folder joined with the entry's name
    bool is_dir = false;
    friend bool operator==(DirEntry const&, DirEntry const&) = default;
};

// What `stat` finds, links followed; a missing path is all zero.
struct FileStat {
    std::uint64_t size = 0;
    bool exists = false;
    bool is_dir = false;
    friend bool operator==(FileStat const&, FileStat const&) = default;
};

// Answers whether a file is left out of a search (yes: not searched).
using FileSkipPredicate = grep::FileSkipPredicate;

// The request of `search`.
struct SearchQuery {
    std::string pattern;                      // regular expression matched against each line
    walk_skip::SkipPredicate skip_dir;        // folders not entered (null: none)
    FileSkipPredicate skip_file;              // files not searched (null: none)
    korvane::async::CancellationToken cancel; // once cancelled, no further file is started
    std::uint64_t context_lines = 0;          // reported before and after each match
    std::uint64_t max_matches = 0;            // the search stops once this many lines matched
    bool case_insensitive = false;
    // The pattern already compiled (with `case_insensitive`), which is then used as it is; none:
    // the search compiles `pattern`.
    std::optional<LineMatcher> matcher;
};

enum class SearchLineKind : std::uint8_t { Match = 0, Context = 1, Break = 2 };

// One reported line, in the order the search met them. A Break carries only its kind.
struct SearchLine {
    SearchLineKind kind = SearchLineKind::Match;
    std::uint64_t line_number = 0; // 1-based; 0 when unknown
    SharedPath path;               // the searched path joined with the entry's relative path
    std::string bytes;             // the line with its terminator, not checked for UTF-8
    friend bool operator==(SearchLine const&, SearchLine const&) = default;
};

struct SearchResult {
    std::vector<SearchLine> lines;
    std::uint64_t total_matches = 0;  // the number of Match lines
    std::uint64_t files_searched = 0; // files handed to the line searcher
};

// What `examine` finds: the stat, then a folder's listing, or the bytes of a file within the
// limit (each with the error of its own step).
struct Examined {
    WorldResult<FileStat> stat;
    std::optional<WorldResult<std::vector<DirEntry>>> entries; // set for a folder
    std::optional<WorldResult<std::string>> bytes;             // set for a file within the limit
};

// What `stat_and_list_files` finds: the stat, then the files below a folder.
struct ExaminedFiles {
    WorldResult<FileStat> stat;
    std::optional<WorldResult<std::vector<std::string>>> files; // set for a folder
};

// What `stat_and_search` finds: the stat, then the search of a path that exists.
struct ExaminedSearch {
    WorldResult<FileStat> stat;
    std::optional<WorldResult<SearchResult>> found; // set when the path exists
};

// The file-system interface of the tools. Paths are resolved by the world (see LocalWorld).
class World {
public:
    virtual ~World() = default;

    // "local", "local (read-only)" or "local (writes fenced)", then ", unfenced" without a root
    // or " at <root>" with one.
    [[nodiscard]] virtual std::string describe() const = 0;
    // The folder relative tool arguments are joined to: the root, else the process's current
    // folder, else ".".
    [[nodiscard]] virtual std::filesystem::path working_dir() const = 0;
    // The user's home folder, for "~" in tool arguments; none when the world knows of none.
    [[nodiscard]] virtual std::optional<std::filesystem::path> home_dir() const = 0;

    // The whole file: a regular one (links followed) of at most `read_limit_bytes`; a device, a
    // named pipe or a socket is refused without being read.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<std::string>> read(std::filesystem::path path) const = 0;
    // Creates missing parent folders, then creates or truncates the file and writes `bytes`.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<void>> write(std::filesystem::path path,
                                                                        std::string bytes) const = 0;
    // Creates the folder and its missing ancestors; an existing folder is fine.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<void>> create_dir_all(std::filesystem::path path) const = 0;
    // The folder's entries sorted by path, component by component.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<std::vector<DirEntry>>>
    list_dir(std::filesystem::path path) const = 0;
    // Size and kind, links followed; a path that cannot be examined is reported as missing.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<FileStat>> stat(std::filesystem::path path) const = 0;
    // The canonical form of the nearest existing ancestor with the rest appended.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<std::filesystem::path>>
    canonicalize(std::filesystem::path path) const = 0;
    // Every file below `path` in walk order (ignore rules, skipped folders); a cancelled walk
    // returns what it found. Each path is the text the walk produced (the resolved `path`, a "/"
    // unless it ends in one, the part below it), kept as a plain string: a listing of a large tree
    // as `std::filesystem::path` values costs several times the memory and time of the texts.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<std::vector<std::string>>>
    list_files(std::filesystem::path path, walk_skip::SkipPredicate skip_dir,
               korvane::async::CancellationToken cancel) const = 0;
    // Searches the files below `path` line by line.
    [[nodiscard]] virtual korvane::async::Task<WorldResult<SearchResult>> search(std::filesystem::path path,
                                                                                 SearchQuery query) const = 0;

    // The combined operations below do what their parts would, one after the other; a local world
    // does them in one blocking step, so that a tool call crosses to the blocking pool once.

    // `stat`, then for a folder `list_dir`, for anything else of at most `read_limit` bytes `read`.
    [[nodiscard]] virtual korvane::async::Task<Examined> examine(std::filesystem::path path,
                                                                 std::uint64_t read_limit) const;
    // `stat`, then for a folder `list_files`.
    [[nodiscard]] virtual korvane::async::Task<ExaminedFiles>
    stat_and_list_files(std::filesystem::path path, walk_skip::SkipPredicate skip_dir,
                        korvane::async::CancellationToken cancel) const;
    // `stat`, then for a path that exists `search`, where a path that is no folder is searched
    // with `file_root_skip` in place of the query's `skip_file`.
    [[nodiscard]] virtual korvane::async::Task<ExaminedSearch>
    stat_and_search(std::filesystem::path path, SearchQuery query, FileSkipPredicate file_root_skip) const;

    // `read`, and the bytes must be UTF-8 ("<path> is not UTF-8 text").
    [[nodiscard]] korvane::async::Task<WorldResult<std::string>> read_to_string(std::filesystem::path path) const;
    // `write` of the text's bytes.
    [[nodiscard]] korvane::async::Task<WorldResult<void>> write_text(std::filesystem::path path,
                                                                     std::string text) const;
    // Replaces the single occurrence of `old_text` in the text file at `path`.
    [[nodiscard]] korvane::async::Task<WorldResult<void>>
    replace_unique(std::filesystem::path path, std::string old_text, std::string new_text) const;
};

// The settings of a local world, fixed at creation.
struct LocalWorldOptions {
    std::vector<std::filesystem::path> writable_roots; // further folders a rooted world lets writes land in
    std::optional<std::filesystem::path> root;         // absent: paths are used unchanged
    bool read_only = false;                            // every write refused
    bool writes_fenced = false;                        // only writes are held inside the root
    // The user's home and git configuration folders: "~" in tool paths, and the global excludes
    // file of every walk. Given by whoever makes the world, so that no call reads the environment.
    GitEnvironment user_folders;
};

// The machine's own disk. The runtime's blocking pool runs its file-system calls; the runtime must
// outlive the world.
class LocalWorld final : public World {
public:
    LocalWorld(korvane::async::Runtime& runtime, LocalWorldOptions options);

    [[nodiscard]] LocalWorldOptions const& options() const { return options_; }

    [[nodiscard]] std::string describe() const override;
    [[nodiscard]] std::filesystem::path working_dir() const override;
    [[nodiscard]] std::optional<std::filesystem::path> home_dir() const override;
    [[nodiscard]] korvane::async::Task<WorldResult<std::string>> read(std::filesystem::path path) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<void>> write(std::filesystem::path path,
                                                                std::string bytes) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<void>> create_dir_all(std::filesystem::path path) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<std::vector<DirEntry>>>
    list_dir(std::filesystem::path path) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<FileStat>> stat(std::filesystem::path path) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<std::filesystem::path>>
    canonicalize(std::filesystem::path path) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<std::vector<std::string>>>
    list_files(std::filesystem::path path, walk_skip::SkipPredicate skip_dir,
               korvane::async::CancellationToken cancel) const override;
    [[nodiscard]] korvane::async::Task<WorldResult<SearchResult>> search(std::filesystem::path path,
                                                                         SearchQuery query) const override;
    [[nodiscard]] korvane::async::Task<Examined> examine(std::filesystem::path path,
                                                         std::uint64_t read_limit) const override;
    [[nodiscard]] korvane::async::Task<ExaminedFiles>
    stat_and_list_files(std::filesystem::path path, walk_skip::SkipPredicate skip_dir,
                        korvane::async::CancellationToken cancel) const override;
    [[nodiscard]] korvane::async::Task<ExaminedSearch> stat_and_search(std::filesystem::path path, SearchQuery query,
                                                                       FileSkipPredicate file_root_skip) const override;

private:
    korvane::async::Runtime* runtime_;
    LocalWorldOptions options_;
    std::shared_ptr<IgnoreFileCache> ignore_files_; // shared by the world's walks
};

// The canonical form of a path that may not exist yet: the nearest ancestor that exists,
// canonicalised, with the rest appended. Synchronous; runs in the caller's thread.
[[nodiscard]] WorldResult<std::filesystem::path> canonicalize_nearest(std::filesystem::path const& path);

// The path a reading operation of `world` uses, or why it may not.
[[nodiscard]] WorldResult<std::filesystem::path> resolve_path(LocalWorldOptions const& world,
                                                              std::filesystem::path const& path);
// The path a writing operation of `world` uses, or why it may not.
[[nodiscard]] WorldResult<std::filesystem::path> resolve_writable_path(LocalWorldOptions const& world,
                                                                       std::filesystem::path const& path);

// The world every built-in file tool gets: no root, no writable roots, writable, not fenced, with
// the user's folders as given (the host reads them from the environment once, at start-up).
[[nodiscard]] std::shared_ptr<World> default_local_world(korvane::async::Runtime& runtime,
                                                         GitEnvironment user_folders = {});

} // namespace nimbrell::world
