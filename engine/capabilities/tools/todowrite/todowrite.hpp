// The to-do tool `todowrite` and the list it keeps. The model either sends the whole list (plan or
// re-plan) or changes one item (add a task, set one task's status). The tool holds nothing: each
// call is checked and answered from its own arguments, and the list exists only as the run of
// `todowrite` calls in the conversation. Whoever needs the current list (the host's to-do hooks,
// before each provider request) rebuilds it with `todo::live_todos`, which replays those calls
// after the last user interruption, leaving out calls that were answered with an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::todo {

// A task's state; "pending", "in_progress" and "completed" in arguments.
enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };

// One task: its content trimmed of white space (never empty) and its state.
struct TodoItem {
    std::string content;
    TodoStatus status = TodoStatus::Pending;
    friend bool operator==(TodoItem const&, TodoItem const&) = default;
};

// The list a full-list call carries (`todos` may also be a JSON text holding the array), or the
// message that refuses it: unreadable, an empty content, a status word other than the three, or
// two tasks in progress. Placeholders are not checked here.
[[nodiscard]] std::expected<std::vector<TodoItem>, std::string> parse_full_list(std::string_view arguments);

// The refusal for a content that names no concrete outcome ("Task 1", "step-2", "处理功能"), or
// none for a real task.
[[nodiscard]] std::optional<std::string> check_placeholder(std::string_view content);

// The status an update names, by the lenient word table ("done", "doing", "待办"); none for any
// other word.
[[nodiscard]] std::optional<TodoStatus> parse_status_word(std::string_view word);

// The text form: "(no tasks)", or one line per task ("[ ] 1. …", "[~] 2. …", "[x] 3. …").
[[nodiscard]] std::string render_list(std::span<TodoItem const> list);

// Applies one add or update call to `list`; any other call, and an update of a number outside the
// list, changes nothing. An update to in-progress first sets every task in progress back to pending.
void apply_action(std::vector<TodoItem>& list, std::string_view arguments);

// The current list rebuilt from a conversation; empty when there is nothing to rebuild from.
[[nodiscard]] std::vector<TodoItem> live_todos(std::span<Message const> messages);

// Runs one call of the tool on its raw argument text.
[[nodiscard]] ToolResult execute(std::string_view arguments);

// The tool.
class TodoWriteTool final : public Tool {
public:
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;
};

} // namespace nimbrell::todo
