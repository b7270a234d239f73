/*
 * Gives the message, with the line and column appended when the error has a position.
 */
#include "base/json/read_error.hpp"

#include <fmt/format.h>

namespace korvane::json {

std::string ReadError::text() const {
    if (!has_position()) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

} // namespace korvane::json
