/*
 * Checks collect_todowrite_calls against one small conversation. It covers which calls are picked,
 * that each entry points at the call and metadata held inside the messages, how positions are
 * counted, and how skipping ids leaves the other entries alone.
 */
#include "engine/capabilities/tools/todowrite/todo_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::todo {
namespace {

TEST(TodoCalls, CollectsTodowriteCallsInPlaceWithTheirPositions) {
    std::vector<Message> messages;
    messages.push_back(message::user_message("plan it"));
    // The read_file call at index 0 is never collected, but it still counts toward positions, so
    // t1 is at 1 and t2 is at 2.
    Message first = message::assistant_with_tool_calls("", {ToolCall{"r1", "read_file", "{}"},
                                                            ToolCall{"t1", "todowrite", "{\"todos\":[]}"},
                                                            ToolCall{"t2", "todowrite", "{}"}});
    first.meta = MessageMeta{};
    first.meta->round = 4;
    messages.push_back(std::move(first));
    messages.push_back(message::tool_result_message("t1", "(no tasks)", false));
    messages.push_back(message::assistant_with_tool_calls(
        "", {ToolCall{"s1", "todowrite", "{}"}, ToolCall{"x", "todo", "{}"}, ToolCall{"t3", "todowrite", "{}"}}));

    std::vector<TodoCallEntry> const all = collect_todowrite_calls(messages, {});
    ASSERT_EQ(all.size(), 4u);
    // Comparing addresses shows the entry refers to the call stored in messages[1], not to a copy
    // of it.
    EXPECT_EQ(all[0].call, &messages[1].tool_calls[1]);
    EXPECT_EQ(all[0].position, 1u);
    EXPECT_EQ(all[1].position, 2u);
    ASSERT_NE(all[1].meta, nullptr);
    EXPECT_EQ(all[1].meta, &*messages[1].meta);
    // all[2] is s1 from the last message, which has no meta, so the entry's meta is null.
    EXPECT_EQ(all[2].meta, nullptr);

    // A skipped call leaves the positions of the later calls of its message as they are.
    std::vector<TodoCallEntry> const skipped = collect_todowrite_calls(messages, {"s1", "t1"});
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].call->id, "t2");
    EXPECT_EQ(skipped[0].position, 2u);
    EXPECT_EQ(skipped[1].call->id, "t3");
    // t3 keeps position 2 even though s1, at index 0 of the same message, was skipped.
    EXPECT_EQ(skipped[1].position, 2u);

    std::vector<Message> const none = {message::user_message("hi"), message::tool_result_message("t", "x", false)};
    EXPECT_TRUE(collect_todowrite_calls(none, {}).empty());
}

} // namespace
} // namespace nimbrell::todo
