/*
 * Joins a relative path onto a base folder component by component.
 */
#include "engine/capabilities/world/join_components.hpp"

namespace nimbrell::paths {

std::filesystem::path join_components(std::filesystem::path const& path, std::filesystem::path const& base) {
    if (path.is_absolute()) return path;
    std::filesystem::path joined = base;
    for (std::filesystem::path const& part : path)
        if (!part.empty()) joined /= part;
    return joined;
}

} // namespace nimbrell::paths
