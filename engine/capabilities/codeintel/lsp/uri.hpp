// File paths and the file URIs language servers name documents by.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace nimbrell::lsp_client {

// "file://" and the absolute path with every byte outside the URL path characters percent-encoded;
// any other path gives "not an absolute path: <path>".
[[nodiscard]] std::expected<std::string, std::string> file_path_to_uri(std::filesystem::path const& path);

// The local path of a "file:" URI whose host is empty or "localhost", percent-escapes decoded;
// none for any other URI (another scheme or host, no absolute path, an escaped NUL).
[[nodiscard]] std::optional<std::filesystem::path> uri_to_file_path(std::string_view uri);

} // namespace nimbrell::lsp_client
