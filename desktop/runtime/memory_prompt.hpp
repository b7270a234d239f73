// Where a session's memories live: the user's memory file in the engine home and the project's
// two memory files, with the project's name. The session-start memory hook reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::memory_prompt {

// One memory file; `loaded` belongs to the memory hook and starts false.
struct MemoryFile {
    std::filesystem::path path;
    bool loaded = false;
    friend bool operator==(MemoryFile const&, MemoryFile const&) = default;
};

struct MemoryLocations {
    MemoryFile user_file;                  // "memory.md" in the engine home
    std::vector<MemoryFile> project_files; // "<project>/.nimbrell/memory.md", "<project>/.korvane/memory.md"
    std::string project_name;              // the folder's last component; "project" when it has none
    friend bool operator==(MemoryLocations const&, MemoryLocations const&) = default;
};

// The locations for `project_dir`, the engine home being `nimbrell_home` when it is set and not
// empty, else `desktop_home`. Touches no file.
[[nodiscard]] MemoryLocations build_memory_section(std::string_view project_dir,
                                                   std::optional<std::string_view> nimbrell_home,
                                                   std::filesystem::path const& desktop_home);

} // namespace korvane::memory_prompt
