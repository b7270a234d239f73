// The files that hold credentials ("auth.json", "providers.json", "quillfen.json", the bot files):
// always replaced whole through a temporary that is synced and renamed over them, never written
// in place, and created with mode 0600 on every write, whatever mode the file had or the umask is.
#pragma once

#include "base/io/io_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace korvane::secrets {

// Replaces `path` with `text` (mode 0600). On failure the old file is untouched.
[[nodiscard]] std::expected<void, io::IoError> write_credential_file(std::filesystem::path const& path,
                                                                     std::string_view text);

} // namespace korvane::secrets
