// What the shell tools show the model of a command's output and of a command: terminal escape
// sequences removed, bytes decoded, carriage-return progress lines collapsed to their final state;
// and the one-line command text shown for a call that touches a sensitive path.
#pragma once

#include <string>
#include <string_view>

#include "engine/capabilities/tools/approval/sensitive_path.hpp"

namespace nimbrell::bash {

// `bytes` without control sequences and control strings (7-bit and UTF-8 C1 forms), decoded as
// UTF-8 with replacement characters, each line keeping only the text after its last carriage
// return (trailing ones removed first).
[[nodiscard]] std::string clean_output(std::string_view bytes);

// `command` without comments, its tokens joined with single blanks.
[[nodiscard]] std::string normalized_command_text(std::string_view command);

// `normalized_command_text` of `command` when the call's raw `arguments` name a sensitive path;
// empty otherwise.
[[nodiscard]] std::string sensitive_command_text(sensitive_path::CredentialGuard const& guard,
                                                 std::string_view arguments, std::string_view command);

} // namespace nimbrell::bash
