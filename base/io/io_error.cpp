#include "base/io/io_error.hpp"

#include <system_error>

namespace korvane::io {

IoError IoError::from_errno(std::string_view what, std::filesystem::path const& path, int error_number) {
    std::string message{what};
    message += ' ';
    message += path.string();
    message += ": ";
    // generic_category() goes through strerror_r, which unlike strerror is safe from any thread.
    message += std::generic_category().message(error_number);
    return IoError{std::move(message), error_number};
}

} // namespace korvane::io
