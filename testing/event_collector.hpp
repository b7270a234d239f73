// The host's side of a turn task, for tests: holds the `TurnHandle`, sends control messages, and
// records every `EngineEvent` in arrival order. The waits block the test thread (never call them on
// a task thread) and give up after a limit of real time, so a broken turn fails its test instead of
// hanging it. Destroying the collector closes the control channel and waits for the task, so that no
// task outlives its test's runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/join_handle.hpp"
#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "engine/kernel/events.hpp"

namespace korvane::testing {

// How long a wait lasts in real time before it gives up.
inline constexpr std::chrono::milliseconds kEventWaitLimit{10'000};

// The name of an event's alternative ("TurnStarted", "TextDelta", ...).
[[nodiscard]] std::string_view event_kind(nimbrell::EngineEvent const& event);
// The names of a list of events, in order.
[[nodiscard]] std::vector<std::string> event_kinds(std::span<nimbrell::EngineEvent const> events);

// Drives one turn task and records what it emits.
class EventCollector {
public:
    EventCollector(async::Runtime& runtime, nimbrell::TurnHandle handle);
    ~EventCollector();
    EventCollector(EventCollector const&) = delete;
    EventCollector& operator=(EventCollector const&) = delete;

    // Sends a control message; false when the task no longer listens (or the sender was dropped).
    bool send(nimbrell::TurnControl message);
    // Answers the host request `id` with `value`.
    bool reply(std::uint64_t id, korvane::json::Value value);
    // Drops the control sender, as a host closing the session does.
    void drop_control();
    // Drops the event receiver, as a host that stopped listening does (the control sender stays).
    void drop_events();

    // The next event, recorded; none when the stream ended or the limit passed.
    std::optional<nimbrell::EngineEvent> next(std::chrono::milliseconds limit = kEventWaitLimit);
    // Records events until one of kind T arrives and returns it; none when the stream ended first.
    template <class T>
    std::optional<T> wait_for(std::chrono::milliseconds limit = kEventWaitLimit) {
        while (std::optional<nimbrell::EngineEvent> event = next(limit))
            if (T const* wanted = event->get_if<T>()) return *wanted;
        return std::nullopt;
    }
    // Records events until the next `TurnComplete` (included) and returns those events.
    std::vector<nimbrell::EngineEvent> until_turn_complete(std::chrono::milliseconds limit = kEventWaitLimit);
    // Sends `prompt` as user input and returns the events of the turn it starts, `TurnComplete` last.
    std::vector<nimbrell::EngineEvent> run_turn(std::string prompt);
    // Records the remaining events until the stream ends, then waits for the task's end.
    std::expected<void, async::JoinError> join(std::chrono::milliseconds limit = kEventWaitLimit);

    // Every event recorded so far.
    [[nodiscard]] std::vector<nimbrell::EngineEvent> const& events() const { return events_; }
    // The kinds of every event recorded so far.
    [[nodiscard]] std::vector<std::string> kinds() const { return event_kinds(events_); }
    // Whether the task has ended.
    [[nodiscard]] bool task_finished() const { return !task_ || task_->is_finished(); }

private:
    async::Runtime& runtime_;
    async::SystemClock real_clock_;
    std::optional<nimbrell::TurnControlSender> control_;
    std::optional<nimbrell::EngineEventReceiver> events_rx_;
    std::optional<async::JoinHandle<void>> task_;
    std::vector<nimbrell::EngineEvent> events_;
};

} // namespace korvane::testing
