// Small helpers every file tool answers with: plain results, error results and the argument-error
// text ("<tool>: invalid arguments: <reader message>"), so that all tools word them alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/kernel/events.hpp"

namespace nimbrell::tool_support {

// A successful result with `text`.
[[nodiscard]] inline ToolResult ok_result(std::string text) {
    ToolResult result;
    result.output = std::move(text);
    return result;
}

// A failed result with `text`.
[[nodiscard]] inline ToolResult error_result(std::string text) {
    ToolResult result;
    result.output = std::move(text);
    result.is_error = true;
    return result;
}

// "<tool>: invalid arguments: <message>", then `example` when one is given.
[[nodiscard]] inline ToolResult invalid_arguments(std::string_view tool, std::string_view message,
                                                  std::string_view example = {}) {
    std::string text;
    text.append(tool).append(": invalid arguments: ").append(message).append(example);
    return error_result(std::move(text));
}

// "<tool>: task failed": a blocking job of the tool failed or was abandoned.
[[nodiscard]] inline ToolResult task_failed(std::string_view tool) {
    std::string text;
    text.append(tool).append(": task failed");
    return error_result(std::move(text));
}

// "<tool>: `<field>` holds a NUL character, ..." when the path argument `text` holds one, else
// none. The system calls would see such a path only up to the NUL and so reach another file than
// the one named; the world refuses it too, this answers before anything is tried.
[[nodiscard]] inline std::optional<ToolResult> refuse_nul_path(std::string_view tool, std::string_view field,
                                                               std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    std::string message;
    message.append(tool).append(": `").append(field).append(
        "` holds a NUL character, which no file name can contain; nothing was read or written.");
    return error_result(std::move(message));
}

} // namespace nimbrell::tool_support
