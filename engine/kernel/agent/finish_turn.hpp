// The one way every turn ends: the hooks see the end first, then the host gets `TurnComplete`.
// Cancelled turns come here too, after their open tool calls were answered, so no end of a turn
// escapes the hooks.
#pragma once

#include <span>

#include "base/async/task.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/hook.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell::engine {

// Awaits `hooks.on_turn_end(conversation, reason)`, then emits `TurnComplete` with `reason`.
// The conversation is lent until the task completes.
[[nodiscard]] korvane::async::Task<void> finish_turn(Hook& hooks, EngineEventSender const& events,
                                                     std::span<Message const> conversation, StopReason reason);

} // namespace nimbrell::engine
