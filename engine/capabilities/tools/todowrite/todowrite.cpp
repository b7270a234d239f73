#include "engine/capabilities/tools/todowrite/todowrite.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_set>
#include <utility>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"
#include "engine/capabilities/tools/todo_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"

namespace nimbrell::todo {

namespace {

namespace json = korvane::json;
using korvane::text::trim;

// Appended to the reader's error text so that the refusal shows the model the shape it should have
// sent.
constexpr std::string_view kExpected =
    ". Expected {\"todos\":[{\"content\":\"…\",\"status\":\"pending|in_progress|completed\"}]}.";
constexpr std::string_view kProvideEither =
    "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).";

// ASCII punctuation and Unicode white space: what surrounds a bare "Task 1." or "- step 2 -".
bool is_trim_class(char32_t c) {
    // The four ranges are the printable ASCII characters that are neither letters nor digits:
    // 33–47, 58–64, 91–96 and 123–126. Space is not among them; it is covered by the white-space
    // test instead.
    bool const ascii_punctuation =
        (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    return ascii_punctuation || bash::is_white_space(c);
}

// `text` without the trim class at both ends (invalid bytes are never in the class).
std::string_view trim_class(std::string_view text) {
    // Leading units are skipped while they decode and are in the class. The first invalid unit, or
    // the first unit outside the class, ends the scan.
    std::size_t start = 0;
    while (start < text.size()) {
        auto const unit = korvane::text::decode_unit(text, start);
        if (!unit.valid || !is_trim_class(unit.scalar)) break;
        start += unit.length;
    }
    // The end of the last unit outside the class, found walking forward (UTF-8 has no cheap
    // backward step for invalid bytes).
    std::size_t end = start;
    // Each unit outside the class moves `end` past itself, so after the loop `end` is the end of
    // the last kept unit. For "-- task_4 --" this gives start 3 and end 9, which is the span
    // "task_4".
    for (std::size_t at = start; at < text.size();) {
        auto const unit = korvane::text::decode_unit(text, at);
        at += unit.length;
        if (!unit.valid || !is_trim_class(unit.scalar)) end = at;
    }
    // When every unit is in the class, start reaches the text's size, `end` stays equal to it, and
    // the result is empty.
    return text.substr(start, end - start);
}

// The comparison key of a content: trimmed, ASCII lower-cased, without white space and "#-._".
std::string placeholder_key(std::string_view content) {
    // White space is trimmed first, then the punctuation class, then ASCII letters are lowered.
    // For example, " TASK\n" becomes "task".
    std::string const lowered = korvane::text::ascii_lower(trim_class(trim(content)));
    std::string key;
    for (std::size_t at = 0; at < lowered.size();) {
        auto const unit = korvane::text::decode_unit(lowered, at);
        // Inside the key only white space and the characters #, -, . and _ are removed. So
        // "step-2" gives "step2", "item #3" gives "item3", and "task 1b" gives "task1b" with its
        // letter kept.
        bool const dropped = unit.valid && (bash::is_white_space(unit.scalar) || unit.scalar == U'#' ||
                                            unit.scalar == U'-' || unit.scalar == U'.' || unit.scalar == U'_');
        if (!dropped) key.append(lowered, at, unit.length);
        at += unit.length;
    }
    return key;
}

// A key is a placeholder when it is a listed word followed by nothing or by ASCII digits only, or
// when it equals a listed phrase. So "task4" and "task" match, while "tasks", "task1b" and an
// empty key do not.
bool is_placeholder_key(std::string_view key) {
    static constexpr std::array<std::string_view, 8> words = {"task", "step", "phase", "item",
                                                              "任务", "步骤", "阶段",  "事项"};
    for (std::string_view word : words) {
        if (!key.starts_with(word)) continue;
        std::string_view const rest = key.substr(word.size());
        // all_of over an empty rest is true, so a bare word such as "TASK" counts as a placeholder
        // too.
        if (std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
    static constexpr std::array<std::string_view, 5> phrases = {"处理功能", "实现功能", "开发功能", "编写代码",
                                                                "修改代码"};
    // A phrase must be the whole key. Any addition, such as the trailing "a" from "处理功能 A", turns
    // the content back into a real task.
    return std::find(phrases.begin(), phrases.end(), key) != phrases.end();
}

// The id of an update: a JSON integer of at least 1.
std::optional<std::uint64_t> task_number(json::Value const* id) {
    // A missing id, a string such as "2", a fraction such as 2.5, zero and negative numbers all
    // give none.
    if (id == nullptr) return std::nullopt;
    if (id->is_number_unsigned()) {
        auto const value = id->get<std::uint64_t>();
        if (value >= 1) return value;
    } else if (id->is_number_integer()) {
        auto const value = id->get<std::int64_t>();
        if (value >= 1) return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

// Returns null for an absent key, which lets callers treat a missing member the same way as one of
// the wrong type.
json::Value const* todowrite_member(json::Value const& object, char const* key) {
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Returns null unless the member exists and is a string, so `"content":7` reads exactly like a
// missing content.
std::string const* todowrite_text_member(json::Value const& object, char const* key) {
    json::Value const* value = todowrite_member(object, key);
    return value != nullptr && value->is_string() ? value->get_ptr<std::string const*>() : nullptr;
}

// The single-item modes; `args` is an object without `todos`.
ToolResult execute_action(json::Value const& args) {
    // Without a string action the call is in neither mode, so it gets the either/or message rather
    // than a message about actions.
    std::string const* action = todowrite_text_member(args, "action");
    if (action == nullptr) return tool_support::error_result(std::string(kProvideEither));
    if (*action == "add") {
        std::string const* content = todowrite_text_member(args, "content");
        // Only white space is trimmed here; check_placeholder applies its own wider punctuation
        // trim when it builds the key.
        std::string_view const trimmed = content ? trim(*content) : std::string_view();
        if (trimmed.empty()) return tool_support::error_result("todowrite: `add` needs non-empty `content`.");
        // The placeholder check is the same one a full list goes through, so "  step 3  " is
        // refused and quoted as "step 3".
        if (auto refusal = check_placeholder(trimmed)) return tool_support::error_result(std::move(*refusal));
        // An add is only checked and acknowledged here. The list grows only when live_todos
        // replays this call through apply_action.
        return tool_support::ok_result("Added task: " + std::string(trimmed));
    }
    if (*action == "update") {
        std::optional<std::uint64_t> const id = task_number(todowrite_member(args, "id"));
        if (!id) return tool_support::error_result("todowrite: `update` needs an `id` (the task number).");
        std::string const* status = todowrite_text_member(args, "status");
        // The status must be one the lenient table knows, but the answer echoes the raw word. So "
        // Done " is answered as "#2 →  Done ".
        if (status == nullptr || !parse_status_word(*status))
            return tool_support::error_result("todowrite: `update` needs a `status` of pending|in_progress|completed.");
        // No list is consulted, so an id past the end is accepted here and only ignored when
        // replayed, as the #9 update is.
        return tool_support::ok_result("#" + std::to_string(*id) + " → " + *status);
    }
    // Actions are matched case-sensitively, so "Add" ends up here.
    return tool_support::error_result("todowrite: `action` must be `add` or `update`.");
}

bool is_todo_tool(std::string_view name) {
    return name == "todowrite" || name == "todo";
}

} // namespace

std::expected<std::vector<TodoItem>, std::string> parse_full_list(std::string_view arguments) {
    auto parsed = json::parse(arguments);
    if (!parsed)
        return std::unexpected("todowrite: invalid arguments: " + parsed.error().text() + std::string(kExpected));
    json::Value value = std::move(*parsed);
    // Some models send the array as a JSON text; it is read as the array it holds.
    if (value.is_object()) {
        auto const it = value.find("todos");
        // Only a string that parses to an array replaces the member. Any other string stays in
        // place and is refused by Args with its own message, as "not an array" is.
        if (it != value.end() && it->is_string()) {
            auto inner = json::parse(it->get_ref<std::string const&>());
            // The array is written into `value` in place, so Args sees an ordinary array member.
            if (inner && inner->is_array()) *it = std::move(*inner);
        }
    }
    auto args = Args::from_json_value(value);
    // Type errors from the object reader are passed through, with kExpected appended to show the
    // wanted shape.
    if (!args) return std::unexpected("todowrite: invalid arguments: " + args.error().text() + std::string(kExpected));

    std::vector<TodoItem> list;
    list.reserve(args->todos.size());
    std::size_t in_progress = 0;
    for (RawItem const& raw : args->todos) {
        // Content is trimmed only of white space; the trimmed text is what gets stored and
        // rendered.
        std::string_view const content = trim(raw.content);
        if (content.empty()) return std::unexpected(std::string("todowrite: every task needs non-empty `content`."));
        TodoItem item;
        item.content = std::string(content);
        // Status words in a full list are exact and case-sensitive, unlike parse_status_word, so
        // "done" and "Pending" are refused here.
        if (raw.status == "pending") {
            item.status = TodoStatus::Pending;
        } else if (raw.status == "in_progress") {
            item.status = TodoStatus::InProgress;
            ++in_progress;
        } else if (raw.status == "completed") {
            item.status = TodoStatus::Completed;
        } else {
            return std::unexpected("todowrite: `status` must be one of pending|in_progress|completed (got `" +
                                   raw.status + "`).");
        }
        list.push_back(std::move(item));
    }
    // The in-progress count is checked only after the loop. A bad content or status anywhere in
    // the list is therefore reported instead of the two-in-progress refusal.
    if (in_progress > 1)
        return std::unexpected(std::string("todowrite: keep exactly ONE task `in_progress` at a time."));
    return list;
}

std::optional<std::string> check_placeholder(std::string_view content) {
    // The normalised key decides. The refusal quotes the content trimmed of white space only, so
    // "-- task_4 --" is quoted whole.
    if (!is_placeholder_key(placeholder_key(content))) return std::nullopt;
    return "todowrite: `" + std::string(trim(content)) +
           "` is a placeholder, not an executable task. Name a concrete outcome (for example `design session "
           "ownership boundaries` or `verify resume after provider failure`).";
}

std::optional<TodoStatus> parse_status_word(std::string_view word) {
    struct Entry {
        std::string_view word;
        TodoStatus status;
    };
    static constexpr Entry table[] = {
        {"pending", TodoStatus::Pending},        {"todo", TodoStatus::Pending},
        {"open", TodoStatus::Pending},           {"waiting", TodoStatus::Pending},
        {"not started", TodoStatus::Pending},    {"not_started", TodoStatus::Pending},
        {"未开始", TodoStatus::Pending},         {"待办", TodoStatus::Pending},
        {"in_progress", TodoStatus::InProgress}, {"in-progress", TodoStatus::InProgress},
        {"in progress", TodoStatus::InProgress}, {"inprogress", TodoStatus::InProgress},
        {"doing", TodoStatus::InProgress},       {"active", TodoStatus::InProgress},
        {"started", TodoStatus::InProgress},     {"working", TodoStatus::InProgress},
        {"running", TodoStatus::InProgress},     {"进行中", TodoStatus::InProgress},
        {"开发中", TodoStatus::InProgress},      {"completed", TodoStatus::Completed},
        {"complete", TodoStatus::Completed},     {"done", TodoStatus::Completed},
        {"finished", TodoStatus::Completed},     {"resolved", TodoStatus::Completed},
        {"closed", TodoStatus::Completed},       {"已完成", TodoStatus::Completed},
        {"完成", TodoStatus::Completed},
    };
    // Only white space is trimmed and only ASCII is lowered. So " Not Started " matches, while "in
    // progress" with two spaces or "completed." do not.
    std::string const key = korvane::text::ascii_lower(trim(word));
    for (Entry const& entry : table)
        if (entry.word == key) return entry.status;
    return std::nullopt;
}

std::string render_list(std::span<TodoItem const> list) {
    if (list.empty()) return "(no tasks)";
    std::string text;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += '\n';
        switch (list[i].status) {
            case TodoStatus::Pending:
                text += "[ ]";
                break;
            case TodoStatus::InProgress:
                text += "[~]";
                break;
            case TodoStatus::Completed:
                text += "[x]";
                break;
        }
        text += ' ';
        // Numbers are 1-based positions in the list, the same numbers that update ids refer to.
        text += std::to_string(i + 1);
        text += ". ";
        text += list[i].content;
    }
    return text;
}

void apply_action(std::vector<TodoItem>& list, std::string_view arguments) {
    auto parsed = json::parse(arguments);
    // Malformed or non-object arguments are dropped without a trace, since replay has no one to
    // answer.
    if (!parsed || !parsed->is_object()) return;
    std::string const* action = todowrite_text_member(*parsed, "action");
    if (action == nullptr) return;
    if (*action == "add") {
        std::string const* content = todowrite_text_member(*parsed, "content");
        // Whitespace-only content adds nothing. No placeholder check is made here; such calls only
        // drop out in live_todos through their error results.
        if (content == nullptr || trim(*content).empty()) return;
        // Added tasks always start pending, at the end of the list, so they get the next number.
        list.push_back(TodoItem{std::string(trim(*content)), TodoStatus::Pending});
    } else if (*action == "update") {
        std::optional<std::uint64_t> const id = task_number(todowrite_member(*parsed, "id"));
        std::string const* word = todowrite_text_member(*parsed, "status");
        // An id above the size is ignored. task_number guarantees at least 1, so `*id - 1` below
        // stays in range.
        if (!id || *id > list.size() || word == nullptr) return;
        std::optional<TodoStatus> const status = parse_status_word(*word);
        if (!status) return;
        TodoStatus const next = *status;
        // At most one task stays in progress: starting one sets the others back.
        if (next == TodoStatus::InProgress)
            for (TodoItem& item : list)
                if (item.status == TodoStatus::InProgress) item.status = TodoStatus::Pending;
        list[*id - 1].status = next;
    }
}

std::vector<TodoItem> live_todos(std::span<Message const> messages) {
    // A user interruption discards the list that came before it.
    std::size_t start = 0;
    // Scanning backward finds the last marker. The window starts just after it, so a marker as the
    // final message leaves an empty window.
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (message::is_user_interruption_marker(messages[i - 1])) {
            start = i;
            break;
        }
    }
    std::span<Message const> const window = messages.subspan(start);

    // The set holds views of ids in the messages. A call is dropped when any error result in the
    // window carries its id; a call with no result yet is kept.
    std::unordered_set<std::string_view> failed;
    for (Message const& m : window)
        if (m.is_error && m.tool_call_id) failed.insert(*m.tool_call_id);

    // Calls are kept in message order and then call order, which replay depends on.
    std::vector<ToolCall const*> calls;
    for (Message const& m : window)
        for (ToolCall const& call : m.tool_calls)
            if (is_todo_tool(call.name) && !failed.contains(call.id)) calls.push_back(&call);

    // The last full list is the base; only the calls after it are replayed.
    std::vector<TodoItem> list;
    std::size_t replay_from = 0;
    // Walking backward, the first call that parses as a full list becomes the base. A full list
    // refused for its statuses or contents is passed over, so an earlier accepted list stays the
    // base.
    for (std::size_t i = calls.size(); i > 0; --i) {
        auto base = parse_full_list(calls[i - 1]->arguments);
        if (base) {
            list = std::move(*base);
            replay_from = i;
            break;
        }
    }
    // With no base, replay starts from an empty list at the first call. Full lists before the base
    // are never replayed, and a refused full list after it changes nothing, because apply_action
    // finds no action in it.
    for (std::size_t i = replay_from; i < calls.size(); ++i) apply_action(list, calls[i]->arguments);
    return list;
}

ToolResult execute(std::string_view arguments) {
    auto parsed = json::parse(arguments);
    // Unreadable text gets its own short message; the either/or message is kept for valid JSON of
    // the wrong shape.
    if (!parsed) return tool_support::error_result("todowrite: invalid JSON arguments.");
    if (!parsed->is_object()) return tool_support::error_result(std::string(kProvideEither));
    if (!parsed->contains("todos")) return execute_action(*parsed);

    // The text is parsed again inside parse_full_list, which also handles the array being sent as
    // a JSON string.
    auto list = parse_full_list(arguments);
    if (!list) return tool_support::error_result(std::move(list.error()));
    // Placeholders are checked only once the whole list is otherwise valid. The first placeholder
    // in list order is the one quoted.
    for (TodoItem const& item : *list)
        if (auto refusal = check_placeholder(item.content)) return tool_support::error_result(std::move(*refusal));
    return tool_support::ok_result(render_list(*list));
}

std::string TodoWriteTool::name() const {
    return "todowrite";
}

std::string TodoWriteTool::description() const {
    return "Create and maintain a structured task list for the current coding session. Call it in one of TWO "
           "ways:\n"
           "• PLAN / RE-PLAN — send the FULL list: "
           "`{\"todos\":[{\"content\":\"…\",\"status\":\"pending|in_progress|completed\"}]}` (REPLACES the previous "
           "list). Use when the work has multiple requests, phases, files, dependencies, ambiguity, or requires "
           "investigation followed by changes. Also use it for a non-trivial refactor even when the exact steps "
           "emerge during exploration. The initial list covers the complete work from investigation and "
           "architecture/module design through implementation and verification where relevant — not only the next "
           "action. SKIP only for a genuinely simple single edit, an informational question, or a one-command ask.\n"
           "• UPDATE ONE ITEM (preferred after the initial plan — do NOT resend the whole list): "
           "`{\"action\":\"update\",\"id\":N,\"status\":\"in_progress|completed|pending\"}` changes ONE task (`id` is "
           "its number in the list, e.g. `#3`); `{\"action\":\"add\",\"content\":\"…\"}` appends a new pending task. "
           "The MOMENT you START a task set it `in_progress`; the MOMENT it is actually done (verified) set it "
           "`completed`.\n"
           "Each task is ONE specific, verifiable action with a concrete outcome a later turn can execute without "
           "re-planning — write `add error handling to load_config`, not `handle errors`, `task 1`, or `处理功能`. "
           "Keep EXACTLY ONE task `in_progress` at a time (enforced automatically). Mark a task `completed` ONLY "
           "after the work is actually done, never on intent.";
}

korvane::json::Value TodoWriteTool::parameters() const {
    using korvane::json::Value;
    auto text = [](char const* description) { return Value{{"type", "string"}, {"description", description}}; };
    // The same three-word enum is used for list items and for the update status, though
    // parse_status_word accepts more words on replay.
    Value const statuses = Value::array({"pending", "in_progress", "completed"});

    Value item_status = text("Task status.");
    item_status["enum"] = statuses;
    Value item = Value::object();
    item["type"] = "object";
    item["properties"] = Value{{"content", text("Brief, actionable task description.")}, {"status", item_status}};
    item["required"] = Value::array({"content", "status"});

    Value properties = Value::object();
    properties["todos"] = Value{{"type", "array"},
                                {"description", "PLAN/RE-PLAN: the full task list — REPLACES the previous list."},
                                {"items", std::move(item)}};
    Value action = text("UPDATE ONE ITEM (do NOT resend the whole list): `add` a task, or `update` one task's status.");
    action["enum"] = Value::array({"add", "update"});
    properties["action"] = std::move(action);
    properties["id"] =
        Value{{"type", "integer"},
              {"description", "For action=update: the 1-based task number to change (as shown, e.g. #3)."}};
    Value status = text("For action=update: the new status.");
    status["enum"] = statuses;
    properties["status"] = std::move(status);
    properties["content"] = text("For action=add: the new task description.");

    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    return schema;
}

// Gives empty text for any arguments.
std::string TodoWriteTool::approval_text(std::string_view) const {
    return {};
}

korvane::async::Task<ToolResult> TodoWriteTool::execute(std::string arguments, ToolContext) {
    // The result is produced without suspending, from the argument text alone.
    co_return todo::execute(arguments);
}

} // namespace nimbrell::todo
