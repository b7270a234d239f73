// The error of the file helpers in base/io: a text for logs and the user that names what was being
// done, the path and the system's reason, plus the errno value so that a caller can tell a missing
// file (often a normal first start) from a real failure.
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::io {

struct IoError {
    // For example "cannot open /home/u/.korvane/auth.json: Permission denied".
    std::string message;
    // The errno value behind the failure; EINVAL for failures that are not the system's (bad JSON).
    int error_number = 0;

    // Whether the file (or a folder on its path) does not exist.
    [[nodiscard]] bool not_found() const noexcept { return error_number == ENOENT; }

    // "<what> <path>: <the system's text for error_number>".
    [[nodiscard]] static IoError from_errno(std::string_view what, std::filesystem::path const& path, int error_number);
};

} // namespace korvane::io
