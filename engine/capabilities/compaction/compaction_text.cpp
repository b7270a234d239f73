/*
 * Computes token estimates and replacement texts for a span of messages without changing it.
 * truncate_long_texts and summarize_tool_results each scan from a start index and return
 * replacements tagged by position. summarize_tool_results first maps call ids to tool names, so
 * each result can be matched to the tool that produced it. real_user_indices gives the positions
 * of typed user turns.
 */
#include "engine/capabilities/compaction/compaction_text.hpp"

#include <string_view>

#include "base/text/utf8.hpp"
#include "engine/kernel/agent/tool_output.hpp"

namespace nimbrell::compaction {

std::uint64_t estimate_tokens(Message const& m, TokenEstimator const& estimator) {
    // Per-message counts are 32-bit and summed into a 64-bit total by estimate_messages_tokens.
    return estimator ? estimator(m) : message::estimate_message_tokens(m);
}

std::uint64_t estimate_messages_tokens(std::span<Message const> messages, std::uint64_t initial,
                                       TokenEstimator const& estimator) {
    std::uint64_t total = initial;
    for (Message const& m : messages) total += estimate_tokens(m, estimator);
    return total;
}

std::vector<Replacement> truncate_long_texts(std::span<Message const> messages, std::size_t from, std::size_t limit) {
    std::vector<Replacement> out;
    for (std::size_t i = from; i < messages.size(); ++i) {
        std::string const& text = messages[i].text;
        // Texts that already carry the marker are skipped, so repeated compaction does not shorten
        // them again or stack notes.
        if (text.find(kTruncatedMarker) != std::string::npos) continue;
        std::size_t const count = korvane::text::count_scalars(text);
        if (count <= limit) continue;
        // Example: a 12,000-character text with limit 4,000 becomes its first 4,000 characters
        // followed by "\n[truncated: showing 4000 of 12000 chars]".
        std::string replaced(korvane::text::cut_chars(text, limit));
        replaced += kTruncatedMarker;
        replaced += std::to_string(limit);
        replaced += " of ";
        replaced += std::to_string(count);
        replaced += " chars]";
        out.push_back(Replacement{i, std::move(replaced)});
    }
    return out;
}

std::unordered_map<std::string, std::string> tool_names_by_call_id(std::span<Message const> messages) {
    std::unordered_map<std::string, std::string> names;
    for (Message const& m : messages) {
        if (m.role != Role::Assistant) continue;
        // insert_or_assign lets a later assistant call with the same id replace an earlier name.
        for (ToolCall const& call : m.tool_calls) names.insert_or_assign(call.id, call.name);
    }
    return names;
}

std::string tool_name_of(Message const& m, std::unordered_map<std::string, std::string> const& names) {
    if (m.tool_call_id) {
        auto const found = names.find(*m.tool_call_id);
        if (found != names.end()) return found->second;
    }
    return "tool";
}

std::vector<Replacement> summarize_tool_results(std::span<Message const> messages, std::size_t from,
                                                std::size_t keep_read_from) {
    std::vector<Replacement> out;
    auto const names = tool_names_by_call_id(messages);
    for (std::size_t i = from; i < messages.size(); ++i) {
        Message const& m = messages[i];
        // The threshold counts bytes, while truncate_long_texts counts characters.
        if (m.role != Role::Tool || m.text.size() <= kToolResultSummaryThreshold) continue;
        std::string const name = tool_name_of(m, names);
        // With kProtectNothing as keep_read_from, no index reaches it, so every long read_file
        // result is summarised.
        if (name == "read_file" && i >= keep_read_from) continue;
        out.push_back(Replacement{i, engine::summarize_tool_output(name, m.text, !m.is_error)});
    }
    return out;
}

std::vector<std::size_t> real_user_indices(std::span<Message const> messages) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Synthetic user messages, such as anchors, are not counted as turn starts.
        if (messages[i].role == Role::User && !messages[i].synthetic) out.push_back(i);
    }
    return out;
}

} // namespace nimbrell::compaction
