// Message helpers of the turn driver that the session store relies on when it stores a
// conversation: which user messages the program injected rather than the user typed.
#pragma once

#include "engine/kernel/message.hpp"

namespace korvane::messages {

// Whether a user message was injected by the program: synthetic, or (after leading white space)
// one of the texts the host and the engine put in the user's place.
[[nodiscard]] bool is_injected_user_text(nimbrell::Message const& message);

} // namespace korvane::messages
