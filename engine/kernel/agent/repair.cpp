#include "engine/kernel/agent/repair.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace nimbrell::engine {

bool tool_pairs_intact(std::span<Message const> messages) {
    std::size_t i = 0;
    while (i < messages.size()) {
        Message const& m = messages[i++];
        if (m.role == Role::Tool) return false;
        if (m.role != Role::Assistant || m.tool_calls.empty()) continue;
        std::size_t answered = 0;
        for (auto const& call : m.tool_calls) {
            // A repeated id is answered once by the rebuild.
            for (auto const* earlier = m.tool_calls.data(); earlier != &call; ++earlier) {
                if (earlier->id == call.id) return false;
            }
            if (i + answered >= messages.size()) return false;
            Message const& result = messages[i + answered];
            // The rebuild keeps results in their order and appends the missing ones; so results
            // in call order, each with its own call's id, are what it would produce.
            if (result.role != Role::Tool || !result.tool_call_id || *result.tool_call_id != call.id) return false;
            ++answered;
        }
        i += answered;
        if (i < messages.size() && messages[i].role == Role::Tool) return false;
    }
    return true;
}

void repair_tool_pairs(std::vector<Message>& messages) {
    // A request is rebuilt every round from the whole conversation, which is nearly always intact:
    // checking is a read of it, rebuilding a copy.
    if (tool_pairs_intact(messages)) return;
    std::vector<Message> repaired;
    repaired.reserve(messages.size());

    std::size_t i = 0;
    while (i < messages.size()) {
        Message& m = messages[i++];
        if (m.role == Role::Tool) continue; // not directly after a call: an answer to nothing the provider can see
        if (m.role != Role::Assistant || m.tool_calls.empty()) {
            repaired.push_back(std::move(m));
            continue;
        }

        // Ids in call order; copied because the assistant message is moved before its answers.
        std::vector<std::string> call_ids;
        call_ids.reserve(m.tool_calls.size());
        for (auto const& call : m.tool_calls) call_ids.push_back(call.id);
        repaired.push_back(std::move(m));

        std::unordered_set<std::string> answered;
        for (; i < messages.size() && messages[i].role == Role::Tool; ++i) {
            Message& result = messages[i];
            if (!result.tool_call_id) continue;
            std::string const& id = *result.tool_call_id;
            if (std::ranges::find(call_ids, id) == call_ids.end() || answered.contains(id)) continue;
            answered.insert(id);
            repaired.push_back(std::move(result));
        }
        for (auto& id : call_ids)
            if (answered.insert(id).second)
                repaired.push_back(
                    message::tool_result_message(std::move(id), std::string(kCancelledToolResult), true));
    }
    messages = std::move(repaired);
}

void fill_missing_tool_results(std::vector<Message>& messages, std::string_view text) {
    std::unordered_set<std::string_view> present;
    for (auto const& m : messages)
        if (m.tool_call_id) present.insert(*m.tool_call_id);

    // Collected before appending: the vector may reallocate, and views into it would dangle.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> missing;
    for (auto const& m : messages) {
        if (m.role != Role::Assistant) continue;
        for (auto const& call : m.tool_calls)
            if (!present.contains(call.id) && seen.insert(call.id).second) missing.push_back(call.id);
    }
    messages.reserve(messages.size() + missing.size());
    for (auto& id : missing) messages.push_back(message::tool_result_message(std::move(id), std::string(text), true));
}

} // namespace nimbrell::engine
