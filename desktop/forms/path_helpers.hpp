// Path tests shared by the workspace registry and the guards: whether a path is a folder or lies
// inside it, and the comparable form of a path. Paths compare case-sensitively, component by
// component: on Linux "/work/App" and "/work/app" are two folders, and "/work/Apple" does not lie
// inside "/work/App".
#pragma once

#include <string>
#include <string_view>

namespace korvane::paths {

// Whether `path` lies strictly below `folder`: the folder has at least one component, fewer
// components than the path, and each of them equals the path's component at the same position.
// Repeated and trailing "/" and "." components do not count.
[[nodiscard]] bool is_strictly_inside(std::string_view folder, std::string_view path);

// Whether `path` is `folder` itself (the same text) or lies inside it.
[[nodiscard]] bool is_same_or_inside(std::string_view folder, std::string_view path);

// Whether the components of `path` begin with all the components of `prefix` (equal paths
// included).
[[nodiscard]] bool starts_with_components(std::string_view path, std::string_view prefix);

// `path` made absolute and free of symbolic links, "." and ".." through its nearest existing
// ancestor: the part that does not exist yet is appended to that ancestor's canonical form.
[[nodiscard]] std::string canonical_through_existing(std::string_view path);

} // namespace korvane::paths

namespace korvane::workspace {

// `path` as comparable text: white space at both ends removed; empty stays empty; otherwise its
// canonical form, or the trimmed text when it cannot be resolved. Never fails.
[[nodiscard]] std::string normalize_path(std::string_view path);

} // namespace korvane::workspace
