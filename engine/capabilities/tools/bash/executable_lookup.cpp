/*
 * Looks up programs on a colon-separated PATH, finds bash there or in two fixed places, and splits
 * a semicolon-separated PATHEXT value. A candidate counts only when it is a regular file this
 * process may execute. The process-wide answers sit in function-local statics: C++ initializes
 * them once, on the first call, even across threads, and they are never refreshed.
 */
#include "engine/capabilities/tools/bash/executable_lookup.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/text/utf8.hpp"

namespace nimbrell::bash {

namespace fs = std::filesystem;

// The error_code overload keeps a missing or unreadable path from throwing; such a path reads as
// false. access tests execute permission for the process's real user and group ids.
bool is_executable_file(fs::path const& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_in_path(std::string_view name, std::string_view path_value) {
    // A name with a slash is a path rather than a lookup, and an empty name would only name the
    // folder itself.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        // Splitting at each colon: for "/a::/b" the entries are "/a", "" and "/b", and the loop
        // ends after the last entry, which has no colon after it.
        std::size_t const colon = path_value.find(':');
        std::string_view const entry = path_value.substr(0, colon);
        // An empty entry would mean the current folder: a program planted in a project must not be
        // found by a bare name.
        if (!entry.empty()) {
            fs::path candidate = fs::path(entry) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_value.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> find_in_process_path(std::string_view name) {
    char const* path = std::getenv("PATH");
    // An unset PATH reads as empty, so nothing is found.
    return find_in_path(name, path != nullptr ? std::string_view(path) : std::string_view());
}

std::optional<fs::path> find_bash(std::string_view path_value) {
    if (std::optional<fs::path> found = find_in_path("bash", path_value)) return found;
    for (char const* candidate : {"/bin/bash", "/usr/bin/bash"})
        if (is_executable_file(candidate)) return fs::path(candidate);
    return std::nullopt;
}

std::optional<fs::path> const& discover_git_bash() {
    // PATH is read once, at the first call; later changes to the environment are not seen.
    static std::optional<fs::path> const bash = [] {
        char const* path = std::getenv("PATH");
        return find_bash(path != nullptr ? std::string_view(path) : std::string_view());
    }();
    return bash;
}

} // namespace nimbrell::bash

namespace nimbrell::tools {

std::vector<std::string> parse_pathext(std::string_view value) {
    std::vector<std::string> extensions;
    while (true) {
        std::size_t const semicolon = value.find(';');
        std::string_view const part = value.substr(0, semicolon);
        // Parts without a leading dot, like BAT, and the empty parts that ";;" leaves are dropped;
        // case is kept as written.
        if (!part.empty() && part.front() == '.') extensions.emplace_back(part);
        if (semicolon == std::string_view::npos) return extensions;
        value.remove_prefix(semicolon + 1);
    }
}

std::vector<std::string> const& pathext_extensions() {
    static std::vector<std::string> const extensions = [] {
        char const* value = std::getenv("PATHEXT");
        // A value that is not valid UTF-8 yields no extensions at all rather than partly parsed
        // ones.
        if (value == nullptr || !korvane::text::is_valid_utf8(value)) return std::vector<std::string>();
        return parse_pathext(value);
    }();
    return extensions;
}

} // namespace nimbrell::tools
