// The end of a cancelled turn: what becomes of the calls it left open and of its conversation, and
// the events that tell the host.
#pragma once

#include <cstddef>
#include <vector>

#include "base/async/task.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell::engine {

// Ends a cancelled turn: answers its open calls "(cancelled)" when the engine says so and the turn
// added an assistant or tool message (otherwise cuts the conversation back to `turn_start`),
// appends the user-interruption marker unless `stopped`, emits `EngineEvent::TurnCancelled` and
// finishes the turn with `StopReason::Cancelled`.
[[nodiscard]] korvane::async::Task<void> mark_calls_cancelled(Engine const& engine, EngineEventSender const& events,
                                                              std::vector<Message>& conversation,
                                                              std::size_t turn_start, bool stopped);

} // namespace nimbrell::engine
