// The engine's side of compaction. The `Compactor` plans what to drop, replace or summarise; this
// module decides when an automatic compaction is due, builds the compactor's request, turns the
// plan into a candidate conversation, accepts the candidate only when it is smaller than what it
// replaces, saves a manual compaction through the `Persister` before committing it, and reports all
// of it with the compaction events. A compaction that is not committed leaves the conversation and
// its epoch exactly as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/async/task.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/compaction.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell {

namespace message {

// The size measure of a message: bytes of its text, of each tool call's id, name and arguments,
// of its reasoning and of its tool call id. Images, reasoning blocks and metadata do not count.
[[nodiscard]] std::uint64_t byte_size(Message const& m);
// The size measure of a conversation: the sum over its messages.
[[nodiscard]] std::uint64_t byte_size(std::span<Message const> messages);
// How many leading messages a compaction must keep: up to and including the first user message
// that is not synthetic; without one, 1 when the first message is the system message, else 0.
[[nodiscard]] std::size_t protected_prefix_len(std::span<Message const> messages);

} // namespace message

// A plan applied to a conversation, accepted or not.
struct CompactionCandidate {
    std::optional<std::vector<Message>> messages; // the new conversation; absent when not accepted
    std::uint64_t next_epoch = 0;                 // the conversation's epoch plus 1
    std::uint64_t old_epoch = 0;                  // the conversation's epoch
    std::uint64_t epoch = 0;                      // `next_epoch` when accepted, else `old_epoch`
    std::uint64_t removed = 0;                    // messages fewer than before; 0 when not accepted
    std::uint64_t bytes_before = 0;               // size measure of the old conversation
    std::uint64_t bytes_after = 0;                // size measure of the candidate
    bool committed = false;                       // accepted
};

// The turn task's counters, raised into the snapshot of a committed manual compaction.
struct CompactionCounters {
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;
};

// The turn's two once-flags of the automatic step between rounds, by the compactor's `announces`
// answer; both clear at the start of every turn.
struct AutoCompactionOnce {
    bool announced = false;
    bool silent = false;
};

namespace engine {

// The automatic check: `CompactionTrigger::Auto` with the measured utilisation when the engine has
// a threshold and the newest assistant message's usage reaches it; otherwise none.
[[nodiscard]] std::optional<CompactionTrigger> compaction_due(Engine const& engine,
                                                              std::span<Message const> conversation);

// The compactor's request for `conversation`: the trigger, the messages (lent), the protected
// prefix and the measured window, used tokens and utilisation (zeros without assistant usage).
[[nodiscard]] CompactionRequest build_compaction_request(Engine const& engine, CompactionTrigger trigger,
                                                         std::span<Message const> conversation);

// Applies `plan` to a copy of `conversation` (compaction epoch `epoch`) without changing it; the
// candidate is accepted only when it is smaller by the size measure.
[[nodiscard]] CompactionCandidate build_compaction_candidate(std::span<Message const> conversation,
                                                             CompactionPlan const& plan, std::size_t protected_prefix,
                                                             std::uint64_t epoch);

// Plans and commits one compaction of `conversation` (whose compaction epoch is `epoch`): asks the
// compactor, replaces messages and epoch when the candidate is accepted, and for a manual trigger
// saves the new conversation through the engine's persister first (a failed save commits
// nothing). Emits `CompactionStarted` when the compactor announces it, then `CompactionDone` or
// `CompactionFailed`. The compactor's wait is not raced against cancellation. Everything passed is
// lent until the task completes.
[[nodiscard]] korvane::async::Task<void> commit_compaction(CompactionTrigger trigger, Engine const& engine,
                                                           std::vector<Message>& conversation, std::uint64_t& epoch,
                                                           EngineEventSender const& events,
                                                           CompactionCounters counters);

// The turn loop's automatic compaction between rounds: when `compaction_due`, commits one
// compaction unless the once-flag for the compactor's `announces` answer is already set.
[[nodiscard]] korvane::async::Task<void> auto_compaction_step(Engine const& engine, std::vector<Message>& conversation,
                                                              std::uint64_t& epoch, EngineEventSender const& events,
                                                              CompactionCounters counters, AutoCompactionOnce& once);

} // namespace engine
} // namespace nimbrell
