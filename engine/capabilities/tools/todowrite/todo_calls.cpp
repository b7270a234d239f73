#include "engine/capabilities/tools/todowrite/todo_calls.hpp"

namespace nimbrell::todo {

std::vector<TodoCallEntry> collect_todowrite_calls(std::span<Message const> messages,
                                                   std::unordered_set<std::string> const& skip) {
    std::vector<TodoCallEntry> entries;
    for (Message const& m : messages) {
        for (std::size_t position = 0; position < m.tool_calls.size(); ++position) {
            ToolCall const& call = m.tool_calls[position];
            if (call.name != "todowrite" || skip.contains(call.id)) continue;
            // Most conversations hold a handful of to-do calls: room for four at the first.
            if (entries.empty()) entries.reserve(4);
            entries.push_back(TodoCallEntry{&call, m.meta ? &*m.meta : nullptr, position});
        }
    }
    return entries;
}

} // namespace nimbrell::todo
