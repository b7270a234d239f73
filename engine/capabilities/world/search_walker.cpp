#include "engine/capabilities/world/search_walker.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io/fd.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/world/ignore_file_cache.hpp"

namespace nimbrell::world {

namespace {

using korvane::io::UniqueFd;

// The buffer a folder is listed into, a read at a time.
constexpr std::size_t dirent_buffer_bytes = 64 * 1024;

std::string system_message(int error_number) {
    // generic_category() goes through strerror_r, safe from any thread.
    return std::generic_category().message(error_number);
}

WalkError search_walker_error_at(std::string_view what, std::string_view path, int error_number) {
    std::string message{what};
    message += ' ';
    message += path;
    message += ": ";
    message += system_message(error_number);
    return WalkError{std::move(message), error_number};
}

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISLNK(mode)) return EntryKind::Symlink;
    return EntryKind::Other;
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out.append(folder);
    if (out.empty() || out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// One listed entry of a folder; the name lives in the folder's name buffer.
struct RawEntry {
    std::uint32_t name_offset;
    std::uint32_t name_length;
    EntryKind kind;
};

} // namespace

struct SearchWalker::State {
    // A folder being walked: its listing and where the walk stands in it.
    struct Frame {
        std::string names;
        std::vector<RawEntry> entries;
        std::size_t next = 0;
        std::size_t logical_length = 0; // length of its canonical path in `logical`
    };

    std::string root; // the root as given
    walk_skip::SkipPredicate skip;
    GitEnvironment env;
    std::shared_ptr<IgnoreFileCache> ignore_files; // null: every file read afresh

    bool started = false;
    std::string logical; // canonical path of the current folder, then of the current entry
    std::size_t logical_root_length = 0;
    std::vector<Frame> frames;
    std::unique_ptr<IgnoreStack> ignores;
    // Left uncleared: the listing writes what it returns, and a small folder then touches one page
    // of it rather than all sixteen.
    std::unique_ptr<char[]> dirent_buffer;

    std::optional<WalkEntry> start();
    std::optional<WalkEntry> advance();
    // Opens and lists the folder `logical` names (whose output path is `path`), reads its ignore
    // files and enters it; `opened`, when valid, is the folder already open. Problems go to
    // `errors`; returns whether the folder was entered.
    bool enter(std::string const& path, bool follow, std::vector<WalkError>& errors, UniqueFd opened = {});
    void add_parent_levels(std::vector<WalkError>& errors);
    // The rules of an ignore file that stays the same from walk to walk, named by its path.
    std::shared_ptr<IgnoreRules const> constant_rules(std::string const& path, std::vector<WalkError>& errors);
};

std::shared_ptr<IgnoreRules const> SearchWalker::State::constant_rules(std::string const& path,
                                                                       std::vector<WalkError>& errors) {
    if (ignore_files) return ignore_files->rules(path, errors);
    return read_ignore_file(AT_FDCWD, path.c_str(), path, errors);
}

SearchWalker::SearchWalker(std::unique_ptr<State> state) : state_(std::move(state)) {}
SearchWalker::SearchWalker(SearchWalker&&) noexcept = default;
SearchWalker& SearchWalker::operator=(SearchWalker&&) noexcept = default;
SearchWalker::~SearchWalker() = default;

std::optional<WalkEntry> SearchWalker::next() {
    if (!state_) return std::nullopt;
    if (!state_->started) {
        state_->started = true;
        return state_->start();
    }
    return state_->advance();
}

std::optional<WalkEntry> SearchWalker::State::start() {
    WalkEntry entry;
    entry.path = root;
    entry.depth = 0;
    // The root is followed when it is a link, so that a linked project folder can be searched.
    // A root is nearly always a folder that the caller has just looked at: opened as one first, it
    // needs no stat of its own, and the open is the one its listing uses. Anything else is looked
    // at as before.
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        struct stat st {};
        if (::stat(root.c_str(), &st) != 0) {
            int const err = errno;
            struct stat lst {};
            entry.kind = ::lstat(root.c_str(), &lst) == 0 ? kind_of_mode(lst.st_mode) : EntryKind::Other;
            entry.errors.push_back(search_walker_error_at("cannot read", root, err));
            return entry;
        }
        entry.kind = kind_of_mode(st.st_mode);
        if (entry.kind != EntryKind::Directory) return entry;
    }
    entry.kind = EntryKind::Directory;

    char* resolved = ::realpath(root.c_str(), nullptr);
    if (resolved == nullptr) {
        entry.errors.push_back(search_walker_error_at("cannot read folder", root, errno));
        return entry;
    }
    logical = resolved;
    std::free(resolved);
    if (logical == "/") logical.clear(); // entries then read "/name"
    logical_root_length = logical.size();

    std::shared_ptr<IgnoreRules const> global;
    std::optional<std::filesystem::path> const global_path =
        ignore_files ? ignore_files->global_excludes_path(env) : global_excludes_path(env);
    if (global_path) global = constant_rules(global_path->native(), entry.errors);
    ignores = std::make_unique<IgnoreStack>(std::move(global));
    add_parent_levels(entry.errors);
    enter(root, true, entry.errors, std::move(folder));
    return entry;
}

void SearchWalker::State::add_parent_levels(std::vector<WalkError>& errors) {
    if (logical_root_length == 0) return; // the root is "/": nothing above it
    // The folders above the root, outermost first, as lengths of prefixes of `logical`.
    std::vector<std::size_t> ends;
    ends.push_back(0); // "/" itself
    for (std::size_t i = 1; i < logical_root_length; ++i) {
        if (logical[i] == '/') ends.push_back(i);
    }
    // Only the ".gitignore" files from the innermost work-tree top above the root downwards can
    // ever apply, so the others are not read.
    std::vector<bool> has_git(ends.size(), false);
    int innermost_repo = -1;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        std::string const git = logical.substr(0, ends[k]) + "/.git";
        struct stat st {};
        if (::stat(git.c_str(), &st) == 0) {
            has_git[k] = true;
            innermost_repo = static_cast<int>(k);
        }
    }
    for (std::size_t k = 0; k < ends.size(); ++k) {
        std::string const folder = ends[k] == 0 ? std::string("/") : logical.substr(0, ends[k]);
        IgnoreStack::Level level;
        level.offset = ends[k] + 1;
        level.has_git = has_git[k];
        level.dot_ignore = constant_rules(join(folder, ".ignore"), errors);
        if (innermost_repo >= 0 && static_cast<int>(k) >= innermost_repo)
            level.gitignore = constant_rules(join(folder, ".gitignore"), errors);
        if (level.has_git && static_cast<int>(k) == innermost_repo) {
            if (std::optional<std::filesystem::path> exclude = repository_exclude_path(folder))
                level.exclude = constant_rules(exclude->native(), errors);
        }
        ignores->push(std::move(level));
    }
}

bool SearchWalker::State::enter(std::string const& path, bool follow, std::vector<WalkError>& errors, UniqueFd opened) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow) flags |= O_NOFOLLOW; // the listing said folder; never follow a link swapped in since
    UniqueFd fd = opened.valid() ? std::move(opened) : UniqueFd(::open(path.c_str(), flags));
    if (!fd.valid()) {
        errors.push_back(search_walker_error_at("cannot read folder", path, errno));
        return false;
    }

    Frame frame;
    frame.logical_length = logical.size();
    bool saw_ignore = false;
    bool saw_gitignore = false;
    bool saw_git = false;
    if (!dirent_buffer) dirent_buffer = std::make_unique_for_overwrite<char[]>(dirent_buffer_bytes);
    for (;;) {
        ssize_t const n = ::getdents64(fd.get(), dirent_buffer.get(), dirent_buffer_bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Keep what was listed; the folder is still walked as far as it could be read.
            errors.push_back(search_walker_error_at("cannot read folder", path, errno));
            break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            auto const* d = reinterpret_cast<struct dirent64 const*>(dirent_buffer.get() + at);
            at += d->d_reclen;
            char const* name = d->d_name;
            std::size_t const length = std::strlen(name);
            if (name[0] == '.') {
                if (length == 1 || (length == 2 && name[1] == '.')) continue;
                std::string_view const n_view(name, length);
                saw_ignore = saw_ignore || n_view == ".ignore";
                saw_gitignore = saw_gitignore || n_view == ".gitignore";
                saw_git = saw_git || n_view == ".git";
            }
            EntryKind kind = EntryKind::Other;
            switch (d->d_type) {
                case DT_REG:
                    kind = EntryKind::File;
                    break;
                case DT_DIR:
                    kind = EntryKind::Directory;
                    break;
                case DT_LNK:
                    kind = EntryKind::Symlink;
                    break;
                case DT_UNKNOWN: {
                    // Some file systems leave the type out of the listing.
                    struct stat st {};
                    if (::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of_mode(st.st_mode);
                    break;
                }
                default:
                    break;
            }
            frame.entries.push_back(
                RawEntry{static_cast<std::uint32_t>(frame.names.size()), static_cast<std::uint32_t>(length), kind});
            frame.names.append(name, length);
        }
    }

    IgnoreStack::Level level;
    level.offset = logical.size() + 1;
    if (saw_git) {
        // ".git" marks a work tree when it is a folder or a file (a linked work tree, a
        // submodule), seen through links; a dangling link does not count.
        struct stat st {};
        level.has_git = ::fstatat(fd.get(), ".git", &st, 0) == 0;
    }
    bool const in_repo = level.has_git || ignores->in_repository();
    if (saw_ignore) level.dot_ignore = read_ignore_file(fd.get(), ".ignore", join(path, ".ignore"), errors);
    if (saw_gitignore && in_repo)
        level.gitignore = read_ignore_file(fd.get(), ".gitignore", join(path, ".gitignore"), errors);
    if (level.has_git) {
        if (std::optional<std::filesystem::path> exclude = repository_exclude_path(path))
            level.exclude = constant_rules(exclude->native(), errors);
    }
    ignores->push(std::move(level));
    frames.push_back(std::move(frame));
    return true;
}

std::optional<WalkEntry> SearchWalker::State::advance() {
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next >= frame.entries.size()) {
            frames.pop_back();
            ignores->pop();
            continue;
        }
        RawEntry const raw = frame.entries[frame.next++];
        std::string_view const name(frame.names.data() + raw.name_offset, raw.name_length);
        bool const is_dir = raw.kind == EntryKind::Directory;

        logical.resize(frame.logical_length);
        logical += '/';
        logical.append(name);

        IgnoreMatch const verdict = ignores->match(logical, is_dir);
        if (verdict == IgnoreMatch::Ignore) continue;
        if (verdict == IgnoreMatch::None && name[0] == '.') continue; // hidden, and no rule asks for it
        if (is_dir && skip && korvane::text::is_valid_utf8(name) && (*skip)(name)) continue;

        WalkEntry entry;
        std::string_view const relative = std::string_view(logical).substr(logical_root_length + 1);
        entry.path = join(root, relative);
        entry.kind = raw.kind;
        entry.depth = frames.size();
        // Entering pushes a frame, so `frame` and `name` are not to be used after this.
        if (is_dir) (void)enter(entry.path, false, entry.errors);
        return entry;
    }
    return std::nullopt;
}

SearchWalker build_search_walker(std::filesystem::path root, walk_skip::SkipPredicate skip) {
    return build_search_walker(std::move(root), std::move(skip), GitEnvironment::from_process());
}

SearchWalker build_search_walker(std::filesystem::path root, walk_skip::SkipPredicate skip, GitEnvironment const& env,
                                 std::shared_ptr<IgnoreFileCache> ignore_files) {
    auto state = std::make_unique<SearchWalker::State>();
    state->root = root.native();
    state->skip = std::move(skip);
    state->env = env;
    state->ignore_files = std::move(ignore_files);
    return SearchWalker(std::move(state));
}

} // namespace nimbrell::world
