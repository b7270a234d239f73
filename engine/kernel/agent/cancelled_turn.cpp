/*
 * Settles a cancelled turn: keeps or cuts back its messages, may append an interruption marker,
 * then reports cancellation and completion, through the hooks when present.
 */
#include "engine/kernel/agent/cancelled_turn.hpp"

#include <algorithm>

#include "engine/kernel/agent/finish_turn.hpp"
#include "engine/kernel/agent/repair.hpp"

namespace nimbrell::engine {

using korvane::async::Task;

Task<void> mark_calls_cancelled(Engine const& engine, EngineEventSender const& events,
                                std::vector<Message>& conversation, std::size_t turn_start, bool stopped) {
    // Clamped so a turn_start past the end gives an empty turn, not an invalid iterator.
    std::size_t const start = std::min(turn_start, conversation.size());
    bool const turn_spoke =
        std::any_of(conversation.begin() + static_cast<std::ptrdiff_t>(start), conversation.end(),
                    [](Message const& m) { return m.role == Role::Assistant || m.role == Role::Tool; });
    // A turn holding only user messages, or an engine not opted in, is erased back to start
    // instead.
    if (turn_spoke && engine.cancel_answers_open_calls) {
        fill_missing_tool_results(conversation, kCancelledToolResult);
    } else {
        conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(start), conversation.end());
    }
    if (!stopped) conversation.push_back(message::user_interruption_marker());
    emit_event(events, EngineEvent::TurnCancelled{});
    if (engine.hooks) {
        co_await finish_turn(*engine.hooks, events, conversation, StopReason::Cancelled);
    } else {
        emit_event(events, EngineEvent::TurnComplete{StopReason::Cancelled});
    }
}

} // namespace nimbrell::engine
