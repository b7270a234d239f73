// Joining a relative path onto a base folder one component at a time, as the language-server
// manager does with the paths a server or a configuration names. Repeated separators collapse;
// "." and ".." stay as components (nothing is resolved or folded).
#pragma once

#include <filesystem>

namespace nimbrell::paths {

// `path` unchanged when it is absolute; otherwise `base` extended with each of its components.
[[nodiscard]] std::filesystem::path join_components(std::filesystem::path const& path,
                                                    std::filesystem::path const& base);

} // namespace nimbrell::paths
