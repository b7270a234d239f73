// The ignore files that stay the same from one walk to the next: the user's global excludes file
// and the git configuration files that name it, the repositories' exclude files and the ignore
// files of the folders above a walk's root. A cache reads and parses each once and hands it to
// every later walk while the file is unchanged, which costs a walk one stat a file instead of an
// open, a few reads and a parse. A file counts as unchanged while its device, inode, size and
// modification time are those it had when it was read, so an edit is seen by the next walk.
//
// Bounded (the least recently used file goes) and safe to use from several walks at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/search_walker.hpp"

namespace nimbrell::world {

// Reads the ignore file `name` relative to `dir_fd` (AT_FDCWD and a whole path for a file named by
// its path); `path` is its path in messages. Null when the file does not exist (a dangling link
// to one included) or holds no pattern; why it could not be read, and its broken lines, go to
// `errors`. Only a regular file is read.
[[nodiscard]] std::shared_ptr<IgnoreRules const> read_ignore_file(int dir_fd, char const* name, std::string const& path,
                                                                  std::vector<WalkError>& errors);

class IgnoreFileCache {
public:
    // How many files a cache holds unless told otherwise.
    static constexpr std::size_t default_capacity = 64;

    explicit IgnoreFileCache(std::size_t capacity = default_capacity);
    ~IgnoreFileCache();
    IgnoreFileCache(IgnoreFileCache const&) = delete;
    IgnoreFileCache& operator=(IgnoreFileCache const&) = delete;

    // `read_ignore_file(AT_FDCWD, path, path, errors)`, from the cache while the file is
    // unchanged. A broken line is reported to every walk, as a fresh read would report it.
    [[nodiscard]] std::shared_ptr<IgnoreRules const> rules(std::string const& path, std::vector<WalkError>& errors);

    // `world::global_excludes_path(env)`, with the configuration files that may name the file
    // read through the cache.
    [[nodiscard]] std::optional<std::filesystem::path> global_excludes_path(GitEnvironment const& env);

private:
    struct Version;
    struct RulesEntry;
    struct ConfigEntry;

    std::optional<std::string> core_excludes_file_of(std::filesystem::path const& config);

    std::size_t capacity_;
    std::mutex mutex_;               // the entry lock; never held while a file is read
    std::list<RulesEntry> rules_;    // most recently used first
    std::list<ConfigEntry> configs_; // most recently used first
};

} // namespace nimbrell::world
