// Paths as the file tools meet them: turning a path argument written by the model into a full path
// (home expansion, the absolute forms a model writes for Windows, joining to the working folder),
// presenting paths in tool output (lossy text, forward slashes, relative to the working folder),
// and the folder fingerprint under which the MCP trust store keys a project.
//
// All functions are pure: the home folder is passed in (the world knows it; on this platform the
// user's profile folder is $HOME, read once by whoever makes the world).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io/io_error.hpp"

namespace nimbrell::tool_paths {

// The rest after a leading home marker: "~" gives "", "~/x" and "~\x" give "x"; anything else
// (also "~user") gives none.
[[nodiscard]] std::optional<std::string_view> split_home_prefix(std::string_view text);

// `text` with its home marker replaced by the home folder; none without a marker or a home.
[[nodiscard]] std::optional<std::filesystem::path> expand_home(std::string_view text,
                                                               std::optional<std::filesystem::path> const& home);

// Whether `text` is absolute here, or written as a Windows absolute path: a drive letter, ":"
// and a slash or backslash ("C:/x", "c:\x"), or two leading backslashes ("\\server\share").
[[nodiscard]] bool is_absolute_path(std::string_view text);

// The full path for a path argument: its home expansion, else the text itself when absolute,
// else `base` joined with it. "~" without a home falls through to the join.
[[nodiscard]] std::filesystem::path resolve_path(std::string_view text, std::filesystem::path const& base,
                                                 std::optional<std::filesystem::path> const& home);

// `text` without a Windows verbatim prefix: "\\?\UNC\srv\x" becomes "\\srv\x", "\\?\C:\x" becomes
// "C:\x"; anything else is returned unchanged.
[[nodiscard]] std::string strip_verbatim_prefix(std::string_view text);

// The path as UTF-8 text (each ill-formed byte sequence becomes U+FFFD), verbatim prefix removed.
[[nodiscard]] std::string path_text_plain(std::filesystem::path const& path);

// Whether `text` is written as a Windows path: a drive letter, ":" and a slash or backslash
// ("C:\x"), or two leading backslashes ("\\server\share").
[[nodiscard]] bool is_windows_path(std::string_view text);

// `path_text_plain`, and for a Windows path (`is_windows_path`) every "\" turned into "/": the
// form paths take in tool output. Elsewhere a backslash is part of a name and stays.
[[nodiscard]] std::string to_slash_path(std::filesystem::path const& path);

// The canonical form of an existing path (symbolic links resolved) as `path_text_plain` text.
[[nodiscard]] std::expected<std::string, korvane::io::IoError> canonical_text(std::filesystem::path const& path);

// `path` relative to `base` when `base` is a leading part of it, component by component; else the
// whole path. Lossy text; separators are left as they are.
[[nodiscard]] std::string display_relative(std::filesystem::path const& path, std::filesystem::path const& base);

// 16 lower-case hexadecimal digits identifying a folder however its path is spelt: letter case,
// slash direction, one trailing separator, a verbatim prefix and "." components do not change it.
// Stored as a key of the MCP trust store, so the bytes it hashes are fixed (see the .cpp).
[[nodiscard]] std::string path_fingerprint(std::filesystem::path const& folder);

} // namespace nimbrell::tool_paths
