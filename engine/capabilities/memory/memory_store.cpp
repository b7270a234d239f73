/*
 * Reads, appends to and prunes Markdown memory files, and lists them. Every write goes through a
 * FolderLock on the file's folder. remember_entry and append_entry create the folder, take the
 * lock and call append_locked, which adds the protecting ".gitignore" for a local store and then
 * appends one line in a single write. forget_matching locks only a folder that already exists,
 * filters the lines and replaces the file atomically. Readers take no lock, and read_entries and
 * forget_matching both parse through split_lines and entry_of, so they agree on what an entry is.
 */
#include "engine/capabilities/memory/memory_store.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/io/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::memory_store {

namespace fs = std::filesystem;
using korvane::io::IoError;

namespace {

// Goes with the error number EINVAL in read_utf8; render_listing turns EINVAL back into this text.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

IoError system_error(std::string_view what, fs::path const& path, int error_number) {
    return IoError::from_errno(what, path, error_number);
}

// An exclusive lock on a folder, held while one writer reads and changes a memory file in it.
class FolderLock {
public:
    // Opens the folder itself and blocks until an exclusive flock is granted, retrying when a
    // signal interrupts the wait. On any other failure the descriptor is closed before returning.
    // Each call opens a new descriptor, and flock locks on separate open descriptions conflict, so
    // two threads of one process wait for each other just as two processes do.
    static std::expected<FolderLock, IoError> acquire(fs::path const& folder) {
        int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(system_error("cannot open", folder, errno));
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int const error = errno;
            ::close(fd);
            return std::unexpected(system_error("cannot lock", folder, error));
        }
        return FolderLock(fd);
    }
    // Moving leaves -1 behind, so only the last owner closes the descriptor and releases the lock.
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&&) = delete;
    FolderLock(FolderLock const&) = delete;
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_;
};

// The lines of a text split at "\n", each without a carriage return before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // The loop runs while start <= size so that the text after the last line feed, even if empty,
    // is still pushed. Example: "a\r\nb\n" yields "a" and "b". "a\n\n" yields "a" and one empty
    // line, because only the final empty piece is dropped. An empty text yields no lines.
    while (start <= text.size()) {
        std::size_t const end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // A final line feed ends the last line; it does not begin another.
    if (!lines.empty() && lines.back().empty() && (text.empty() || text.back() == '\n')) lines.pop_back();
    return lines;
}

// The entry text of a line, if it is an entry.
std::optional<std::string_view> entry_of(std::string_view line) {
    // Only the dash and one space are removed: "-  two blanks" gives " two blanks", while "-x" and
    // a lone "-" are not entries.
    std::string_view const trimmed = korvane::text::trim(line);
    if (!trimmed.starts_with("- ")) return std::nullopt;
    return trimmed.substr(2);
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    // Sizes are compared first. Because only ASCII letters are lowered, "Ä" and "ä" stay
    // different.
    return a.size() == b.size() && korvane::text::ascii_lower(a) == korvane::text::ascii_lower(b);
}

// Lower-cases with ICU's root locale, so non-ASCII letters such as "Ä" fold too; forget_matching
// applies it to both the keyword and each line.
std::string unicode_lower(std::string_view text) {
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    wide.toLower(icu::Locale::getRoot());
    std::string out;
    wide.toUTF8String(out);
    return out;
}

// The whole file as UTF-8 text; a missing file is an error whose not_found() holds.
std::expected<std::string, IoError> read_utf8(fs::path const& path) {
    auto bytes = korvane::io::read_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Invalid UTF-8 is reported as an error with EINVAL rather than returned as text, so callers
    // treat it like any other read failure.
    if (!korvane::text::is_valid_utf8(*bytes)) return std::unexpected(IoError{std::string(kNotUtf8), EINVAL});
    return std::move(*bytes);
}

// The folder's ".gitignore" rules, if it holds a regular file of that name.
std::optional<world::IgnoreRules> gitignore_in(fs::path const& folder) {
    std::error_code code;
    fs::path const file = folder / ".gitignore";
    // symlink_status looks at the name itself, so a symbolic link named ".gitignore" is not read;
    // any error counts as no rules.
    if (!fs::is_regular_file(fs::symlink_status(file, code)) || code) return std::nullopt;
    auto text = korvane::io::read_file(file);
    if (!text) return std::nullopt;
    return world::IgnoreRules::parse(*text);
}

// One rule set's verdict on the file at `relative`, or failing that on its nearest folder that
// has one: a rule on a folder covers everything below it.
world::IgnoreMatch verdict(world::IgnoreRules const& rules, fs::path const& relative) {
    // Example: with the rule "local" and the relative path ".nimbrell/local/memory.md", the file
    // itself gives None. Then ".nimbrell/local" is tried as a folder and matches, so the verdict
    // is Ignore. The loop stops at the first verdict that is not None, or when no slash is left.
    std::string path = relative.generic_string();
    world::IgnoreMatch found = rules.match(path, false);
    while (found == world::IgnoreMatch::None) {
        std::size_t const slash = path.rfind('/');
        if (slash == std::string::npos) break;
        path.resize(slash);
        found = rules.match(path, true);
    }
    return found;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes, fs::path const& path) {
    // Loops because write may store fewer bytes than asked, or be interrupted by a signal before
    // writing anything.
    while (!bytes.empty()) {
        ssize_t const wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_error("cannot write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The append itself; the caller holds the folder's lock.
std::expected<void, IoError> append_locked(MemoryStore const& store, std::string_view note) {
    fs::path const folder = store.memory_path.parent_path();
    // ignored_by_gitignores runs on every local append, but the "*" file is only created when
    // nothing at all has that name, not even a dangling link. An existing or edited ".gitignore"
    // is therefore never replaced.
    if (store.is_local && !ignored_by_gitignores(store.memory_path)) {
        std::error_code code;
        fs::path const gitignore = folder / ".gitignore";
        if (!fs::exists(fs::symlink_status(gitignore, code))) {
            auto written = korvane::io::write_file_atomic(gitignore, "*\n");
            if (!written) return std::unexpected(std::move(written.error()));
        }
    }
    // If the file is missing or not UTF-8, no separator is added. Otherwise one is added when the
    // last byte is not a line feed, so the new entry never joins the end of the previous line.
    auto current = read_utf8(store.memory_path);
    bool const separate = current && !current->empty() && current->back() != '\n';
    std::string line;
    if (separate) line.push_back('\n');
    line.append("- ").append(korvane::text::trim(note)).append("\n");
    // O_APPEND puts the bytes at the end even if the file grew since it was read; O_CREAT lets the
    // first append create the file.
    int const fd = ::open(store.memory_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(system_error("cannot open", store.memory_path, errno));
    // One write: a reader never sees the separator without the entry.
    auto written = write_all(fd, line, store.memory_path);
    // A close failure is reported only when the write succeeded; a failed write keeps its own
    // error.
    if (::close(fd) != 0 && written) return std::unexpected(system_error("cannot close", store.memory_path, errno));
    return written;
}

std::expected<FolderLock, IoError> lock_creating(fs::path const& folder) {
    std::error_code code;
    // Creating the folders first lets the lock be taken on a folder that did not exist yet.
    // forget_matching does not use this and never creates folders.
    fs::create_directories(folder, code);
    if (code) return std::unexpected(IoError::from_errno("cannot create", folder, code.value()));
    return FolderLock::acquire(folder);
}

} // namespace

MemoryStore with_file_in(fs::path const& folder) {
    return MemoryStore{folder / "memory.md", false};
}

MemoryStore local_memory_path(fs::path const& folder) {
    return MemoryStore{folder / "local" / "memory.md", true};
}

std::vector<std::string> read_entries(MemoryStore const& store) {
    std::error_code code;
    std::uintmax_t const size = fs::file_size(store.memory_path, code);
    // A missing or unreadable file gives no entries and no error.
    if (code) return {};
    std::string text;
    // A small file must be valid UTF-8 as a whole or it yields no entries. A large one is only
    // sampled at its end and converted with lossy_utf8 instead of being rejected.
    if (size <= kReadWindow) {
        auto read = read_utf8(store.memory_path);
        if (read) text = std::move(*read);
    } else {
        auto bytes = korvane::io::read_file(store.memory_path);
        std::string_view window;
        // If the file shrank below the window between file_size and read_file, the window stays
        // empty and no entries result.
        if (bytes && bytes->size() > kReadWindow) window = std::string_view(*bytes).substr(bytes->size() - kReadWindow);
        // The window's first line may be cut: it starts after the first line feed.
        if (std::size_t const feed = window.find('\n'); feed != std::string_view::npos) window.remove_prefix(feed + 1);
        text = korvane::text::lossy_utf8(window);
    }
    std::vector<std::string> entries;
    for (std::string_view line : split_lines(text))
        if (auto entry = entry_of(line)) entries.emplace_back(*entry);
    return entries;
}

std::expected<Remembered, IoError> remember_entry(MemoryStore const& store, std::string_view note) {
    std::string_view const trimmed = korvane::text::trim(note);
    // The lock is held across the duplicate check and the append, so two writers with the same
    // note cannot both see it missing and both add it. The check sees only what read_entries sees:
    // in a large file, entries before the last window are not compared.
    auto lock = lock_creating(store.memory_path.parent_path());
    if (!lock) return std::unexpected(std::move(lock.error()));
    for (auto const& entry : read_entries(store))
        if (ascii_equal_ignoring_case(korvane::text::trim(entry), trimmed)) return Remembered::AlreadyPresent;
    auto appended = append_locked(store, trimmed);
    if (!appended) return std::unexpected(std::move(appended.error()));
    return Remembered::Added;
}

std::expected<void, IoError> append_entry(MemoryStore const& store, std::string_view note) {
    auto lock = lock_creating(store.memory_path.parent_path());
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Unlike remember_entry, this makes no duplicate check.
    return append_locked(store, note);
}

std::expected<std::vector<std::string>, IoError> forget_matching(MemoryStore const& store, std::string_view keyword) {
    std::vector<std::string> removed;
    fs::path const folder = store.memory_path.parent_path();
    std::error_code code;
    // A missing folder, like a missing or non-UTF-8 file below, means nothing to remove and is not
    // an error; no folder is created.
    if (!fs::is_directory(folder, code)) return removed;
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto text = read_utf8(store.memory_path);
    if (!text) return removed;
    std::string const needle = unicode_lower(keyword);
    std::vector<std::string_view> kept;
    for (std::string_view line : split_lines(*text)) {
        auto const entry = entry_of(line);
        // The test runs on the whole trimmed line, dash included, so the keyword "-" matches every
        // entry. Non-entry lines are kept whatever they contain.
        if (entry && unicode_lower(korvane::text::trim(line)).find(needle) != std::string::npos) {
            removed.emplace_back(*entry);
        } else {
            kept.push_back(line);
        }
    }
    // With no match, the file is left byte for byte as it was.
    if (removed.empty()) return removed;
    std::string rewritten;
    // Kept lines are joined with line feeds. Because split_lines dropped carriage returns, CRLF
    // lines come back as LF. Removing every line leaves an empty file rather than a lone line
    // feed.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) rewritten.push_back('\n');
        rewritten.append(kept[i]);
    }
    if (!rewritten.empty()) rewritten.push_back('\n');
    // Replaced as a whole: a crash or a reader meanwhile sees the old content or the new one.
    korvane::io::ReplaceOptions options;
    auto written = korvane::io::replace_file_atomic(store.memory_path, rewritten, options);
    if (!written) return std::unexpected(std::move(written.error()));
    return removed;
}

std::expected<std::string, IoError> read_text(MemoryStore const& store) {
    auto text = read_utf8(store.memory_path);
    // Only not-found becomes an empty text; other errors, such as the path being a folder, are
    // passed on.
    if (!text && text.error().not_found()) return std::string();
    return text;
}

std::expected<std::string, IoError> render_listing(std::vector<std::pair<std::string, MemoryStore>> const& scopes) {
    std::string out;
    for (auto const& [label, store] : scopes) {
        auto text = read_text(store);
        std::string const shown = tool_paths::path_text_plain(store.memory_path);
        if (!text) {
            int const number = text.error().error_number;
            // The message is rebuilt from the error number alone, with the shown path in front.
            // EINVAL gives the UTF-8 message, and other numbers give their system text.
            std::string const reason =
                number == EINVAL ? std::string(kNotUtf8) : std::generic_category().message(number);
            return std::unexpected(IoError{shown + ": " + reason, number});
        }
        // A file holding only whitespace, or nothing, is skipped and adds no section.
        if (korvane::text::trim(*text).empty()) continue;
        if (!out.empty()) out.append("\n\n");
        out.append("## ").append(shown).append("\n\n[").append(label).append("]\n").append(*text);
    }
    return out;
}

bool ignored_by_gitignores(fs::path const& memory_path) {
    // Nearest first; git reads no ".gitignore" above the top of the repository.
    std::vector<std::pair<fs::path, world::IgnoreRules>> sets;
    fs::path folder = memory_path.parent_path();
    for (;;) {
        // Rule sets are collected nearest first. The folder holding ".git" still contributes its
        // own ".gitignore" before the walk stops there. Outside a repository, the walk goes on up
        // to the root.
        if (auto rules = gitignore_in(folder)) sets.emplace_back(folder, std::move(*rules));
        std::error_code code;
        if (fs::exists(fs::symlink_status(folder / ".git", code))) break;
        fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) break;
        folder = std::move(parent);
    }
    for (auto const& [base, rules] : sets) {
        world::IgnoreMatch const found = verdict(rules, memory_path.lexically_relative(base));
        // The first set with any verdict decides, so a nearer "!memory.md" outweighs a farther
        // "*.md". Any verdict other than Ignore means not ignored.
        if (found != world::IgnoreMatch::None) return found == world::IgnoreMatch::Ignore;
    }
    return false;
}

} // namespace nimbrell::memory_store
