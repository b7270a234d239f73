// System reminders: text the engine or the host puts into the conversation for the model to take
// as guidance from the system, not as something the user typed (context printed by session-start
// hooks, the host's mode and to-do notices). All share one shape, a synthetic user message wrapped
// in a "system-reminder" tag and marked by its internal origin, so that they can be found again.
#pragma once

#include <string>
#include <string_view>

#include "engine/kernel/message.hpp"

namespace nimbrell::reminder {

// The internal origin that marks a system reminder.
inline constexpr std::string_view kSystemReminderOrigin = "nimbrell.system_reminder";

// A synthetic user message holding "<system-reminder>\n<text>\n</system-reminder>"; the text is
// taken as it is (not escaped, trimmed or checked).
[[nodiscard]] Message system_reminder_message(std::string_view text);

// Whether `message` is a system reminder: it carries the marker, or it is a synthetic user message
// whose text, trimmed, opens with the tag and ends with its closing tag.
[[nodiscard]] bool is_system_reminder_message(Message const& message);

} // namespace nimbrell::reminder
