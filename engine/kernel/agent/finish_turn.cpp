/*
 * Ends a turn by awaiting on_turn_end on the hooks, then emitting TurnComplete with the same
 * reason.
 */
#include "engine/kernel/agent/finish_turn.hpp"

namespace nimbrell::engine {

korvane::async::Task<void> finish_turn(Hook& hooks, EngineEventSender const& events,
                                       std::span<Message const> conversation, StopReason reason) {
    co_await hooks.on_turn_end(conversation, reason);
    emit_event(events, EngineEvent::TurnComplete{reason});
}

} // namespace nimbrell::engine
