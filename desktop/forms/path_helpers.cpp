/*
 * Compares paths component by component and produces comparable forms of them. components splits
 * on "/", drops empty and "." names, and keeps a leading root as the component "/", so a relative
 * path never matches an absolute one. The containment tests compare these lists position by
 * position. canonical_through_existing resolves a path that may not exist yet, and normalize_path
 * resolves only existing paths.
 */
#include "desktop/forms/path_helpers.hpp"

#include "base/text/utf8.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace korvane::paths {

namespace {

// The components of `path`: "/" for a leading root, then the names between separators, with empty
// and "." names left out.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) out.emplace_back("/");
    std::size_t start = 0;
    // "<=" lets the name after the last "/" be read. Traced on "/a//./b/": the result is "/", "a",
    // "b". ".." is kept as a name.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view const name = path.substr(start, end - start);
        if (!name.empty() && name != ".") out.push_back(name);
        start = end + 1;
    }
    return out;
}

bool leading_components_equal(std::vector<std::string_view> const& prefix, std::vector<std::string_view> const& whole) {
    if (prefix.size() > whole.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != whole[i]) return false;
    return true;
}

} // namespace

// An empty folder contains nothing. "/work/App" gives "/", "work", "App", which differs from
// "/work/Apple/x" at the third component.
bool is_strictly_inside(std::string_view folder, std::string_view path) {
    std::vector<std::string_view> const outer = components(folder);
    std::vector<std::string_view> const inner = components(path);
    return !outer.empty() && outer.size() < inner.size() && leading_components_equal(outer, inner);
}

// The equality case compares raw text, so "/w/" against "/w" is not equal here, and with equal
// component counts it is not strictly inside either.
bool is_same_or_inside(std::string_view folder, std::string_view path) {
    return folder == path || is_strictly_inside(folder, path);
}

bool starts_with_components(std::string_view path, std::string_view prefix) {
    std::vector<std::string_view> const outer = components(prefix);
    return !outer.empty() && leading_components_equal(outer, components(path));
}

// If the path cannot be made absolute, it is returned unchanged.
std::string canonical_through_existing(std::string_view path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path const absolute = fs::absolute(fs::path(path), error);
    if (error) return std::string(path);
    fs::path existing = absolute;
    fs::path rest;
    // Each pass moves the last name onto the front of rest and climbs to the parent. For
    // "/tmp/new/a.txt" with only "/tmp" existing, rest becomes "new/a.txt" and is appended to the
    // canonical "/tmp". If canonical fails on an existing folder, the climb goes on. At the root
    // the loop stops and the normalized absolute path is returned.
    while (true) {
        if (fs::exists(existing, error)) {
            fs::path const canonical = fs::canonical(existing, error);
            if (!error) return (rest.empty() ? canonical : (canonical / rest)).lexically_normal().string();
        }
        if (!existing.has_relative_path()) break;
        rest = rest.empty() ? existing.filename() : existing.filename() / rest;
        existing = existing.parent_path();
    }
    return absolute.lexically_normal().string();
}

} // namespace korvane::paths

namespace korvane::workspace {

// std::filesystem::canonical fails for a path that does not exist, so such a path keeps its
// trimmed text.
std::string normalize_path(std::string_view path) {
    std::string_view const trimmed = text::trim(path);
    if (trimmed.empty()) return {};
    std::error_code error;
    std::filesystem::path const canonical = std::filesystem::canonical(std::filesystem::path(trimmed), error);
    if (error) return std::string(trimmed);
    return canonical.string();
}

} // namespace korvane::workspace
