#include "engine/kernel/agent/repair.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace nimbrell::engine {

void repair_tool_pairs(std::vector<Message>& messages) {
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
