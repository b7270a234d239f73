/*
 * Recognises an /init message and rewrites it before the turn starts. first_line decides whether a
 * text's first line is the command. is_init_prompt and expand_init_command look only at the latest
 * user message, and both refuse one that already contains the whole prompt, so a message sent
 * again after an expansion is left alone. The rewrite keeps the command line as written, then
 * appends the prompt and any words after the command, and drops the message's other lines.
 */
#include "desktop/driver/init_prompt.hpp"

#include <algorithm>

#include "base/text/utf8.hpp"

namespace korvane::init_prompt {
namespace {

constexpr std::string_view kCommand = "/init";

// The prompt's five paragraphs; the file order in the third is the order in which the engine looks
// for the project instruction file, so the agent improves the file that is actually loaded.
constexpr std::string_view kPromptText =
    R"TEXT(Analyze this repository and create (or improve) the project instruction file that this agent actually loads, so an AI coding agent can work effectively in this codebase.)TEXT"
    "\n\n"
    R"TEXT(Explore first: identify the build system, the exact build / test / lint / format commands, the top-level directory layout and architecture, key conventions, and any NON-OBVIOUS gotchas a newcomer would trip on.)TEXT"
    "\n\n"
    R"TEXT(IMPORTANT — pick the RIGHT file: check for an existing project instruction file in this exact precedence order — `.nimbrell.md`, `NIMBRELL.md`, `AGENTS.md`, `CLAUDE.md`, `claude.md`. If ONE already EXISTS, read it and improve THAT SAME file in place: it is the file the agent actually loads, and writing a different filename would be shadowed and never take effect. Preserve the useful content, fill gaps, and fix anything stale; do NOT wipe and rewrite it from scratch. Only if NONE of those files exists, create a new `AGENTS.md` at the project root.)TEXT"
    "\n\n"
    R"TEXT(Write the result with `write_file`, keeping it concise (~200-400 words), actionable, and focused on non-obvious, project-specific information — do NOT include generic advice like "follow existing patterns" or "write tests".)TEXT"
    "\n\n"
    R"TEXT(Language: match the dominant language of the repository's existing README, docs and comments; if that is unclear, write in Simplified Chinese. Keep commands, paths and identifiers in their original form.)TEXT";

// A message re-sent after an earlier expansion already carries the prompt; it is not expanded twice.
bool holds_prompt(std::string_view content) {
    // Matches the whole prompt anywhere in the text, not only right after the command line, so a
    // message that quotes it after other words also counts as already expanded.
    return content.find(kPromptText) != std::string_view::npos;
}

template <class Message>
Message* last_user_message(std::span<Message> messages) {
    // Searches from the end, so the latest message whose role is exactly "user" wins; "User" or
    // "system" never match, and an empty list gives null.
    auto const found = std::find_if(messages.rbegin(), messages.rend(), [](auto const& m) { return m.role == "user"; });
    return found == messages.rend() ? nullptr : &*found;
}

} // namespace

std::string_view const kInstructionPrompt = kPromptText;

std::optional<std::string_view> first_line(std::string_view text) {
    // find gives npos when there is no line feed, and substr then keeps the whole text.
    std::string_view const line = text.substr(0, text.find('\n'));
    std::string_view const trimmed = text::trim(line);
    if (!trimmed.starts_with(kCommand)) return std::nullopt;
    std::string_view const rest = trimmed.substr(kCommand.size());
    // After the command word comes nothing, or white space before the extra request.
    if (!rest.empty() && text::trim_start(rest).size() == rest.size()) return std::nullopt;
    // The line is returned untrimmed, so a leading indent or a trailing "\r" stays in the
    // rewritten message.
    return line;
}

bool is_init_prompt(std::span<forms::ChatMessage const> messages) {
    forms::ChatMessage const* message = last_user_message(messages);
    if (message == nullptr) return false;
    return first_line(message->content).has_value() && !holds_prompt(message->content);
}

bool expand_init_command(std::span<forms::ChatMessage> messages) {
    forms::ChatMessage* message = last_user_message(messages);
    if (message == nullptr || holds_prompt(message->content)) return false;
    std::optional<std::string_view> const line = first_line(message->content);
    if (!line) return false;
    // Example: "/init   focus  \r" trims to "/init   focus", loses the five command bytes, and
    // trims again to "focus". A bare "/init" gives an empty extra and no request paragraph.
    std::string_view const extra = text::trim(text::trim(*line).substr(kCommand.size()));
    std::string content;
    // The 32 spare bytes cover both separators, which add up to 29 bytes when there is an extra
    // request.
    content.reserve(line->size() + kPromptText.size() + extra.size() + 32);
    content.append(*line).append("\n\n").append(kPromptText);
    if (!extra.empty()) content.append("\n\nAdditional user request: ").append(extra);
    message->content = std::move(content);
    return true;
}

std::optional<std::string_view> general_session_error(bool general_session) {
    if (!general_session) return std::nullopt;
    return kGeneralSessionRefusal;
}

} // namespace korvane::init_prompt
