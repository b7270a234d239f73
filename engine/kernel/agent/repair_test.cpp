/*
 * Tests for the two repair routines, built from small message makers. `assistant` turns each id
 * into a call, `answer` makes a real, non-error result, and `cancelled` makes the error result the
 * repair synthesizes. Each table row runs its routine twice and expects the same list both times.
 * A repaired list must therefore pass through a second repair unchanged, and a filled list must
 * gain nothing more.
 */
#include "engine/kernel/agent/repair.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::engine {
namespace {

using List = std::vector<Message>;

Message user(std::string text) {
    return message::user_message(std::move(text));
}

// Each id becomes a call named 'tool_' plus the id, with empty JSON arguments and the same
// 'calling' text, so two lists built from the same ids compare equal.
Message assistant(std::vector<std::string> const& call_ids) {
    std::vector<ToolCall> calls;
    for (auto const& id : call_ids) calls.push_back({id, "tool_" + id, "{}"});
    return message::assistant_with_tool_calls("calling", std::move(calls));
}

// A real answer, distinguishable from a synthesized one by its text and flag.
Message answer(std::string id, std::string text = "out") {
    return message::tool_result_message(std::move(id), std::move(text), false);
}

// Must match the repair's own result in every field, because the tables compare whole messages:
// the same text, with the error flag set.
Message cancelled(std::string id) {
    return message::tool_result_message(std::move(id), "(cancelled)", true);
}

// Starts from a real answer and removes only its id, so the row tests nothing but the rule that a
// result without an id answers no call.
Message tool_without_id() {
    Message m = answer("x");
    m.tool_call_id.reset();
    return m;
}

// Rows for what the repair keeps: answers in any order within the run right after their call. Rows
// for what it drops: tool messages before any call or after a non-tool message, and answers that
// lack an id, belong to another call or repeat an id. Missing answers are added after the kept
// ones, in call order, and calls sharing an id get a single answer.
TEST(RepairToolPairs, RestoresOneAnswerPerCallDirectlyAfterItsAssistant) {
    struct Case {
        char const* name;
        List before;
        List after;
    };
    Case const cases[] = {
        {"empty list", {}, {}},
        {"no calls and no tool messages",
         {message::system_message("s"), user("u"), message::assistant_with_tool_calls("plain", {})},
         {message::system_message("s"), user("u"), message::assistant_with_tool_calls("plain", {})}},
        {"answers in any order stay",
         {user("u"), assistant({"a", "b"}), answer("b"), answer("a")},
         {user("u"), assistant({"a", "b"}), answer("b"), answer("a")}},
        {"missing answer is added after the kept ones",
         {assistant({"a", "b"}), answer("a")},
         {assistant({"a", "b"}), answer("a"), cancelled("b")}},
        {"missing answers come in call order",
         {assistant({"c", "a", "b"}), answer("a"), user("next")},
         {assistant({"c", "a", "b"}), answer("a"), cancelled("c"), cancelled("b"), user("next")}},
        {"duplicate answer is dropped",
         {assistant({"a"}), answer("a", "first"), answer("a", "second")},
         {assistant({"a"}), answer("a", "first")}},
        {"late answer after a user message is an orphan",
         {assistant({"a"}), user("u"), answer("a")},
         {assistant({"a"}), cancelled("a"), user("u")}},
        {"tool message at the start is dropped", {answer("a"), user("u")}, {user("u")}},
        {"answer without call id is dropped",
         {assistant({"a"}), tool_without_id(), answer("a")},
         {assistant({"a"}), answer("a")}},
        {"answer to another call is dropped",
         {assistant({"a"}), answer("zzz"), answer("a")},
         {assistant({"a"}), answer("a")}},
        {"ids compare byte for byte", {assistant({"a"}), answer("A")}, {assistant({"a"}), cancelled("a")}},
        {"calls sharing an id get one answer", {assistant({"a", "a"})}, {assistant({"a", "a"}), cancelled("a")}},
        {"calls sharing an id keep only their first answer",
         {assistant({"a", "a"}), answer("a", "first"), answer("a", "second")},
         {assistant({"a", "a"}), answer("a", "first")}},
        {"intact pairs stay",
         {user("u"), assistant({"a", "b"}), answer("a"), answer("b"), assistant({"c"}), answer("c"), user("v")},
         {user("u"), assistant({"a", "b"}), answer("a"), answer("b"), assistant({"c"}), answer("c"), user("v")}},
        {"each assistant answers only its own calls",
         {assistant({"a"}), assistant({"b"}), answer("b"), answer("a")},
         {assistant({"a"}), cancelled("a"), assistant({"b"}), answer("b")}},
        {"assistant without calls ends no run",
         {message::assistant_with_tool_calls("done", {}), answer("a")},
         {message::assistant_with_tool_calls("done", {})}},
    };
    for (auto const& c : cases) {
        // A copy, because the table is const and the repair works in place.
        List messages = c.before;
        repair_tool_pairs(messages);
        EXPECT_EQ(messages, c.after) << c.name;

        // A repaired list is a fixed point.
        repair_tool_pairs(messages);
        EXPECT_EQ(messages, c.after) << c.name << " (repaired twice)";
    }
}

// Checks the flags that the table comparisons only imply: the synthesized answer is an error tool
// result, not marked synthetic and with no internal origin.
TEST(RepairToolPairs, SynthesizedAnswerIsAPlainErrorToolResult) {
    List messages = {assistant({"a"})};
    repair_tool_pairs(messages);
    ASSERT_EQ(messages.size(), 2u);
    Message const& m = messages[1];
    EXPECT_EQ(m.role, Role::Tool);
    EXPECT_EQ(m.tool_call_id, "a");
    EXPECT_EQ(m.text, "(cancelled)");
    EXPECT_TRUE(m.is_error);
    EXPECT_FALSE(m.synthetic);
    EXPECT_FALSE(m.internal_origin.has_value());
}

// Unlike the repair, filling only appends. An answer anywhere in the list counts, even one placed
// before its call. Missing ids go to the very end, in the order they first appear across assistant
// messages, each once.
TEST(FillMissingToolResults, AppendsAnswersAtTheEndOnly) {
    // The caller's text replaces the fixed '(cancelled)' in the synthesized result.
    Message const interrupted = message::tool_result_message("b", "(interrupted before execution)", true);
    struct Case {
        char const* name;
        List before;
        char const* text;
        List after;
    };
    Case const cases[] = {
        {"empty list", {}, "(cancelled)", {}},
        {"missing answer goes after what follows the call",
         {assistant({"a", "b"}), answer("a"), user("u")},
         "(cancelled)",
         {assistant({"a", "b"}), answer("a"), user("u"), cancelled("b")}},
        {"caller's text", {assistant({"b"})}, "(interrupted before execution)", {assistant({"b"}), interrupted}},
        {"an answer anywhere counts, nothing moves",
         {answer("a"), user("u"), assistant({"a"})},
         "(cancelled)",
         {answer("a"), user("u"), assistant({"a"})}},
        {"missing ids in assistant then call order, each once",
         {assistant({"b"}), user("u"), assistant({"a", "c", "b"})},
         "(cancelled)",
         {assistant({"b"}), user("u"), assistant({"a", "c", "b"}), cancelled("b"), cancelled("a"), cancelled("c")}},
    };
    for (auto const& c : cases) {
        List messages = c.before;
        fill_missing_tool_results(messages, c.text);
        EXPECT_EQ(messages, c.after) << c.name;

        fill_missing_tool_results(messages, c.text);
        EXPECT_EQ(messages, c.after) << c.name << " (a second call appends nothing)";
    }
}

} // namespace
} // namespace nimbrell::engine
