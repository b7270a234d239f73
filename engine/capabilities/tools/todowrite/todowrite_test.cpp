#include "engine/capabilities/tools/todowrite/todowrite.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::todo {
namespace {

// Must stay identical to the tail built by check_placeholder, since refusals are compared as whole
// strings.
constexpr char kPlaceholderTail[] = "` is a placeholder, not an executable task. Name a concrete outcome (for example "
                                    "`design session ownership boundaries` or `verify resume after provider failure`).";

// The refusal of a placeholder content, quoted as given.
std::string refusal_for(std::string_view quoted) {
    std::string text = "todowrite: `";
    text.append(quoted);
    text.append(kPlaceholderTail);
    return text;
}

TEST(TodoWrite, EveryModeAnswersAsTheModelIsTold) {
    struct Case {
        std::string arguments;
        std::string answer;
        bool error;
    };
    std::string const either =
        "todowrite: provide either `todos` (full list to plan) or `action` (add|update one item).";
    // Each case is run through execute once, and both the output text and the error flag must
    // match.
    std::vector<Case> const cases = {
        {R"({"todos":[]})", "(no tasks)", false},
        {R"({"todos":[{"content":" Write parser ","status":"completed"},{"content":"Wire it","status":"in_progress"},)"
         R"({"content":"Ship","status":"pending"}]})",
         "[x] 1. Write parser\n[~] 2. Wire it\n[ ] 3. Ship", false},
        {R"({"todos":"[{\"content\":\"Write parser\",\"status\":\"pending\"}]"})", "[ ] 1. Write parser", false},
        // The full list wins over an action in the same call.
        {R"({"action":"add","content":"x","todos":[{"content":"Plan it","status":"pending"}]})", "[ ] 1. Plan it",
         false},
        {R"({"todos":[{"content":"a b","status":"in_progress"},{"content":"c d","status":"in_progress"}]})",
         "todowrite: keep exactly ONE task `in_progress` at a time.", true},
        {R"({"todos":[{"content":"Write parser","status":"pending"},{"content":"Task 2","status":"pending"}]})",
         refusal_for("Task 2"), true},
        {R"({"todos":[{"content":"  ","status":"pending"}]})", "todowrite: every task needs non-empty `content`.",
         true},
        {R"({"todos":[{"content":"Write","status":"done"}]})",
         "todowrite: `status` must be one of pending|in_progress|completed (got `done`).", true},
        {R"({"todos":[{"content":"Write","status":"Pending"}]})",
         "todowrite: `status` must be one of pending|in_progress|completed (got `Pending`).", true},
        {R"({"todos":null})",
         "todowrite: invalid arguments: invalid type: null, expected a sequence. Expected "
         "{\"todos\":[{\"content\":\"…\",\"status\":\"pending|in_progress|completed\"}]}.",
         true},
        {R"({"todos":"not an array"})",
         "todowrite: invalid arguments: invalid type: string \"not an array\", expected a sequence. Expected "
         "{\"todos\":[{\"content\":\"…\",\"status\":\"pending|in_progress|completed\"}]}.",
         true},
        {R"({"action":"add","content":"  step 3  "})", refusal_for("step 3"), true},
        {R"({"action":"add","content":"  Wire the retry budget  "})", "Added task: Wire the retry budget", false},
        {R"({"action":"add","content":" "})", "todowrite: `add` needs non-empty `content`.", true},
        {R"({"action":"add","content":7})", "todowrite: `add` needs non-empty `content`.", true},
        {R"({"action":"update","id":2,"status":" Done "})", "#2 →  Done ", false},
        {R"({"action":"update","id":9,"status":"done"})", "#9 → done", false},
        {R"({"action":"update","id":0,"status":"done"})", "todowrite: `update` needs an `id` (the task number).", true},
        {R"({"action":"update","id":"2","status":"done"})", "todowrite: `update` needs an `id` (the task number).",
         true},
        {R"({"action":"update","id":-1,"status":"done"})", "todowrite: `update` needs an `id` (the task number).",
         true},
        {R"({"action":"update","id":2.5,"status":"done"})", "todowrite: `update` needs an `id` (the task number).",
         true},
        {R"({"action":"update","id":2,"status":"finished!"})",
         "todowrite: `update` needs a `status` of pending|in_progress|completed.", true},
        {R"({"action":"update","id":2})", "todowrite: `update` needs a `status` of pending|in_progress|completed.",
         true},
        {R"({"action":"Add","content":"x"})", "todowrite: `action` must be `add` or `update`.", true},
        {R"({"action":3})", either, true},
        {R"({})", either, true},
        {"[1,2]", either, true},
        {"not json", "todowrite: invalid JSON arguments.", true},
    };
    // The arguments are streamed with each failure so the failing case can be identified.
    for (Case const& c : cases) {
        ToolResult const result = execute(c.arguments);
        EXPECT_EQ(result.output, c.answer) << c.arguments;
        EXPECT_EQ(result.is_error, c.error) << c.arguments;
    }
}

TEST(TodoWrite, PlaceholdersAreBareWordsAndNumbersNotShortTasks) {
    struct Case {
        char const* content;
        char const* quoted; // as the refusal quotes it: trimmed of white space only
    };
    // The quoted form drops only white space, including the ideographic space before "步骤3".
    // Dashes, periods, underscores and parentheses stay in the quote even though the key ignores
    // them.
    Case const placeholders[] = {
        {"Task 1", "Task 1"},       {"step-2", "step-2"},     {"item #3", "item #3"},
        {"Phase 10.", "Phase 10."}, {" TASK\n", "TASK"},      {"-- task_4 --", "-- task_4 --"},
        {"任务 2", "任务 2"},       {"\u3000步骤3", "步骤3"}, {"处理功能", "处理功能"},
        {"编写 代码", "编写 代码"}, {"(阶段)", "(阶段)"},
    };
    for (Case const& c : placeholders) {
        std::optional<std::string> const refusal = check_placeholder(c.content);
        ASSERT_TRUE(refusal) << c.content;
        EXPECT_EQ(*refusal, refusal_for(c.quoted));
    }
    // Brackets and the ellipsis outside ASCII are not trimmed, so these name something.
    for (char const* content :
         {"task list", "#3 item", "task 1b", "Tasks", "Fix step 2", "处理功能 A", "…task", "【任务】", "task¡", ""})
        EXPECT_FALSE(check_placeholder(content)) << content;
}

TEST(TodoWrite, StatusWordsOfAnUpdate) {
    struct Case {
        char const* word;
        std::optional<TodoStatus> status;
    };
    // These cases show the lenient table at work: trimming, ASCII case folding, hyphen and space
    // spellings, and the non-ASCII words. A trailing punctuation mark, an empty word or a doubled
    // space all give none.
    Case const cases[] = {
        {"pending", TodoStatus::Pending},  {" Not Started ", TodoStatus::Pending},
        {"待办", TodoStatus::Pending},     {"IN-PROGRESS", TodoStatus::InProgress},
        {"doing", TodoStatus::InProgress}, {"进行中", TodoStatus::InProgress},
        {"Done", TodoStatus::Completed},   {"完成", TodoStatus::Completed},
        {"finished!", std::nullopt},       {"", std::nullopt},
        {"in  progress", std::nullopt},    {"completed.", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_status_word(c.word), c.status) << c.word;
}

// A conversation of to-do calls, each answered unless told otherwise.
class Conversation {
public:
    // An assistant message with one call of `tool`, answered with an error when `failed`.
    Conversation& call(std::string const& arguments, bool failed = false, std::string const& tool = "todowrite",
                       bool answered = true) {
        // Ids are unique within one Conversation, so each result matches its own call.
        std::string const id = "call_" + std::to_string(++next_);
        messages.push_back(message::assistant_with_tool_calls("", {ToolCall{id, tool, arguments}}));
        // An unanswered call has no result message, and live_todos keeps it because no error
        // result names its id.
        if (answered) messages.push_back(message::tool_result_message(id, "answer", failed));
        return *this;
    }
    Conversation& interrupted() {
        messages.push_back(message::user_interruption_marker());
        return *this;
    }
    [[nodiscard]] std::string live() const {
        // Rendering the rebuilt list lets one string check both the order and the status of every
        // task.
        std::vector<TodoItem> const list = live_todos(messages);
        return render_list(list);
    }

    std::vector<Message> messages;

private:
    int next_ = 0;
};

// Three tasks, with the first in progress; used as the base in several conversations.
constexpr char kThree[] = R"({"todos":[{"content":"Read the code","status":"in_progress"},)"
                          R"({"content":"Write parser","status":"pending"},{"content":"Ship it","status":"pending"}]})";

TEST(TodoWrite, TheLiveListIsReplayedFromTheConversation) {
    // An empty conversation has no calls, so live_todos returns an empty list and render_list
    // gives "(no tasks)".
    EXPECT_EQ(Conversation().live(), "(no tasks)");

    Conversation plan;
    // Trace: "doing" on #3 demotes #1 to pending, " Done " completes #2, and #9 is ignored. The
    // add appends #4. The failed add and the bogus list drop out, and the unanswered update
    // completes #1.
    plan.call(kThree)
        .call(R"({"action":"update","id":3,"status":"doing"})")
        .call(R"({"action":"update","id":2,"status":" Done "})")
        .call(R"({"action":"update","id":9,"status":"done"})")
        .call(R"({"action":"add","content":"  Wire the retry budget "})")
        // A call answered with an error never counts, whatever it holds.
        .call(R"({"action":"add","content":"Refused task"})", /*failed=*/true)
        // A failed full list after the base changes nothing.
        .call(R"({"todos":[{"content":"a","status":"bogus"}]})")
        // Calls without a result yet count.
        .call(R"({"action":"update","id":1,"status":"completed"})", false, "todowrite", /*answered=*/false);
    EXPECT_EQ(plan.live(), "[x] 1. Read the code\n[x] 2. Write parser\n[~] 3. Ship it\n[ ] 4. Wire the retry budget");

    // A later full list replaces the list; the one answered with an error (a placeholder) is skipped.
    Conversation replanned;
    // The base is "Only this", because the placeholder list is filtered out by its error result.
    // The update then puts the single task in progress.
    replanned.call(kThree)
        .call(R"({"todos":[{"content":"Only this","status":"pending"}]})")
        .call(R"({"todos":[{"content":"Task 2","status":"pending"}]})", /*failed=*/true)
        .call(R"({"action":"update","id":1,"status":"in_progress"})");
    EXPECT_EQ(replanned.live(), "[~] 1. Only this");

    // No accepted full list: adds and updates build a list from nothing; "todo" counts like todowrite.
    Conversation adds;
    adds.call(R"({"action":"update","id":1,"status":"done"})")
        .call(R"({"action":"add","content":"First"})")
        .call(R"({"action":"add","content":"Second"})", false, "todo")
        .call(R"({"action":"add","content":"Third"})", false, "Todo")
        .call(R"({"action":"update","id":2,"status":"active"})")
        .call(R"({"action":"update","id":1,"status":"working"})");
    EXPECT_EQ(adds.live(), "[~] 1. First\n[ ] 2. Second");

    Conversation full_list_via_todo;
    full_list_via_todo.call(kThree, false, "todo");
    EXPECT_EQ(full_list_via_todo.live(), "[~] 1. Read the code\n[ ] 2. Write parser\n[ ] 3. Ship it");
}

TEST(TodoWrite, AnInterruptionStartsANewList) {
    Conversation c;
    // The marker comes last, so the window after it is empty and the earlier list and the add are
    // discarded.
    c.call(kThree).call(R"({"action":"add","content":"Old task"})").interrupted();
    EXPECT_EQ(c.live(), "(no tasks)");
    // After the marker the list restarts empty. So update #1 is ignored and the add becomes #1.
    c.call(R"({"action":"update","id":1,"status":"done"})").call(R"({"action":"add","content":"New start"})");
    EXPECT_EQ(c.live(), "[ ] 1. New start");

    // The marker as older sessions wrote it: a synthetic user message with the phrase.
    c.messages.push_back(message::synthetic_user_message("[Request interrupted by the user before completing]"));
    // The synthetic message also counts as the last interruption, so everything before it is
    // discarded again.
    EXPECT_EQ(c.live(), "(no tasks)");
    c.call(kThree);
    // A full list after the newest marker becomes the base of the new window.
    EXPECT_EQ(c.live(), "[~] 1. Read the code\n[ ] 2. Write parser\n[ ] 3. Ship it");
}

} // namespace
} // namespace nimbrell::todo
