// What a folder holds, for the session-start workspace overview and the project snapshot: its
// entries with hidden and build folders left out, folders first (written with a trailing "/"),
// then files, by name, and the one-line summary of at most 20 of them. Reads one directory level
// and never descends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::workspace_overview {

// One listed entry; a link is a file, whatever it points at.
struct OverviewEntry {
    std::string name;
    bool folder = false;
    friend bool operator==(OverviewEntry const&, OverviewEntry const&) = default;
};

// The folder's entries without names that begin with "." or are ignored build folders, folders
// first, then by name byte by byte; none when the folder cannot be listed.
[[nodiscard]] std::optional<std::vector<OverviewEntry>> list_entries(std::filesystem::path const& folder);

// The first `shown` entries joined by ", " (folders with "/"), then ", … (+<n> more)" for the rest;
// "(empty)" without entries.
[[nodiscard]] std::string entries_line(std::span<OverviewEntry const> entries, std::size_t shown);

// "(unreadable)" when the folder cannot be listed, "(empty)" when nothing is left to show.
[[nodiscard]] std::string summarize_dir(std::filesystem::path const& folder);

} // namespace korvane::workspace_overview
