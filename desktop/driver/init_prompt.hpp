// The /init command: a message whose first line is "/init" asks the agent to write or improve the
// project's instruction file. The host does none of that work itself: before the turn starts it
// replaces the message with a fixed instruction prompt (keeping the command line, and any words
// after the command as an extra request), and the agent does the rest with its ordinary tools. A
// general session has no workspace to scan, so the command is refused there.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/forms/display_records.hpp"

namespace korvane::init_prompt {

// The instruction prompt that replaces an /init message.
extern std::string_view const kInstructionPrompt;

// What the user sees when a general session gets /init.
inline constexpr std::string_view kGeneralSessionRefusal =
    "「/init」需要在项目会话里使用：普通对话没有可扫描的工作区。请先打开一个项目再试。";

// The text's first line, as written, when it is an /init line: trimmed, exactly "/init", or
// "/init" followed by white space and more. "/initialize" is not one.
[[nodiscard]] std::optional<std::string_view> first_line(std::string_view text);

// Whether the last "user" message has an /init line and does not hold the instruction prompt yet.
[[nodiscard]] bool is_init_prompt(std::span<forms::ChatMessage const> messages);

// Rewrites the last "user" message into the command line, the instruction prompt and the extra
// request, if any; the lines after the command line are dropped. Answers whether it rewrote.
bool expand_init_command(std::span<forms::ChatMessage> messages);

// The refusal text for a general session; nothing for a project session.
[[nodiscard]] std::optional<std::string_view> general_session_error(bool general_session);

} // namespace korvane::init_prompt
