#include "engine/kernel/agent/compaction_commit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine/kernel/agent/repair.hpp"

namespace nimbrell {

namespace message {

std::uint64_t byte_size(Message const& m) {
    std::uint64_t size = m.text.size();
    for (auto const& call : m.tool_calls) size += call.id.size() + call.name.size() + call.arguments.size();
    if (m.reasoning) size += m.reasoning->size();
    if (m.tool_call_id) size += m.tool_call_id->size();
    return size;
}

std::uint64_t byte_size(std::span<Message const> messages) {
    std::uint64_t size = 0;
    for (auto const& m : messages) size += byte_size(m);
    return size;
}

std::size_t protected_prefix_len(std::span<Message const> messages) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].role == Role::User && !messages[i].synthetic) return i + 1;
    }
    return !messages.empty() && messages.front().role == Role::System ? 1 : 0;
}

} // namespace message

namespace engine {
namespace {

// Providers that cannot tell their window fall back on the one the last reply reported, but never
// beyond this: a reported window can be a model's nominal maximum rather than what the endpoint
// accepts.
constexpr std::uint32_t kFallbackWindowCap = 128'000;

// The context figures the compaction decisions are based on.
struct WindowMeasure {
    bool has_meta = false; // the newest assistant message carries usage
    std::uint32_t window = 0;
    std::uint32_t used_tokens = 0;
    float utilization = 0.0f;
};

Message const* newest_assistant(std::span<Message const> conversation) {
    for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
        if (it->role == Role::Assistant) return &*it;
    }
    return nullptr;
}

WindowMeasure measure_window(Engine const& engine, std::span<Message const> conversation) {
    WindowMeasure measure;
    std::uint32_t meta_window = 0;
    if (auto const* assistant = newest_assistant(conversation); assistant && assistant->meta) {
        measure.has_meta = true;
        measure.used_tokens = assistant->meta->used_tokens;
        meta_window = assistant->meta->ctx_window;
    }
    measure.window = engine.provider ? engine.provider->context_window() : 0;
    if (measure.window == 0) measure.window = std::min(meta_window, kFallbackWindowCap);
    if (measure.window != 0)
        measure.utilization = static_cast<float>(measure.used_tokens) / static_cast<float>(measure.window);
    return measure;
}

// Where an old index lands in the candidate, or none when it is protected, removed or out of range.
std::optional<std::size_t> map_index(std::uint64_t index, std::size_t protected_prefix, std::size_t keep_end,
                                     std::size_t resume, bool summary, std::size_t new_size) {
    if (index < protected_prefix) return std::nullopt;
    if (index >= keep_end && index < resume) return std::nullopt;
    std::uint64_t mapped = index;
    if (index >= keep_end) mapped = index - resume + keep_end + (summary ? 1 : 0); // index >= resume here
    if (mapped >= new_size) return std::nullopt;
    return static_cast<std::size_t>(mapped);
}

std::uint64_t highest_meta(std::span<Message const> messages, std::uint64_t MessageMeta::*field) {
    std::uint64_t highest = 0;
    for (auto const& m : messages) {
        if (m.meta) highest = std::max(highest, (*m.meta).*field);
    }
    return highest;
}

} // namespace

std::optional<CompactionTrigger> compaction_due(Engine const& engine, std::span<Message const> conversation) {
    if (!engine.auto_compact_threshold) return std::nullopt;
    WindowMeasure const measure = measure_window(engine, conversation);
    if (!measure.has_meta || measure.window == 0) return std::nullopt;
    // Written so that a utilisation (or threshold) that is not a number never triggers.
    if (!(measure.utilization >= *engine.auto_compact_threshold)) return std::nullopt;
    return CompactionTrigger{CompactionTrigger::Auto{measure.utilization}};
}

CompactionRequest build_compaction_request(Engine const& engine, CompactionTrigger trigger,
                                           std::span<Message const> conversation) {
    WindowMeasure const measure = measure_window(engine, conversation);
    return CompactionRequest{std::move(trigger), conversation,        message::protected_prefix_len(conversation),
                             measure.window,     measure.used_tokens, measure.utilization};
}

CompactionCandidate build_compaction_candidate(std::span<Message const> conversation, CompactionPlan const& plan,
                                               std::size_t protected_prefix, std::uint64_t epoch) {
    CompactionCandidate candidate;
    candidate.old_epoch = epoch;
    candidate.next_epoch = epoch + 1;
    candidate.epoch = epoch;

    std::size_t const n = conversation.size();
    candidate.bytes_before = message::byte_size(conversation);
    std::size_t const p = std::min(protected_prefix, n);
    // Removal never starts inside the protected prefix, and an inverted range removes nothing.
    std::size_t const keep_end =
        static_cast<std::size_t>(std::min<std::uint64_t>(n, std::max<std::uint64_t>(plan.remove_from, p)));
    std::size_t const resume = std::max(static_cast<std::size_t>(std::min<std::uint64_t>(plan.remove_to, n)), keep_end);

    // A plan that removes, inserts and rewrites nothing, over a conversation whose calls and
    // results already pair up, would rebuild the conversation as it is: that is told without the
    // copy. A long conversation over the limit with a compactor that cannot shorten it (the null
    // one) is asked this on every round, and the copy grew with it.
    bool const plan_changes_nothing = keep_end == resume && !plan.summary && plan.replacements.empty() &&
                                      plan.reasoning_strips.empty() && !plan.trailing_note;
    if (plan_changes_nothing && tool_pairs_intact(conversation)) {
        candidate.bytes_after = candidate.bytes_before;
        return candidate;
    }

    std::vector<Message> messages;
    messages.reserve(n + 2);
    messages.insert(messages.end(), conversation.begin(), conversation.begin() + static_cast<std::ptrdiff_t>(keep_end));
    bool const summary = plan.summary.has_value();
    if (summary) messages.push_back(message::synthetic_user_message(*plan.summary));
    messages.insert(messages.end(), conversation.begin() + static_cast<std::ptrdiff_t>(resume), conversation.end());

    // Indexes are mapped before the trailing note is appended, so no plan index can reach it.
    std::size_t const mapped_size = messages.size();
    for (auto const& replacement : plan.replacements) {
        if (auto at = map_index(replacement.index, p, keep_end, resume, summary, mapped_size))
            messages[*at].text = replacement.text;
    }
    for (auto const index : plan.reasoning_strips) {
        if (auto at = map_index(index, p, keep_end, resume, summary, mapped_size)) {
            messages[*at].reasoning.reset();
            messages[*at].reasoning_blocks.clear();
        }
    }
    if (plan.trailing_note) messages.push_back(message::synthetic_user_message(*plan.trailing_note));
    // A cut through the middle of a call and its results would leave pairs no provider accepts.
    repair_tool_pairs(messages);

    candidate.bytes_after = message::byte_size(messages);
    if (candidate.bytes_after >= candidate.bytes_before) return candidate;

    double const ratio = static_cast<double>(candidate.bytes_after) / static_cast<double>(candidate.bytes_before);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role != Role::Assistant) continue;
        if (it->meta) {
            // The usage figures describe the old, longer conversation; scale them so the next
            // automatic check does not fire again on stale numbers.
            it->meta->utilization = static_cast<float>(static_cast<double>(it->meta->utilization) * ratio);
            double const used = std::round(static_cast<double>(it->meta->used_tokens) * ratio);
            it->meta->used_tokens = static_cast<std::uint32_t>(
                std::clamp(used, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
        }
        break;
    }
    candidate.removed = n > messages.size() ? n - messages.size() : 0;
    candidate.messages = std::move(messages);
    candidate.epoch = candidate.next_epoch;
    candidate.committed = true;
    return candidate;
}

korvane::async::Task<void> commit_compaction(CompactionTrigger trigger, Engine const& engine,
                                             std::vector<Message>& conversation, std::uint64_t& epoch,
                                             EngineEventSender const& events, CompactionCounters counters) {
    CompactionRequest const request = build_compaction_request(engine, trigger, conversation);
    std::shared_ptr<Compactor> const compactor = engine.compactor ? engine.compactor : compaction::null_compactor();
    if (compactor->announces(request)) emit_event(events, EngineEvent::CompactionStarted{trigger});

    CompactionPlan const plan = co_await compactor->compact(request);
    CompactionCandidate candidate = build_compaction_candidate(conversation, plan, request.protected_prefix, epoch);

    if (!candidate.committed) {
        emit_event(events, EngineEvent::CompactionDone{std::nullopt, trigger, candidate.epoch, 0,
                                                       candidate.bytes_before, candidate.bytes_after, false});
        co_return;
    }

    std::optional<ConversationSnapshot> snapshot;
    if (std::holds_alternative<CompactionTrigger::Manual>(trigger.value)) {
        auto const& messages = *candidate.messages;
        snapshot = ConversationSnapshot{
            messages, candidate.next_epoch, std::max(highest_meta(messages, &MessageMeta::turn_id), counters.turn_id),
            std::max(highest_meta(messages, &MessageMeta::request_id), counters.request_id), 1};
        // Saved before anything changes: a manual compaction the host could not store must not
        // leave the engine ahead of what the host will restore.
        if (engine.persister) {
            auto saved = engine.persister->save(*snapshot);
            if (!saved) {
                emit_event(events, EngineEvent::CompactionFailed{std::move(saved.error()), trigger});
                co_return;
            }
        }
    }

    conversation = std::move(*candidate.messages);
    epoch = candidate.next_epoch;
    emit_event(events,
               EngineEvent::CompactionDone{std::move(snapshot), std::move(trigger), candidate.epoch, candidate.removed,
                                           candidate.bytes_before, candidate.bytes_after, true});
}

korvane::async::Task<void> auto_compaction_step(Engine const& engine, std::vector<Message>& conversation,
                                                std::uint64_t& epoch, EngineEventSender const& events,
                                                CompactionCounters counters, AutoCompactionOnce& once) {
    auto trigger = compaction_due(engine, conversation);
    if (!trigger) co_return;
    bool announced = false;
    {
        CompactionRequest const request = build_compaction_request(engine, *trigger, conversation);
        announced = engine.compactor && engine.compactor->announces(request);
    }
    bool& ran = announced ? once.announced : once.silent;
    if (ran) co_return;
    ran = true;
    co_await commit_compaction(std::move(*trigger), engine, conversation, epoch, events, counters);
}

} // namespace engine
} // namespace nimbrell
