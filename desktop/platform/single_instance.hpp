// One running instance per desktop home. The first start holds an exclusive lock on
// "<home>/instance.lock", writes "instance.pid" and listens on a Unix socket in $XDG_RUNTIME_DIR
// (named after the home, so two homes do not meet); a later start sends its arguments and working
// folder there and ends. Both sides check that the peer runs as the same user.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::async {
class Runtime;
}

namespace korvane::platform {

// What a second start hands to the running one.
struct LaunchRequest {
    std::vector<std::string> args; // without the program name
    std::string cwd;
};

// The socket of the instance of `home`, in `runtime_dir` ($XDG_RUNTIME_DIR; /tmp when unset).
[[nodiscard]] std::filesystem::path instance_socket_path(std::filesystem::path const& home,
                                                         std::optional<std::filesystem::path> const& runtime_dir);

// Held by the running instance: the lock, and once `listen` ran, the socket. A guard that
// listens must be destroyed before the runtime it listens on.
class InstanceGuard {
public:
    ~InstanceGuard();
    InstanceGuard(InstanceGuard&&) noexcept;
    InstanceGuard& operator=(InstanceGuard&&) noexcept;

    // Accepts forwarded launches on `runtime`; `on_launch` runs on a runtime thread.
    [[nodiscard]] std::expected<void, std::string> listen(async::Runtime& runtime,
                                                          std::function<void(LaunchRequest)> on_launch);

    struct Impl;
    explicit InstanceGuard(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// The guard when this is the first instance; none after the launch was handed to the running
// one; an error when the running one holds the lock but does not answer within `wait_ms`.
[[nodiscard]] std::expected<std::optional<InstanceGuard>, std::string>
ensure_single_instance(std::filesystem::path const& home, std::filesystem::path const& socket_path,
                       LaunchRequest const& launch, int wait_ms = 9000);

} // namespace korvane::platform
