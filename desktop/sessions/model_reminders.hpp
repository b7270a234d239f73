// The active-model reminder of a conversation: a system message that tells the model which model
// it runs as. The host inserts the current one before each request, so the earlier ones are
// dropped first and a conversation carries exactly one.
#pragma once

#include "engine/kernel/message.hpp"

#include <string_view>
#include <vector>

namespace korvane::messages {

// The text every active-model reminder begins with.
inline constexpr std::string_view active_model_reminder_prefix = "<system-reminder>Active model:";

// Removes every system message whose text begins with the reminder prefix (byte for byte); the
// other messages keep their order.
void drop_active_model_reminders(std::vector<nimbrell::Message>& messages);

} // namespace korvane::messages
