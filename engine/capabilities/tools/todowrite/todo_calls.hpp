// Picking the `todowrite` calls out of a run of messages, for code that rebuilds or inspects the
// to-do list from a stored conversation. Nothing is copied: each entry points into the messages,
// which must outlive the result.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/kernel/message.hpp"

namespace nimbrell::todo {

// One collected call.
struct TodoCallEntry {
    ToolCall const* call = nullptr;    // the call itself
    MessageMeta const* meta = nullptr; // its message's metadata; null when the message has none
    std::size_t position = 0;          // the call's index among all tool calls of its message
};

// Every call named exactly "todowrite" whose id is not in `skip`, in message order and, within a
// message, in call order.
[[nodiscard]] std::vector<TodoCallEntry> collect_todowrite_calls(std::span<Message const> messages,
                                                                 std::unordered_set<std::string> const& skip);

} // namespace nimbrell::todo
