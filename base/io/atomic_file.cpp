#include "base/io/atomic_file.hpp"

#include "base/io/fd.hpp"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::io {

namespace {

std::filesystem::path with_suffix(std::filesystem::path path, char const* suffix) {
    path += suffix;
    return path;
}

std::filesystem::path folder_of(std::filesystem::path const& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Makes a rename in `folder` durable: without this the new directory entry may be lost on a power
// cut even though the file's data was synced.
int sync_folder(std::filesystem::path const& folder) noexcept {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return errno;
    if (::fsync(fd.get()) != 0 && errno != EINVAL) // EINVAL: this file system cannot sync folders
        return errno;
    return 0;
}

// A hidden name beside `target` that no other write picks: random, and short enough for the file
// system's name limit however long the target's name is.
std::filesystem::path unique_temporary_beside(std::filesystem::path const& target, std::mt19937_64& random) {
    constexpr std::size_t name_room = 200; // NAME_MAX is 255; ".", "." + 16 digits and ".tmp" remain
    std::string name = target.filename().native();
    if (name.size() > name_room) name.resize(name_room);
    static constexpr char digits[] = "0123456789abcdef";
    std::string tag(16, '0');
    std::uint64_t bits = random();
    for (char& c : tag) {
        c = digits[bits & 0xF];
        bits >>= 4;
    }
    return target.parent_path() / ("." + name + "." + tag + ".tmp");
}

// Creates the temporary for a write of `path` with `mode` given to open(); sets `temp` to its name.
std::expected<UniqueFd, IoError> create_temporary(std::filesystem::path const& path, bool unique, mode_t mode,
                                                  std::filesystem::path& temp) {
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    if (unique) {
        std::mt19937_64 random(std::random_device{}());
        UniqueFd fd;
        for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
            temp = unique_temporary_beside(path, random);
            fd = UniqueFd(::open(temp.c_str(), flags, mode));
            if (!fd.valid() && errno != EEXIST) break;
        }
        if (!fd.valid()) return std::unexpected(IoError::from_errno("cannot create", temp, errno));
        return fd;
    }
    temp = with_suffix(path, ".tmp");
    // A ".tmp" left by a crash may carry another mode, or be a link planted elsewhere; opening it
    // would keep either. Remove it so that the temporary is always one we have just created.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(IoError::from_errno("cannot remove stale", temp, errno));
    UniqueFd fd(::open(temp.c_str(), flags, mode));
    if (!fd.valid()) return std::unexpected(IoError::from_errno("cannot create", temp, errno));
    return fd;
}

} // namespace

std::expected<void, IoError> replace_file_atomic(std::filesystem::path const& path, std::string_view bytes,
                                                 ReplaceOptions const& options) {
    if (!path.has_filename()) return std::unexpected(IoError::from_errno("cannot write", path, EISDIR));

    struct stat existing {};
    bool const keep_existing = !options.mode && ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    std::filesystem::path temp;
    // 0666 without a mode of its own: the umask narrows it exactly as it would for a plain create.
    auto created = create_temporary(path, options.unique_temporary, options.mode.value_or(0666), temp);
    if (!created) return std::unexpected(std::move(created.error()));
    UniqueFd fd = std::move(*created);

    auto fail = [&](char const* what, int error) {
        fd.close();
        ::unlink(temp.c_str());
        return std::unexpected(IoError::from_errno(what, temp, error));
    };

    if (options.mode) {
        // The umask may have narrowed the mode given to open(); set it exactly while the file is empty.
        if (::fchmod(fd.get(), *options.mode & 07777) != 0) return fail("cannot set the mode of", errno);
    } else if (keep_existing) {
        // Owner and group carry over where the system lets us (the owner only for root, the group
        // when we belong to it); the mode is set afterwards, since a change of owner clears the
        // set-id bits.
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
            if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0)
                (void)::fchown(fd.get(), static_cast<uid_t>(-1), existing.st_gid);
        }
        if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail("cannot set the mode of", errno);
    }
    if (int const error = write_all(fd.get(), bytes); error != 0) return fail("cannot write", error);
    if (::fsync(fd.get()) != 0) return fail("cannot sync", errno);
    if (int const error = fd.close(); error != 0) return fail("cannot close", error);

    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int const error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(IoError::from_errno("cannot replace", path, error));
    }
    auto const folder = folder_of(path);
    if (int const error = sync_folder(folder); error != 0 && options.report_folder_sync)
        return std::unexpected(IoError::from_errno("cannot sync folder", folder, error));
    return {};
}

std::expected<void, IoError> write_file_atomic(std::filesystem::path const& path, std::string_view bytes, mode_t mode) {
    ReplaceOptions options;
    options.mode = mode;
    return replace_file_atomic(path, bytes, options);
}

std::expected<void, IoError> write_json_atomic(std::filesystem::path const& path, std::string_view json_text,
                                               mode_t mode) {
    return write_file_atomic(path, json_text, mode);
}

std::expected<void, IoError> write_json_atomic(std::filesystem::path const& path, json::Value const& value,
                                               JsonStyle style, mode_t mode) {
    std::string text;
    try {
        text = value.dump(style == JsonStyle::Pretty ? 2 : -1);
    } catch (json::Value::exception const& e) {
        // Only a string holding invalid UTF-8 makes dump() throw.
        return std::unexpected(IoError{"cannot write " + path.string() + " as JSON: " + e.what(), EINVAL});
    }
    return write_file_atomic(path, text, mode);
}

std::expected<std::string, IoError> read_file(std::filesystem::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::from_errno("cannot open", path, errno));

    std::string content;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<std::size_t>(st.st_size));

    // Read to the end rather than trusting st_size: the file may grow, and /proc files report 0.
    char buffer[64 * 1024];
    for (;;) {
        ssize_t const n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno("cannot read", path, errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::expected<std::filesystem::path, IoError> move_aside_corrupt(std::filesystem::path const& path) {
    auto corrupt = with_suffix(path, ".corrupt");
    if (::rename(path.c_str(), corrupt.c_str()) != 0)
        return std::unexpected(IoError::from_errno("cannot move aside", path, errno));
    // The move already happened; a failed folder sync only risks the old name coming back after a
    // power cut, which the next load handles the same way.
    (void)sync_folder(folder_of(path));
    return corrupt;
}

std::expected<JsonStoreLoad, IoError> load_json_store(std::filesystem::path const& path) {
    auto text = read_file(path);
    if (!text) {
        if (text.error().not_found()) return JsonStoreLoad{};
        return std::unexpected(std::move(text.error()));
    }

    std::string reason;
    try {
        return JsonStoreLoad{json::Value::parse(*text), std::nullopt, {}};
    } catch (json::Value::exception const& e) {
        reason = e.what();
    }

    auto moved = move_aside_corrupt(path);
    if (!moved) return std::unexpected(std::move(moved.error()));
    return JsonStoreLoad{std::nullopt, std::move(*moved), std::move(reason)};
}

} // namespace korvane::io
