/*
 * Builds and recognises system reminders. system_reminder_message wraps the text in tags on their
 * own lines and stamps the origin marker; is_system_reminder_message accepts that marker outright
 * and otherwise falls back to the tag shape of a synthetic user message.
 */
#include "engine/capabilities/cc_hooks/system_reminder.hpp"

namespace nimbrell::reminder {

namespace {

constexpr std::string_view open_tag = "<system-reminder>";
constexpr std::string_view close_tag = "</system-reminder>";

// An empty or all-blank text gives an empty view.
std::string_view system_reminder_trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    std::size_t const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

Message system_reminder_message(std::string_view text) {
    std::string wrapped;
    // The extra 2 counts the two newlines around the text.
    wrapped.reserve(open_tag.size() + text.size() + close_tag.size() + 2);
    wrapped.append(open_tag).append("\n").append(text).append("\n").append(close_tag);
    Message message = message::synthetic_user_message(std::move(wrapped));
    message.internal_origin = std::string(kSystemReminderOrigin);
    return message;
}

bool is_system_reminder_message(Message const& message) {
    // The marker alone decides, whatever the role, synthetic flag or text.
    if (message.internal_origin == kSystemReminderOrigin) return true;
    if (!message.synthetic || message.role != Role::User) return false;
    // Surrounding whitespace is ignored, so a block padded with spaces and a trailing newline
    // still counts, while any other text before the opening tag does not.
    std::string_view const text = system_reminder_trimmed(message.text);
    // Both tags must fit apart: the opening tag alone is not a closed reminder.
    return text.size() >= open_tag.size() + close_tag.size() && text.starts_with(open_tag) && text.ends_with(close_tag);
}

} // namespace nimbrell::reminder
