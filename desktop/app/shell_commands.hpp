// The command bodies the application shell owns itself: its status, the device id, the revision
// author, the page's error log and the folder a launch asked to open. Each is registered with the
// dispatcher by name.
#pragma once

#include "desktop/app/launch_args.hpp"
#include "desktop/commands/dispatch.hpp"

#include <filesystem>

namespace korvane::shell_commands {

// The application's version as the page and the status reply show it.
inline constexpr char version[] = "0.1.0";

// Registers the shell's bodies, all working in the desktop home `home`; the page takes the folder
// a launch asked to open out of `pending`, which must outlive the dispatcher.
void register_bodies(commands::Dispatcher& dispatcher, std::filesystem::path const& home,
                     lib::PendingOpenWorkspace& pending);

} // namespace korvane::shell_commands
