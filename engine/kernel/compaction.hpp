// The compaction planner and the conversation saver as the engine sees them. The engine decides
// when to compact and commits the result itself; a `Compactor` only plans what to remove, replace
// or summarise (the slow step, usually a model call), and a `Persister` saves the conversation
// before a manual compaction is committed. Both are shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell {

// What the compactor is asked to plan for; built by the engine's compaction step.
struct CompactionRequest {
    CompactionTrigger trigger;
    std::span<Message const> messages; // the whole conversation, oldest first, lent for the call
    std::size_t protected_prefix = 0;  // leading messages that must survive unchanged
    std::uint32_t context_window = 0;  // 0 when neither the provider nor the metadata gives one
    std::uint32_t used_tokens = 0;     // of the newest assistant message's metadata; 0 without
    float utilization = 0.0f;          // used_tokens / context_window; 0 when the window is 0
};

// The compactor's answer, in indexes of the conversation it was given.
struct CompactionPlan {
    // New text for one kept message.
    struct Replacement {
        std::uint64_t index = 0;
        std::string text;
        friend bool operator==(Replacement const&, Replacement const&) = default;
    };

    std::vector<Replacement> replacements;
    std::vector<std::uint64_t> reasoning_strips; // kept messages whose reasoning is removed
    std::optional<std::string> summary;          // inserted where the removed range was
    std::optional<std::string> trailing_note;    // appended at the end
    std::uint64_t remove_from = 0;               // first index removed
    std::uint64_t remove_to = 0;                 // index after the last one removed
    friend bool operator==(CompactionPlan const&, CompactionPlan const&) = default;
};

// Plans compactions.
class Compactor {
public:
    virtual ~Compactor() = default;
    // Plans one compaction; the request's views are lent until the task completes.
    [[nodiscard]] virtual korvane::async::Task<CompactionPlan> compact(CompactionRequest const& request) = 0;
    // Whether the engine announces this compaction with `EngineEvent::CompactionStarted` first.
    [[nodiscard]] virtual bool announces(CompactionRequest const& request) const = 0;
};

// The default compactor: plans nothing and announces nothing, so an engine built without a
// compactor never changes its conversation by compaction.
class NullCompactor final : public Compactor {
public:
    [[nodiscard]] korvane::async::Task<CompactionPlan> compact(CompactionRequest const& request) override;
    [[nodiscard]] bool announces(CompactionRequest const& request) const override;
};

// Saves a conversation (the desktop host: one database transaction).
class Persister {
public:
    virtual ~Persister() = default;
    // Saves the snapshot; the error text becomes the message of `EngineEvent::CompactionFailed`.
    [[nodiscard]] virtual std::expected<void, std::string> save(ConversationSnapshot const& snapshot) = 0;
};

namespace compaction {

// A shared null compactor.
[[nodiscard]] std::shared_ptr<Compactor> null_compactor();

} // namespace compaction
} // namespace nimbrell
