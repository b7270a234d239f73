/*
 * Opens a workspace's store under an exclusive flock on "operation.lock" in the store folder. The
 * workspace path must resolve to an existing folder, and the store may not lie inside it. The
 * store folder and lock file are created on demand, and the caller's initialisation runs only
 * while the lock is held. The lock is released explicitly after initialisation, and the descriptor
 * is closed by LockFile on every return path.
 */
#include "desktop/driver/workspace_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace korvane::workspace_lock {
namespace {

// Builds an Io error; the path is the failing file or folder, or the literal "workspace" when the
// workspace cannot be resolved.
OperationLockError io_error(std::string path, std::string message) {
    return OperationLockError{OperationLockError::Kind::Io, std::move(path), std::move(message)};
}

// Whether `inner` is `outer` or below it, by whole path components.
bool within(std::filesystem::path const& inner, std::filesystem::path const& outer) {
    // Walks both paths component by component, so "/a/bc" is not inside "/a/b", while "/a/b/c" and
    // "/a/b" itself are.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue; // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// The lock file, closed when it goes.
class LockFile {
public:
    // Owns one descriptor, which may be negative when open failed. It cannot be copied, so the
    // descriptor is closed exactly once.
    explicit LockFile(int fd) : fd_(fd) {}
    LockFile(LockFile const&) = delete;
    LockFile& operator=(LockFile const&) = delete;
    ~LockFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

} // namespace

std::expected<void, OperationLockError> acquire_operation_lock(std::filesystem::path const& workspace,
                                                               std::filesystem::path const& store_dir,
                                                               StoreInit const& init) {
    std::error_code error;
    // canonical needs the workspace to exist and resolves links, so a missing folder fails here
    // before anything is created.
    std::filesystem::path const canonical = std::filesystem::canonical(workspace, error);
    if (error) return std::unexpected(io_error("workspace", error.message()));
    // The store would snapshot itself, and a rollback would delete it.
    std::filesystem::path const store = std::filesystem::absolute(store_dir).lexically_normal();
    // The store is refused before create_directories, so a refused store folder is never made.
    if (within(store, canonical))
        return std::unexpected(OperationLockError{OperationLockError::Kind::StoreInsideWorkspace, store_dir.string(),
                                                  "store inside workspace: " + store_dir.string()});
    std::filesystem::create_directories(store_dir, error);
    if (error) return std::unexpected(io_error(store_dir.string(), error.message()));

    std::filesystem::path const lock_path = store_dir / "operation.lock";
    // O_CREAT makes the lock file on first use with mode 0600; O_CLOEXEC keeps child processes
    // from inheriting the descriptor.
    LockFile lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd() < 0) return std::unexpected(io_error(lock_path.string(), std::strerror(errno)));
    // flock blocks until no other descriptor holds the lock, in this or another process; a signal
    // interruption retries, and any other error is returned.
    while (::flock(lock.fd(), LOCK_EX) != 0)
        if (errno != EINTR) return std::unexpected(io_error(lock_path.string(), std::strerror(errno)));

    auto initialised = init(canonical);
    // The lock is dropped before the init result is examined. A failed unlock is reported as an Io
    // error even when the initialisation succeeded.
    if (::flock(lock.fd(), LOCK_UN) != 0) return std::unexpected(io_error(lock_path.string(), std::strerror(errno)));
    if (!initialised)
        return std::unexpected(
            OperationLockError{OperationLockError::Kind::Init, store_dir.string(), initialised.error()});
    return {};
}

} // namespace korvane::workspace_lock
