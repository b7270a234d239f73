// The managed states that command bodies reach through the call: the shell's `AppState`, the
// `DevServer` and the `TerminalManager`. Setup registers each once it exists; a command that needs
// one not registered yet answers "state not managed" instead of running.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvane::commands {

enum class ManagedKind : std::uint8_t { AppState, DevServer, TerminalManager };

class ManagedStates {
public:
    // Registers `state` under `kind`, replacing nothing: the first registration stays.
    void manage(ManagedKind kind, std::shared_ptr<void> state);
    // The state registered under `kind`, or null.
    [[nodiscard]] std::shared_ptr<void> find(ManagedKind kind) const;

private:
    mutable std::mutex lock_;
    std::array<std::shared_ptr<void>, 3> states_;
};

} // namespace korvane::commands
