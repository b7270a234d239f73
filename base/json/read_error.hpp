// The error of the JSON readers. Its message texts are part of the engine's wire format (tools
// show them to the model, hosts store them), so they are fixed word for word, and a reader that
// took text says where in the text it stopped.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::json {

struct ReadError {
    // For example "missing field `query`" or "invalid type: null, expected a string".
    std::string message;
    // Where reading stopped, for readers of text: line counted from 1, column in bytes from the
    // start of that line (0 when the text ends on a line break). Line 0 means no position: the
    // error came from reading an already parsed value.
    std::size_t line = 0;
    std::size_t column = 0;

    // Whether the error carries a position in the text.
    [[nodiscard]] bool has_position() const noexcept { return line != 0; }
    // The message, followed by " at line <line> column <column>" when it has a position.
    [[nodiscard]] std::string text() const;
};

} // namespace korvane::json
