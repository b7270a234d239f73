// Edits of a stored engine conversation that the host makes when a session's settings change.
#pragma once

#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"

namespace korvane::kernel_messages {

// Replaces the text of the first system message that carries the product's prompt (it begins with
// "You are Korvane") by `new_prompt`; an empty prompt or list changes nothing.
void replace_system_prompt(std::vector<nimbrell::Message>& messages, std::string_view new_prompt);

} // namespace korvane::kernel_messages
