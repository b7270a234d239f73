// The byte size of a rewind snapshot folder: the regular files below it, counted once each. Links
// are never followed, so a snapshot that holds a link to a large folder (or to itself) costs
// nothing for it and the walk always ends.
#pragma once

#include <cstdint>
#include <filesystem>

namespace korvane::rewind_snapshot {

// The total size of the regular files below `folder`; 0 when it cannot be listed.
[[nodiscard]] std::uint64_t folder_size(std::filesystem::path const& folder);

// The total size of one folder listing: regular files by their size, folders by their own total,
// links and entries that cannot be read as 0.
[[nodiscard]] std::uint64_t folder_entries_size(std::filesystem::directory_iterator listing);

} // namespace korvane::rewind_snapshot
