// A round whose stream broke off: what it produced is kept as an assistant message, and the calls it
// announced are answered without running, so that the conversation stays one the provider accepts.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"

namespace nimbrell::engine {

// The answer of calls left open by a round whose stream broke off.
inline constexpr std::string_view kInterruptedToolResult = "(interrupted before execution)";

// Keeps what an interrupted stream produced as an assistant message and answers its calls
// "(interrupted before execution)"; returns whether a message was appended.
bool save_partial_round(std::vector<Message>& conversation, std::string_view answer, std::string_view reasoning,
                        std::vector<ReasoningBlock> reasoning_blocks, std::span<ToolCall const> calls,
                        bool verification);

} // namespace nimbrell::engine
