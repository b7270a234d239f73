// The tree walk behind every search of the engine (glob, grep, the world's file listing), so that
// all of them see the same files. One walker is one single-threaded, depth-first walk in the order
// in which the file system lists each folder, with these settings:
//
//   - hidden entries (names starting with ".") are skipped, unless an ignore rule re-includes them;
//   - ".ignore" files apply everywhere; ".gitignore" files, the repository's exclude file and the
//     user's global excludes file apply inside a git repository only; ignore files of the folders
//     above the root apply too; patterns are case-sensitive (see gitignore.hpp for the rules);
//   - symbolic links are yielded as links and never followed (the root itself is followed);
//   - no depth or size limit;
//   - a folder whose name is valid UTF-8 and that the directory-skip predicate rejects is neither
//     yielded nor entered; the root is always walked, whatever its name and the rules say.
//
// Problems never end the walk: an unreadable folder, an unreadable or broken ignore file is
// reported on the entry where it was met, and the walk goes on. Names are kept as the bytes the
// file system has, valid UTF-8 or not.
//
// Folders are read with getdents into one buffer each, their entry types taken from the listing
// (a stat only where the file system does not say), and ignore files are read only where the
// listing shows them; so a walk costs about one open and one or two reads per folder. The ignore
// files of the folders above the root are opened by their paths, one open each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace nimbrell::world {

class IgnoreFileCache;

// What an entry is, as the listing says, symbolic links not followed.
enum class EntryKind : std::uint8_t { File, Directory, Symlink, Other };

// A problem met during the walk.
struct WalkError {
    std::string message;  // for example "cannot read folder /p/x: Permission denied"
    int error_number = 0; // the errno behind it; 0 for a broken pattern in an ignore file
};

// One entry of the walk.
struct WalkEntry {
    std::string path; // the root joined with the part below it (the root itself at depth 0)
    EntryKind kind = EntryKind::Other;
    std::size_t depth = 0;         // 0 for the root, 1 for its entries, ...
    std::vector<WalkError> errors; // problems met at this entry (its folder, its ignore files)

    // Whether the entry is a folder (a symbolic link to one is not).
    [[nodiscard]] bool is_dir() const { return kind == EntryKind::Directory; }
    // The path as a file-system path.
    [[nodiscard]] std::filesystem::path fs_path() const { return std::filesystem::path(path); }
};

// A walk in progress; move-only.
class SearchWalker {
public:
    SearchWalker(SearchWalker&&) noexcept;
    SearchWalker& operator=(SearchWalker&&) noexcept;
    ~SearchWalker();

    // The next entry in walk order, or none when the walk is over.
    [[nodiscard]] std::optional<WalkEntry> next();

private:
    friend SearchWalker build_search_walker(std::filesystem::path root, walk_skip::SkipPredicate skip,
                                            GitEnvironment const& env, std::shared_ptr<IgnoreFileCache> ignore_files);
    struct State;
    explicit SearchWalker(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A walk of `root` with the settings above; the git configuration is found through the process
// environment. Building does not touch the disk and cannot fail.
[[nodiscard]] SearchWalker build_search_walker(std::filesystem::path root, walk_skip::SkipPredicate skip);

// The same with the home and configuration folders given. With `ignore_files`, the ignore files
// that stay the same from walk to walk (the global excludes file, the repositories' exclude files,
// those of the folders above the root) come from that cache while they are unchanged.
[[nodiscard]] SearchWalker build_search_walker(std::filesystem::path root, walk_skip::SkipPredicate skip,
                                               GitEnvironment const& env,
                                               std::shared_ptr<IgnoreFileCache> ignore_files = nullptr);

} // namespace nimbrell::world
