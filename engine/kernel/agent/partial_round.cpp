/*
 * Saves what a broken-off stream produced as one assistant message, then answers every call still
 * lacking a result with the interrupted text through fill_missing_tool_results.
 */
#include "engine/kernel/agent/partial_round.hpp"

#include <set>
#include <string>

#include "engine/kernel/agent/repair.hpp"
#include "engine/kernel/agent/tag_cleanup.hpp"

namespace nimbrell::engine {
namespace {

constexpr std::string_view kVerifyCadenceOrigin = "verify_cadence";

} // namespace

bool save_partial_round(std::vector<Message>& conversation, std::string_view answer, std::string_view reasoning,
                        std::vector<ReasoningBlock> reasoning_blocks, std::span<ToolCall const> calls,
                        bool verification) {
    std::string cleaned = strip_leaked_parameter_tags(reasoning);
    // Emptiness is judged after tag cleanup, so reasoning that cleans to nothing does not by
    // itself produce a message.
    if (answer.empty() && calls.empty() && cleaned.empty()) return false;

    std::vector<ToolCall> unique;
    unique.reserve(calls.size());
    // Only the first call for each id is kept. The set holds views into calls, which outlive it.
    std::set<std::string_view> ids;
    for (auto const& call : calls) {
        if (ids.insert(call.id).second) unique.push_back(call);
    }
    Message message = message::assistant_with_tool_calls(std::string(answer), std::move(unique));
    // A verification round keeps its calls but drops its answer and reasoning, and is marked with
    // the verify_cadence origin instead.
    if (verification) {
        message.text.clear();
        message.internal_origin = std::string(kVerifyCadenceOrigin);
    } else {
        if (!cleaned.empty()) message.reasoning = std::move(cleaned);
        message.reasoning_blocks = std::move(reasoning_blocks);
    }
    conversation.push_back(std::move(message));
    fill_missing_tool_results(conversation, kInterruptedToolResult);
    return true;
}

} // namespace nimbrell::engine
