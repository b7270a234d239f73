// The command bodies the application shell owns itself: its status, the device id, the revision
// author and the page's error log. Each is registered with the dispatcher by name.
#pragma once

#include "desktop/commands/dispatch.hpp"

#include <filesystem>

namespace korvane::shell_commands {

// The application's version as the page and the status reply show it.
inline constexpr char version[] = "0.1.0";

// Registers the shell's bodies, all working in the desktop home `home`.
void register_bodies(commands::Dispatcher& dispatcher, std::filesystem::path const& home);

} // namespace korvane::shell_commands
