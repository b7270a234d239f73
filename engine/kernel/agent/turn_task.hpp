// The turn task: the one long-lived task that owns a session's conversation while its host keeps it
// open. `engine::start_turn` consumes an assembled `Engine` and spawns the task; the host then talks
// to it only through two unbounded channels, sending `TurnControl` messages in and reading
// `EngineEvent`s out. The task serves any number of turns: idle, it waits for a prompt; during a turn
// it takes further prompts as steering, defers follow-ups, syncs and compactions until the turn is
// over, answers host replies at once, and cancels or stops the turn on request. It ends when the
// host sends `TurnControl::Stop` while it is idle (or during a turn, once that turn is over) or
// drops its control sender (a running turn is then abandoned where it stands).
//
// Runners that need the result of one turn (sub-agents, review jobs) read the events with
// `engine::next_turn_event`, fill a `TurnOutcome` with `engine::record_turn_event` and finish with
// `engine::join_turn_task`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/async/join_handle.hpp"
#include "base/async/task.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell {

// What the host keeps of a started turn task.
struct TurnHandle {
    TurnControlSender control;             // sending after the task ended hands the message back
    EngineEventReceiver events;            // every event of every turn of the task
    korvane::async::JoinHandle<void> task; // no value when the task ended; a JoinError when it threw
};

// One step of a runner's view of a turn task.
struct TurnStreamItem {
    // The next event.
    struct Event {
        EngineEvent event;
    };
    // The event stream has ended; the task has ended too, or is about to.
    struct EventsEnded {};
    // The task has ended (while events might still come from elsewhere).
    struct TaskEnded {
        std::expected<void, korvane::async::JoinError> result;
    };

    std::variant<Event, EventsEnded, TaskEnded> value;
};

// What a runner driving one turn collects from the events.
struct TurnOutcome {
    std::string text;                             // the texts of every `TextDelta`
    std::vector<ToolResult> tool_results;         // of every `ToolCallResult`, in arrival order
    std::optional<std::string> error_message;     // of the last `Error`
    std::optional<std::string> error_code;        // of the last `Error`
    std::optional<std::string> policy_message;    // of `PolicyStop`
    std::optional<std::uint16_t> http_status;     // of the last `Error`
    ErrorClass error_class = ErrorClass::Final;   // of the last `Error`; `Engine` when set by `join_turn_task`
    StopReason stop_reason = StopReason::Stopped; // of `TurnComplete`
    friend bool operator==(TurnOutcome const&, TurnOutcome const&) = default;
};

namespace engine {

// The snapshot kernel version this engine writes and restores.
inline constexpr std::uint32_t kSnapshotVersion = 1;

// Consumes `engine` and spawns its turn task on `runtime`, whose clock times every wait of the task
// (retry pauses, stream limits, host-request timeouts). Does not wait for the task to start.
[[nodiscard]] TurnHandle start_turn(korvane::async::Runtime& runtime, Engine engine);

// A snapshot of `messages` with compaction epoch `epoch`: the highest meta turn and request ids as
// `last_turn_id` and `last_request_id` (0 without metas), version 1.
[[nodiscard]] ConversationSnapshot snapshot_messages(std::span<Message const> messages, std::uint64_t epoch);

// The next item of a turn task: a queued event first; with nothing queued and the task ended, the
// task's end (its join result, taken from the handle); otherwise the next event, or the end of the
// events once every sender is gone. Both arguments are lent until the task completes.
[[nodiscard]] korvane::async::Task<TurnStreamItem> next_turn_event(EngineEventReceiver& events,
                                                                   korvane::async::JoinHandle<void>& task);

// Adds what `event` tells a single-turn runner to `outcome` (texts, results, errors, policy notice,
// stop reason); other events leave it unchanged.
void record_turn_event(TurnOutcome& outcome, EngineEvent const& event);

// The final outcome of a single-turn runner: unchanged when a `TurnComplete` was seen and the task
// ended cleanly; otherwise an `InternalError` naming how the task ended.
[[nodiscard]] TurnOutcome join_turn_task(TurnOutcome outcome, bool saw_turn_complete,
                                         std::optional<korvane::async::JoinError> join_error);

} // namespace engine
} // namespace nimbrell
