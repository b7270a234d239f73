// Opening a workspace's rewind store safely: several tasks, and separate processes of the
// application, may open the same store at once, and the first opening also initialises it. The
// opening checks the two folders, creates the store folder and runs the store's initialisation
// while holding an exclusive lock on "operation.lock" in the store folder, so initialisations of
// one store never overlap, in this process or another.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace korvane::workspace_lock {

// Why the store could not be opened.
struct OperationLockError {
    enum class Kind : std::uint8_t {
        Io,                   // `path` (or "workspace") could not be read, created, opened or locked
        StoreInsideWorkspace, // the store folder lies inside the workspace it would snapshot
        Init,                 // the store's own initialisation failed
    };
    Kind kind = Kind::Io;
    std::string path;
    std::string message;
    friend bool operator==(OperationLockError const&, OperationLockError const&) = default;
};

// Initialises or opens the store for the canonical workspace folder; the error text when it cannot.
using StoreInit = std::function<std::expected<void, std::string>(std::filesystem::path const& workspace)>;

// Canonicalises the workspace, refuses a store folder inside it, creates the store folder and its
// lock file, and runs `init` under the exclusive file lock. Blocks while it waits for the lock.
[[nodiscard]] std::expected<void, OperationLockError> acquire_operation_lock(std::filesystem::path const& workspace,
                                                                             std::filesystem::path const& store_dir,
                                                                             StoreInit const& init);

} // namespace korvane::workspace_lock
