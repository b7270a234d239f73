// The turn loop: one user turn as a sequence of rounds. Each round sends the whole conversation to
// the provider (through the hooks' request stages), streams the reply to the host as events,
// appends one assistant message and, when the model called tools, runs them as one tool batch.
// Guards (the round cap, the tool-loop guard, the repeat-pattern detector, policy stops) and the
// recovery paths (compaction after a context overflow, retries inside the turn's wait budget, rate
// limits, silent or broken streams, empty rounds, replies cut by the output limit) decide whether
// another round follows. Every end of a turn goes through `engine::finish_turn`, so the hooks see it
// and the host gets exactly one `TurnComplete`; a turn never fails by returning.
//
// The turn task owns everything lent here and runs the loop on its own strand; what it shares with
// the running turn (the cancellation token, the stopped flag and the steer queue) is in
// `TurnSignals`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_support.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/request.hpp"

namespace nimbrell {

// The conversation a turn task owns: its messages and its compaction epoch.
struct Conversation {
    std::vector<Message> messages;
    std::uint64_t epoch = 0;
};

// The turn task's id counters; each holds the last id handed out (0: none yet).
struct TurnCounters {
    std::atomic<std::uint64_t> turn{0};
    std::atomic<std::uint64_t> request{0};
};

// User input sent while a turn runs; the turn takes all of it at its next round boundary. The lock
// is held for one append, drain, clear or look, never across a wait.
class SteerQueue {
public:
    // Appends one input.
    void push(SteerInput input);
    // Takes everything queued, oldest first.
    [[nodiscard]] std::vector<SteerInput> drain();
    // Drops everything queued.
    void clear();
    // Whether input is waiting.
    [[nodiscard]] bool waiting() const;

private:
    mutable std::mutex lock_;
    std::vector<SteerInput> queue_;
};

// What the turn task shares with one running turn; lives for that turn.
struct TurnSignals {
    korvane::async::CancellationToken cancel_token; // a child of the engine's token, when it has one
    std::atomic<bool> stopped{false};               // set by `TurnControl::Stop`: a stop, not a cancel
    SteerQueue steer;
};

// The turn task's parts a turn works with; every referent outlives the turn.
struct TurnParts {
    Engine const& engine;
    EngineEventSender const& events;
    std::shared_ptr<PendingRequests> const& host_requests;
    korvane::async::Clock& clock; // every pause and stream limit of the turn is measured on it
    TurnCounters& counters;
};

namespace engine {

// The number of output-length continuations one turn may make.
inline constexpr std::uint32_t kMaxLengthContinuations = 4;
// The number of empty rounds one turn retries.
inline constexpr std::uint32_t kMaxEmptyRoundRetries = 5;
// The number of rate-limit waits in a row before the turn gives up.
inline constexpr std::uint32_t kMaxRateLimitWaits = 5;
// The number of reconnects of a silent stream.
inline constexpr std::uint32_t kMaxReconnects = 5;
// The number of compactions before one request, and after context overflows in one round.
inline constexpr std::uint32_t kMaxRoundCompactions = 3;

// The warning after a reply cut by the output-length limit that nothing continued.
[[nodiscard]] std::string_view length_limit_notice();

// Runs one turn over `conversation`, whose messages from `turn_start` on are the turn's own (the
// prompt already appended). `loop_guard` is the task's tool-loop guard state, null when the guard
// is off. Completes when the turn has ended (after `TurnComplete`); everything it produces is an
// event or a message. Everything passed is lent until the task completes.
[[nodiscard]] korvane::async::Task<void> run_turn(TurnParts parts, Conversation& conversation,
                                                  std::shared_ptr<TurnSignals> signals, std::size_t turn_start,
                                                  LoopGuardState* loop_guard);

} // namespace engine
} // namespace nimbrell
