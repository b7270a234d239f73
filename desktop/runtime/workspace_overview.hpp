// One line that sums up what a folder holds, for the session-start workspace overview: folders
// first (with a trailing "/"), then files, by name, at most 20 items, hidden and build folders left
// out. Reads one directory level and never descends.
#pragma once

#include <filesystem>
#include <string>

namespace korvane::workspace_overview {

// "(unreadable)" when the folder cannot be listed, "(empty)" when nothing is left to show.
[[nodiscard]] std::string summarize_dir(std::filesystem::path const& folder);

} // namespace korvane::workspace_overview
