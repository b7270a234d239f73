#include "engine/capabilities/world/ignore_file_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/fd.hpp"

namespace nimbrell::world {

namespace {

using korvane::io::UniqueFd;

WalkError cannot_read(std::string const& path, int error_number) {
    // generic_category() goes through strerror_r, safe from any thread.
    return WalkError{"cannot read ignore file " + path + ": " + std::generic_category().message(error_number),
                     error_number};
}

// Reads a whole small file relative to `dir_fd`. Returns 0, or the errno of the failure (EINVAL
// for something that is not a regular file).
int read_file_at(int dir_fd, char const* name, std::string& out) {
    out.clear();
    // O_NONBLOCK: an ignore file that is a named pipe would hold the open, and the walk, until a
    // writer came; only a regular file is read.
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // The status flags are those of the open above, where O_NONBLOCK is the only one F_SETFL
    // changes: setting none clears it, with no F_GETFL to ask first.
    if (::fcntl(fd.get(), F_SETFL, O_RDONLY) != 0) return errno;
    char buffer[16384];
    for (;;) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace

std::shared_ptr<IgnoreRules const> read_ignore_file(int dir_fd, char const* name, std::string const& path,
                                                    std::vector<WalkError>& errors) {
    std::string text;
    if (int const err = read_file_at(dir_fd, name, text); err != 0) {
        // A missing file (or a dangling link to one) is no file at all.
        if (err != ENOENT) errors.push_back(cannot_read(path, err));
        return nullptr;
    }
    std::vector<std::string> problems;
    auto rules = std::make_shared<IgnoreRules>(IgnoreRules::parse(text, &problems));
    for (std::string& problem : problems) errors.push_back(WalkError{path + ": " + problem, 0});
    if (rules->empty()) return nullptr;
    return rules;
}

// What tells one version of a file from another.
struct IgnoreFileCache::Version {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;

    static Version of(struct stat const& st) {
        Version v;
        v.device = st.st_dev;
        v.inode = st.st_ino;
        v.size = st.st_size;
        v.modified_seconds = st.st_mtim.tv_sec;
        v.modified_nanoseconds = st.st_mtim.tv_nsec;
        return v;
    }
    friend bool operator==(Version const&, Version const&) = default;
};

struct IgnoreFileCache::RulesEntry {
    std::string path;
    Version version;
    std::shared_ptr<IgnoreRules const> rules;
    std::vector<WalkError> problems; // the broken lines of the file
};

struct IgnoreFileCache::ConfigEntry {
    std::filesystem::path path;
    Version version;
    std::optional<std::string> excludes_file; // its core.excludesFile
};

namespace {

// The entry for `path` when it was read at `version`, moved to the front; null otherwise.
template <class Entry, class Path, class Version>
Entry const* fresh_entry(std::list<Entry>& entries, Path const& path, Version const& version) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->path != path) continue;
        if (!(it->version == version)) return nullptr;
        entries.splice(entries.begin(), entries, it);
        return &entries.front();
    }
    return nullptr;
}

// Puts `entry` first, in place of an older entry for its file, within `capacity`.
template <class Entry>
void keep(std::list<Entry>& entries, Entry entry, std::size_t capacity) {
    std::erase_if(entries, [&](Entry const& e) { return e.path == entry.path; });
    entries.push_front(std::move(entry));
    while (entries.size() > capacity) entries.pop_back();
}

} // namespace

IgnoreFileCache::IgnoreFileCache(std::size_t capacity) : capacity_(capacity) {}
IgnoreFileCache::~IgnoreFileCache() = default;

std::shared_ptr<IgnoreRules const> IgnoreFileCache::rules(std::string const& path, std::vector<WalkError>& errors) {
    // Taken before the read: should the file change while it is read, the entry is older than
    // what was read, and the next walk reads the file again.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing to read, as the read itself would find; any other failure is reported by it.
        if (errno == ENOENT) return nullptr;
        return read_ignore_file(AT_FDCWD, path.c_str(), path, errors);
    }
    if (!S_ISREG(st.st_mode)) return read_ignore_file(AT_FDCWD, path.c_str(), path, errors);
    Version const version = Version::of(st);
    {
        std::lock_guard const entry_lock(mutex_);
        if (RulesEntry const* entry = fresh_entry(rules_, path, version)) {
            errors.insert(errors.end(), entry->problems.begin(), entry->problems.end());
            return entry->rules;
        }
    }
    std::vector<WalkError> problems;
    std::shared_ptr<IgnoreRules const> rules = read_ignore_file(AT_FDCWD, path.c_str(), path, problems);
    errors.insert(errors.end(), problems.begin(), problems.end());
    // A file that could not be read whole is not kept: the next walk tries again.
    bool const read_whole =
        std::none_of(problems.begin(), problems.end(), [](WalkError const& e) { return e.error_number != 0; });
    if (read_whole && capacity_ > 0) {
        std::lock_guard const entry_lock(mutex_);
        keep(rules_, RulesEntry{path, version, rules, std::move(problems)}, capacity_);
    }
    return rules;
}

std::optional<std::string> IgnoreFileCache::core_excludes_file_of(std::filesystem::path const& config) {
    struct stat st {};
    // A configuration file that is missing or cannot be looked at sets nothing; one that is no
    // regular file is left to the plain read, which is what a walk without a cache does.
    if (::stat(config.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return world::core_excludes_file_of(config);
    Version const version = Version::of(st);
    {
        std::lock_guard const entry_lock(mutex_);
        if (ConfigEntry const* entry = fresh_entry(configs_, config, version)) return entry->excludes_file;
    }
    std::optional<std::string> value = world::core_excludes_file_of(config);
    if (capacity_ > 0) {
        std::lock_guard const entry_lock(mutex_);
        keep(configs_, ConfigEntry{config, version, value}, capacity_);
    }
    return value;
}

std::optional<std::filesystem::path> IgnoreFileCache::global_excludes_path(GitEnvironment const& env) {
    return world::global_excludes_path(
        env, [this](std::filesystem::path const& config) { return core_excludes_file_of(config); });
}

} // namespace nimbrell::world
