#include "engine/capabilities/world/world.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/io/atomic_file.hpp"
#include "base/io/fd.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"
#include "engine/capabilities/world/ignore_file_cache.hpp"
#include "engine/capabilities/world/search_walker.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::world {

namespace fs = std::filesystem;
using korvane::async::Task;

namespace {

// Paths in messages: lossy UTF-8, so that a name the file system holds as arbitrary bytes can
// still be shown.
std::string shown(fs::path const& path) {
    return tool_paths::path_text_plain(path);
}

WorldError error(WorldErrorKind kind, std::string message) {
    return WorldError{std::move(message), kind};
}

std::unexpected<WorldError> fail(WorldErrorKind kind, std::string message) {
    return std::unexpected(error(kind, std::move(message)));
}

// "<what> <path>: <the system's text>".
std::unexpected<WorldError> system_failure(std::string_view what, fs::path const& path, int error_number) {
    std::string message{what};
    message += ' ';
    message += shown(path);
    message += ": ";
    message += std::generic_category().message(error_number);
    return fail(WorldErrorKind::Io, std::move(message));
}

// A path whose text holds a NUL cannot name a file: the system calls see the text only up to the
// NUL, so "victim.txt\0.bak" would reach victim.txt while the caller believes it wrote another name.
// Such a path is refused before any call; the message shows the NUL as "\0".
WorldResult<void> refuse_nul(fs::path const& path) {
    std::string const& text = path.native();
    if (text.find('\0') == std::string::npos) return {};
    std::string escaped;
    for (char c : shown(path)) {
        if (c == '\0')
            escaped += "\\0";
        else
            escaped += c;
    }
    return fail(WorldErrorKind::Refused, escaped + " holds a NUL character, which no file name can contain");
}

std::unexpected<WorldError> refused_outside(fs::path const& path, fs::path const& root) {
    return fail(WorldErrorKind::Refused, shown(path) + " is outside the world's root " + shown(root));
}

// The named components of a path as a component-wise walk sees them: a trailing separator and
// inner "." components say nothing about which entry is meant, so they are dropped (a leading "."
// is kept, it is the whole of "./").
struct SplitPath {
    fs::path anchor;             // root name and root folder, empty for a relative path
    std::vector<fs::path> names; // everything after the anchor
};

SplitPath split(fs::path const& path) {
    SplitPath out;
    out.anchor = path.root_path();
    for (fs::path const& part : path.relative_path()) {
        if (part.empty()) continue;
        if (part == "." && !out.names.empty()) continue;
        out.names.push_back(part);
    }
    return out;
}

fs::path world_join(SplitPath const& split, std::size_t count) {
    fs::path out = split.anchor;
    for (std::size_t i = 0; i < count; ++i) out /= split.names[i];
    return out;
}

// Whether `path` lies at or below `folder`, compared component by component, so that
// /work/project2 is not below /work/project.
bool lies_below(fs::path const& path, fs::path const& folder) {
    SplitPath const p = split(path);
    SplitPath const f = split(folder);
    if (p.anchor != f.anchor || p.names.size() < f.names.size()) return false;
    return std::equal(f.names.begin(), f.names.end(), p.names.begin());
}

// The canonical form of a configured folder, or the folder as given when it cannot be resolved
// (it may not exist yet): comparing against it then simply fails for paths elsewhere.
fs::path canonical_or_same(fs::path const& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    return ec ? folder : canonical;
}

fs::path joined_to_root(fs::path const& root, fs::path const& path) {
    return path.is_absolute() ? path : root / path;
}

// Everything a blocking step hands back: the value, or the error it met.
template <class T>
Task<WorldResult<T>> on_blocking_pool(korvane::async::Runtime& runtime, std::function<WorldResult<T>()> job) {
    // A thrown exception here is a fault of the step itself (an allocation failure, say), not of
    // the file system; it is reported as the failed task, never let out of the world.
    try {
        co_return co_await runtime.run_blocking(std::move(job));
    } catch (std::exception const& e) {
        co_return fail(WorldErrorKind::Io, std::string("background task failed: ") + e.what());
    } catch (...) {
        co_return fail(WorldErrorKind::Io, "background task failed");
    }
}

// One blocking step that may throw, inside a job that goes on after it: a thrown exception is
// reported as the step's failure, as `on_blocking_pool` reports it for a job of its own.
template <class T, class F>
WorldResult<T> guarded(F&& step) {
    try {
        return std::forward<F>(step)();
    } catch (std::exception const& e) {
        return fail(WorldErrorKind::Io, std::string("background task failed: ") + e.what());
    } catch (...) {
        return fail(WorldErrorKind::Io, "background task failed");
    }
}

// A combined job on the blocking pool; a job that could not be run at all is reported as a
// failed stat, the first step.
template <class R>
Task<R> combined_on_blocking_pool(korvane::async::Runtime& runtime, std::function<R()> job) {
    std::string failure = "background task failed";
    try {
        co_return co_await runtime.run_blocking(std::move(job));
    } catch (std::exception const& e) {
        failure += ": ";
        failure += e.what();
    } catch (...) {
    }
    R out;
    out.stat = fail(WorldErrorKind::Io, std::move(failure));
    co_return out;
}

// ---- blocking steps -------------------------------------------------------------------------

// Size and kind, links followed; a path that cannot be examined is reported as missing.
FileStat world_stat_file(fs::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileStat{};
    return FileStat{static_cast<std::uint64_t>(st.st_size), true, S_ISDIR(st.st_mode)};
}

// What a file that is not a regular one is, for the refusal of reading it as one.
std::string_view special_kind(mode_t mode) {
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The bytes of the file open as `fd` (with the flags of `world_read_whole_file`), whose fstat is
// `st`: a regular one of at most `read_limit_bytes`, anything else refused.
WorldResult<std::string> read_open_file(int fd, struct stat const& st, fs::path const& path) {
    if (S_ISDIR(st.st_mode)) return fail(WorldErrorKind::IsDirectory, shown(path) + " is a directory");
    // A device or a pipe is no file: /dev/zero never ends, a pipe waits on its writer, and the
    // size a device reports (0) says nothing about how much it yields.
    if (!S_ISREG(st.st_mode))
        return fail(WorldErrorKind::Refused,
                    shown(path) + " is " + std::string(special_kind(st.st_mode)) + ", not a regular file");
    // The status flags are those of that open, where O_NONBLOCK is the only one F_SETFL changes:
    // setting none clears it, with no F_GETFL to ask first.
    if (::fcntl(fd, F_SETFL, O_RDONLY) != 0) return system_failure("cannot read", path, errno);

    std::string content;
    if (st.st_size > 0)
        content.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), read_limit_bytes + 1)));
    // Read to the end rather than trusting st_size: the file may grow, and /proc files report 0.
    // The limit is checked while reading for the same reason.
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        ssize_t const n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_failure("cannot read", path, errno);
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > read_limit_bytes)
            return fail(WorldErrorKind::TooLarge,
                        shown(path) + " is larger than " + std::to_string(read_limit_bytes) + " bytes");
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

WorldResult<std::string> world_read_whole_file(fs::path const& path) {
    // Opened first and examined through the descriptor, so the file read is the file examined.
    // O_NONBLOCK: opening a named pipe that has no writer would wait for one forever, before any
    // check could refuse it. O_NOCTTY: a terminal opened here must not become ours.
    korvane::io::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        int const open_error = errno;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return fail(WorldErrorKind::NotFound, shown(path) + " does not exist");
        if (S_ISDIR(st.st_mode)) return fail(WorldErrorKind::IsDirectory, shown(path) + " is a directory");
        return system_failure("cannot open", path, open_error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(WorldErrorKind::NotFound, shown(path) + " does not exist");
    return read_open_file(fd.get(), st, path);
}

WorldResult<void> make_folders(fs::path const& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        // create_directories answers an existing non-folder with an error of its own making; an
        // existing folder (also one made by a racing call) is fine.
        if (fs::is_directory(path)) return {};
        return system_failure("cannot create folder", path, ec.value());
    }
    return {};
}

// Where a write lands when `path` is a symbolic link: the end of its chain of links, so that the
// link itself stays and its target gets the new content, as a plain write through it would.
WorldResult<fs::path> follow_links(fs::path path) {
    // The kernel's own limit on links followed while resolving one path.
    constexpr int link_limit = 40;
    for (int hops = 0; hops < link_limit; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::error_code ec;
        fs::path target = fs::read_symlink(path, ec);
        if (ec) return system_failure("cannot read link", path, ec.value());
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return system_failure("cannot write", path, ELOOP);
}

// Writes into an existing file that is not a regular one (a device, a pipe) the plain way:
// replacing it by a regular file would destroy what it is.
WorldResult<void> write_in_place(fs::path const& path, std::string_view bytes) {
    // O_NONBLOCK: opening a named pipe that no one reads would wait for a reader forever; without
    // one the open fails at once (ENXIO). Cleared afterwards so that the write itself waits for a
    // slow reader as a plain write would.
    korvane::io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return system_failure("cannot write", path, errno);
    // Of the flags of the open, F_SETFL changes only O_NONBLOCK: setting none clears it.
    if (::fcntl(fd.get(), F_SETFL, O_WRONLY) != 0) return system_failure("cannot write", path, errno);
    if (int const e = korvane::io::write_all(fd.get(), bytes); e != 0) return system_failure("cannot write", path, e);
    if (int const e = fd.close(); e != 0) return system_failure("cannot write", path, e);
    return {};
}

// Replaces the file at `path` by one holding `bytes`, so that a crash at any moment leaves either
// the old or the new content, never a torn file. The new file keeps an existing file's mode (and,
// where the system allows, its owner and group); a new file gets the mode a plain create would
// (base/io's atomic replacement).
WorldResult<void> replace_file(fs::path const& path, std::string_view bytes, LocalWorldOptions const& world) {
    TRY_ASSIGN(fs::path target, follow_links(path));
    // The confinement check saw a link whose target does not exist yet as a new file of that
    // name; the write would create the target wherever the link points, so that place must pass
    // the check too.
    if (world.root && target != path) {
        TRY_ASSIGN(target, resolve_writable_path(world, target));
    }

    struct stat existing {};
    bool const exists = ::stat(target.c_str(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode)) return system_failure("cannot write", path, EISDIR);
        if (!S_ISREG(existing.st_mode)) return write_in_place(target, bytes);
        // The rename needs only the folder's permission; a file the caller may not write stays
        // refused, as it would be for a plain write.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return system_failure("cannot write", path, errno);
    }

    // Calls of the world are not serialised: each write gets a temporary of its own. The folder
    // sync after the rename is not reported: the new content is already in place, and a folder
    // that cannot be synced (some file systems) is no write error.
    korvane::io::ReplaceOptions replace;
    replace.unique_temporary = true;
    replace.report_folder_sync = false;
    if (auto replaced = korvane::io::replace_file_atomic(target, bytes, replace); !replaced)
        return system_failure("cannot write", path, replaced.error().error_number);
    return {};
}

using FolderStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// The entries of the folder `path` open as `dir`, sorted by path.
WorldResult<std::vector<DirEntry>> list_open_folder(FolderStream dir, fs::path const& path) {
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(dir.get());
        if (entry == nullptr) break; // the end, or a failure: what was read so far is the listing
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..") continue;
        DirEntry out{path / fs::path(std::string(name)), false};
        if (entry->d_type == DT_UNKNOWN) {
            struct stat entry_st {};
            out.is_dir = ::lstat(out.path.c_str(), &entry_st) == 0 && S_ISDIR(entry_st.st_mode);
        } else {
            out.is_dir = entry->d_type == DT_DIR;
        }
        entries.push_back(std::move(out));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](DirEntry const& a, DirEntry const& b) { return a.path < b.path; });
    return entries;
}

WorldResult<std::vector<DirEntry>> read_folder(fs::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(WorldErrorKind::NotFound, shown(path) + " does not exist");
    if (!S_ISDIR(st.st_mode)) return fail(WorldErrorKind::NotDirectory, shown(path) + " is not a directory");

    FolderStream dir(::opendir(path.c_str()), &::closedir);
    if (!dir) return system_failure("cannot read folder", path, errno);
    return list_open_folder(std::move(dir), path);
}

// Whether a walk entry names a file, links followed. Where the walk is confined (`confine_to`), a
// link counts only when its target lies inside, as a direct path to it would be refused.
bool names_file(WalkEntry const& entry, std::optional<fs::path> const& confine_to) {
    if (entry.kind == EntryKind::File) return true;
    if (entry.kind == EntryKind::Directory) return false;
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return !confine_to || resolves_within(entry.path, *confine_to);
}

// The canonical root that walks of `world` stay inside, when its reads are confined.
std::optional<fs::path> walk_confinement(LocalWorldOptions const& world) {
    if (!world.root || world.writes_fenced) return std::nullopt;
    return canonical_or_same(*world.root);
}

SearchResult to_search_result(grep::LineSearchRun run) {
    SearchResult out;
    out.total_matches = run.results.match_count;
    out.files_searched = run.files_searched;
    out.lines.reserve(run.results.records.size());
    for (grep::LineRecord& record : run.results.records) {
        switch (record.kind) {
            case grep::LineRecordKind::Match:
                out.lines.push_back(
                    {SearchLineKind::Match, record.line_number, std::move(record.path), std::move(record.bytes)});
                break;
            case grep::LineRecordKind::Context:
                out.lines.push_back(
                    {SearchLineKind::Context, record.line_number, std::move(record.path), std::move(record.bytes)});
                break;
            case grep::LineRecordKind::Break:
                out.lines.push_back({SearchLineKind::Break, 0, {}, {}});
                break;
        }
    }
    return out;
}

// The query's compiled pattern: the one it brings, else its pattern compiled.
WorldResult<LineMatcher> query_matcher(SearchQuery& query) {
    if (query.matcher) return std::move(*query.matcher);
    auto matcher = LineMatcher::compile(query.pattern, {.case_insensitive = query.case_insensitive});
    if (!matcher) return fail(WorldErrorKind::Io, "invalid pattern '" + query.pattern + "': " + matcher.error());
    return std::move(*matcher);
}

} // namespace

// ---- resolution -------------------------------------------------------------------------------

WorldResult<fs::path> canonicalize_nearest(fs::path const& path) {
    TRY(refuse_nul(path));
    SplitPath const parts = split(path);
    std::size_t existing = parts.names.size(); // how many leading names make the current path
    for (;;) {
        fs::path current = world_join(parts, existing);
        // A relative path's last ancestor is the empty path, which stands for the current folder.
        if (current.empty()) current = ".";
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            std::error_code ec;
            fs::path canonical = fs::canonical(current, ec);
            if (ec) return system_failure("cannot resolve", current, ec.value());
            for (std::size_t i = existing; i < parts.names.size(); ++i) canonical /= parts.names[i];
            return canonical;
        }
        if (existing == 0) return fail(WorldErrorKind::Refused, "path has no resolvable ancestor");
        fs::path const& last = parts.names[existing - 1];
        if (last == "." || last == "..") return fail(WorldErrorKind::Refused, "path has no file name");
        --existing;
    }
}

WorldResult<fs::path> resolve_path(LocalWorldOptions const& world, fs::path const& path) {
    TRY(refuse_nul(path));
    if (!world.root) return path;
    fs::path const joined = joined_to_root(*world.root, path);
    if (world.writes_fenced) return joined;
    TRY_ASSIGN(fs::path canonical, canonicalize_nearest(joined));
    fs::path const root = canonical_or_same(*world.root);
    if (!lies_below(canonical, root)) return refused_outside(canonical, root);
    return canonical;
}

WorldResult<fs::path> resolve_writable_path(LocalWorldOptions const& world, fs::path const& path) {
    TRY(refuse_nul(path));
    if (world.read_only) return fail(WorldErrorKind::Refused, "this filesystem world is read-only");
    if (!world.root) return path;
    TRY_ASSIGN(fs::path canonical, canonicalize_nearest(joined_to_root(*world.root, path)));
    fs::path const root = canonical_or_same(*world.root);
    if (lies_below(canonical, root)) return canonical;
    for (fs::path const& extra : world.writable_roots) {
        if (lies_below(canonical, canonical_or_same(extra))) return canonical;
    }
    return refused_outside(canonical, root);
}

// ---- World: operations shared by every world -----------------------------------------------------

Task<WorldResult<std::string>> World::read_to_string(fs::path path) const {
    WorldResult<std::string> bytes = co_await read(path);
    if (!bytes) co_return bytes;
    if (!korvane::text::is_valid_utf8(*bytes))
        co_return fail(WorldErrorKind::NotText, shown(path) + " is not UTF-8 text");
    co_return bytes;
}

Task<WorldResult<void>> World::write_text(fs::path path, std::string text) const {
    co_return co_await write(std::move(path), std::move(text));
}

Task<WorldResult<void>> World::replace_unique(fs::path path, std::string old_text, std::string new_text) const {
    WorldResult<std::string> text = co_await read_to_string(path);
    CO_TRY(text);
    std::size_t const at = text->find(old_text);
    if (at == std::string::npos) co_return fail(WorldErrorKind::NotFound, "the text to replace was not found");
    // Looked for after the end of the first occurrence, so an overlapping one is not seen; an
    // empty text is found again at once and so never counts as unique.
    if (text->find(old_text, at + old_text.size()) != std::string::npos)
        co_return fail(WorldErrorKind::Refused, "the text to replace is not unique; include more context");
    std::string updated;
    updated.reserve(text->size() - old_text.size() + new_text.size());
    updated.append(*text, 0, at);
    updated += new_text;
    updated.append(*text, at + old_text.size());
    co_return co_await write_text(std::move(path), std::move(updated));
}

Task<Examined> World::examine(fs::path path, std::uint64_t read_limit) const {
    Examined out;
    out.stat = co_await stat(path);
    if (!out.stat || !out.stat->exists) co_return out;
    if (out.stat->is_dir)
        out.entries = co_await list_dir(std::move(path));
    else if (out.stat->size <= read_limit)
        out.bytes = co_await read(std::move(path));
    co_return out;
}

Task<ExaminedFiles> World::stat_and_list_files(fs::path path, walk_skip::SkipPredicate skip_dir,
                                               korvane::async::CancellationToken cancel) const {
    ExaminedFiles out;
    out.stat = co_await stat(path);
    if (out.stat && out.stat->exists && out.stat->is_dir)
        out.files = co_await list_files(std::move(path), std::move(skip_dir), std::move(cancel));
    co_return out;
}

Task<ExaminedSearch> World::stat_and_search(fs::path path, SearchQuery query, FileSkipPredicate file_root_skip) const {
    ExaminedSearch out;
    out.stat = co_await stat(path);
    if (!out.stat || !out.stat->exists) co_return out;
    if (!out.stat->is_dir) query.skip_file = std::move(file_root_skip);
    out.found = co_await search(std::move(path), std::move(query));
    co_return out;
}

// ---- LocalWorld ------------------------------------------------------------------------------------

LocalWorld::LocalWorld(korvane::async::Runtime& runtime, LocalWorldOptions options)
    : runtime_(&runtime), options_(std::move(options)), ignore_files_(std::make_shared<IgnoreFileCache>()) {}

std::string LocalWorld::describe() const {
    std::string text = options_.read_only       ? "local (read-only)"
                       : options_.writes_fenced ? "local (writes fenced)"
                                                : "local";
    if (options_.root)
        text += " at " + shown(*options_.root);
    else
        text += ", unfenced";
    return text;
}

fs::path LocalWorld::working_dir() const {
    if (options_.root) return *options_.root;
    std::error_code ec;
    fs::path current = fs::current_path(ec);
    return ec ? fs::path(".") : current;
}

std::optional<fs::path> LocalWorld::home_dir() const {
    return options_.user_folders.home;
}

Task<WorldResult<std::string>> LocalWorld::read(fs::path path) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    std::function<WorldResult<std::string>()> job = [resolved] { return world_read_whole_file(resolved); };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<void>> LocalWorld::write(fs::path path, std::string bytes) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_writable_path(options_, path));
    std::function<WorldResult<void>()> job = [resolved, bytes = std::move(bytes),
                                              world = options_]() -> WorldResult<void> {
        fs::path const parent = resolved.parent_path();
        if (!parent.empty()) TRY(make_folders(parent));
        return replace_file(resolved, bytes, world);
    };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<void>> LocalWorld::create_dir_all(fs::path path) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_writable_path(options_, path));
    std::function<WorldResult<void>()> job = [resolved] { return make_folders(resolved); };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<std::vector<DirEntry>>> LocalWorld::list_dir(fs::path path) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    std::function<WorldResult<std::vector<DirEntry>>()> job = [resolved] { return read_folder(resolved); };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<FileStat>> LocalWorld::stat(fs::path path) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    std::function<WorldResult<FileStat>()> job = [resolved]() -> WorldResult<FileStat> {
        return world_stat_file(resolved);
    };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<fs::path>> LocalWorld::canonicalize(fs::path path) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    co_return canonicalize_nearest(resolved);
}

Task<WorldResult<std::vector<std::string>>> LocalWorld::list_files(fs::path path, walk_skip::SkipPredicate skip_dir,
                                                                   korvane::async::CancellationToken cancel) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    std::function<WorldResult<std::vector<std::string>>()> job =
        [resolved, skip_dir = std::move(skip_dir), cancel = std::move(cancel), confine_to = walk_confinement(options_),
         user_folders = options_.user_folders,
         ignore_files = ignore_files_]() -> WorldResult<std::vector<std::string>> {
        std::vector<std::string> files;
        SearchWalker walker = build_search_walker(resolved, skip_dir, user_folders, ignore_files);
        while (std::optional<WalkEntry> entry = walker.next()) {
            if (cancel.is_cancelled()) break;
            if (names_file(*entry, confine_to)) files.push_back(std::move(entry->path));
        }
        return files;
    };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

Task<WorldResult<SearchResult>> LocalWorld::search(fs::path path, SearchQuery query) const {
    CO_TRY_ASSIGN(fs::path resolved, resolve_path(options_, path));
    WorldResult<LineMatcher> matcher = query_matcher(query);
    CO_TRY(matcher);
    grep::LineSearchJob search_job{
        .root = std::move(resolved),
        .matcher = std::move(*matcher),
        .dir_skip = std::move(query.skip_dir),
        .file_skip = std::move(query.skip_file),
        .cancel = std::move(query.cancel),
        .context_lines = query.context_lines,
        .limit = query.max_matches,
        .confine_to = walk_confinement(options_),
        .user_folders = options_.user_folders,
        .helpers = runtime_,
        .ignore_files = ignore_files_,
    };
    std::function<WorldResult<SearchResult>()> job = [search_job =
                                                          std::move(search_job)]() -> WorldResult<SearchResult> {
        return to_search_result(grep::run_line_search(search_job));
    };
    co_return co_await on_blocking_pool(*runtime_, std::move(job));
}

// The combined operations resolve the path inside their blocking step (for a world with a root,
// resolution looks at the disk too). Their jobs own copies of what they need, as every job here.

Task<Examined> LocalWorld::examine(fs::path path, std::uint64_t read_limit) const {
    std::function<Examined()> job = [path = std::move(path), read_limit, world = options_]() -> Examined {
        WorldResult<fs::path> const resolved = guarded<fs::path>([&] { return resolve_path(world, path); });
        if (!resolved) {
            Examined out;
            out.stat = std::unexpected(resolved.error());
            return out;
        }
        Examined out;
        // Opened first and examined through the descriptor, which is then the one read or listed:
        // the stat, the read's own open and its fstat in one open and one fstat. The flags are
        // those of `world_read_whole_file`; a path the open refuses is looked at as before.
        korvane::io::UniqueFd fd(::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
            out.stat = FileStat{static_cast<std::uint64_t>(st.st_size), true, S_ISDIR(st.st_mode)};
            if (S_ISDIR(st.st_mode)) {
                FolderStream dir(::fdopendir(fd.get()), &::closedir);
                if (dir) (void)fd.release(); // the stream owns it now
                out.entries = guarded<std::vector<DirEntry>>(
                    [&] { return dir ? list_open_folder(std::move(dir), *resolved) : read_folder(*resolved); });
            } else if (out.stat->size <= read_limit) {
                out.bytes = guarded<std::string>([&] { return read_open_file(fd.get(), st, *resolved); });
            }
            return out;
        }
        fd = korvane::io::UniqueFd();
        out.stat = world_stat_file(*resolved);
        if (!out.stat->exists) return out;
        if (out.stat->is_dir)
            out.entries = guarded<std::vector<DirEntry>>([&] { return read_folder(*resolved); });
        else if (out.stat->size <= read_limit)
            out.bytes = guarded<std::string>([&] { return world_read_whole_file(*resolved); });
        return out;
    };
    co_return co_await combined_on_blocking_pool(*runtime_, std::move(job));
}

Task<ExaminedFiles> LocalWorld::stat_and_list_files(fs::path path, walk_skip::SkipPredicate skip_dir,
                                                    korvane::async::CancellationToken cancel) const {
    std::function<ExaminedFiles()> job = [path = std::move(path), skip_dir = std::move(skip_dir),
                                          cancel = std::move(cancel), world = options_,
                                          ignore_files = ignore_files_]() -> ExaminedFiles {
        WorldResult<fs::path> const resolved = guarded<fs::path>([&] { return resolve_path(world, path); });
        if (!resolved) {
            ExaminedFiles out;
            out.stat = std::unexpected(resolved.error());
            return out;
        }
        ExaminedFiles out;
        out.stat = world_stat_file(*resolved);
        if (!out.stat->exists || !out.stat->is_dir) return out;
        out.files = guarded<std::vector<std::string>>([&]() -> WorldResult<std::vector<std::string>> {
            std::optional<fs::path> const confine_to = walk_confinement(world);
            std::vector<std::string> files;
            SearchWalker walker = build_search_walker(*resolved, skip_dir, world.user_folders, ignore_files);
            while (std::optional<WalkEntry> entry = walker.next()) {
                if (cancel.is_cancelled()) break;
                if (names_file(*entry, confine_to)) files.push_back(std::move(entry->path));
            }
            return files;
        });
        return out;
    };
    co_return co_await combined_on_blocking_pool(*runtime_, std::move(job));
}

Task<ExaminedSearch> LocalWorld::stat_and_search(fs::path path, SearchQuery query,
                                                 FileSkipPredicate file_root_skip) const {
    // The pattern is compiled here, on the calling thread, as `search` compiles it; its error is
    // reported only for a path that exists.
    WorldResult<LineMatcher> matcher = query_matcher(query);
    std::function<ExaminedSearch()> job = [path = std::move(path), query = std::move(query),
                                           matcher = std::move(matcher), file_root_skip = std::move(file_root_skip),
                                           world = options_, runtime = runtime_,
                                           ignore_files = ignore_files_]() mutable -> ExaminedSearch {
        WorldResult<fs::path> resolved = guarded<fs::path>([&] { return resolve_path(world, path); });
        if (!resolved) {
            ExaminedSearch out;
            out.stat = std::unexpected(resolved.error());
            return out;
        }
        ExaminedSearch out;
        out.stat = world_stat_file(*resolved);
        if (!out.stat->exists) return out;
        if (!matcher) {
            out.found = std::unexpected(matcher.error());
            return out;
        }
        out.found = guarded<SearchResult>([&]() -> WorldResult<SearchResult> {
            grep::LineSearchJob search_job{
                .root = std::move(*resolved),
                .matcher = std::move(*matcher),
                .dir_skip = std::move(query.skip_dir),
                .file_skip = out.stat->is_dir ? std::move(query.skip_file) : std::move(file_root_skip),
                .cancel = std::move(query.cancel),
                .context_lines = query.context_lines,
                .limit = query.max_matches,
                .confine_to = walk_confinement(world),
                .user_folders = world.user_folders,
                .helpers = runtime,
                .ignore_files = ignore_files,
            };
            return to_search_result(grep::run_line_search(std::move(search_job)));
        });
        return out;
    };
    co_return co_await combined_on_blocking_pool(*runtime_, std::move(job));
}

std::shared_ptr<World> default_local_world(korvane::async::Runtime& runtime, GitEnvironment user_folders) {
    LocalWorldOptions options;
    options.user_folders = std::move(user_folders);
    return std::make_shared<LocalWorld>(runtime, std::move(options));
}

} // namespace nimbrell::world
