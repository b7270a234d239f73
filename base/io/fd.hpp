// File descriptors for the file helpers in this folder: an owning handle that closes on scope exit,
// and a write that keeps going after interrupted or partial writes. Kept small and header-only so
// the POSIX handle never shows up in a public interface.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace korvane::io {

// Owns one file descriptor; move-only; closes it when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;

    // The descriptor, or -1 when empty.
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Whether a descriptor is held.
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

    // Gives up ownership: the descriptor is returned and no longer closed here.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor now; returns 0 or the errno of close(). Close errors matter for written
    // files (some file systems report a failed write-back only here), so callers that wrote check it.
    int close() noexcept {
        if (fd_ < 0) return 0;
        int const rc = ::close(std::exchange(fd_, -1));
        // Linux releases the descriptor even when close() fails, so it is never retried.
        return rc == 0 ? 0 : errno;
    }

private:
    void reset() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
};

// Writes all of `bytes` to `fd`: the first write() carries everything, and only a short write
// (a full disk, a signal) leads to further calls for the rest. Returns 0 or the errno.
inline int write_all(int fd, std::string_view bytes) noexcept {
    char const* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t const n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace korvane::io
