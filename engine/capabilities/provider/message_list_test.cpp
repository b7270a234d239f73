/*
 * Tests the message-list shaping by parsing JSON literals into message vectors, running
 * push_system_text or merge_consecutive_user_messages on them, and comparing the dumped array as
 * one string. The expected strings list each object's keys alphabetically ("content" before
 * "role") whatever the input order, so they must match the dump's output and not the inputs.
 */
#include "engine/capabilities/provider/message_list.hpp"

#include <gtest/gtest.h>

namespace nimbrell::provider {
namespace {

using korvane::json::Value;

Value parse(std::string_view text) {
    return Value::parse(text);
}

std::vector<Value> list(std::string_view text) {
    return parse(text).get<std::vector<Value>>();
}

// Wraps the whole vector in one JSON array so that a list compares as a single string.
std::string dump(std::vector<Value> const& values) {
    return Value(values).dump();
}

// The empty third text adds nothing, not even a separator. A trailing system message whose content
// is no string is replaced by the new text. A system text after a user message becomes a new
// message at the end, not one moved to the front.
TEST(SystemText, MergesIntoATrailingSystemMessageOnly) {
    std::vector<Value> messages;
    push_system_text(messages, "A");
    push_system_text(messages, "B");
    push_system_text(messages, "");
    EXPECT_EQ(dump(messages), R"([{"content":"A\n\nB","role":"system"}])");

    std::vector<Value> odd = list(R"([{"role":"system","content":[1]}])");
    push_system_text(odd, "B");
    EXPECT_EQ(dump(odd), R"([{"content":"B","role":"system"}])");

    std::vector<Value> later = list(R"([{"role":"user","content":"x"}])");
    push_system_text(later, "S");
    EXPECT_EQ(dump(later), R"([{"content":"x","role":"user"},{"content":"S","role":"system"}])");
}

TEST(MergeUserMessages, FoldsRunsOfPlainUserMessages) {
    struct Case {
        char const* input;
        char const* expected;
    };
    Case const cases[] = {
        {R"([{"role":"user","content":"x"},{"role":"user","content":"y"}])", R"([{"content":"x\n\ny","role":"user"}])"},
        {R"([{"role":"user","content":""},{"role":"user","content":"y"}])", R"([{"content":"y","role":"user"}])"},
        {R"([{"role":"user","content":"x"},{"role":"user","content":[{"type":"image_url"}]}])",
         R"([{"content":[{"text":"x","type":"text"},{"type":"image_url"}],"role":"user"}])"},
        // Images: kept only when one side had the key.
        {R"([{"role":"user","content":"x"},{"role":"user","content":"y","images":["i"]}])",
         R"([{"content":"x\n\ny","images":["i"],"role":"user"}])"},
        {R"([{"role":"user","content":"a"},{"role":"user","content":"b"},{"role":"user","content":"c"}])",
         R"([{"content":"a\n\nb\n\nc","role":"user"}])"},
        // Another key, or another message between, keeps them apart.
        {R"([{"role":"user","content":"x","name":"n"},{"role":"user","content":"y"}])",
         R"([{"content":"x","name":"n","role":"user"},{"content":"y","role":"user"}])"},
        {R"([{"role":"user","content":"x"},{"role":"assistant","content":""},{"role":"user","content":"y"}])",
         R"([{"content":"x","role":"user"},{"content":"","role":"assistant"},{"content":"y","role":"user"}])"},
        // Absent content counts as null: a list of no parts plus the other's parts.
        {R"([{"role":"user"},{"role":"user","content":"y"}])",
         R"([{"content":[{"text":"y","type":"text"}],"role":"user"}])"},
    };
    // Streaming the input after a failed check names the case that failed.
    for (auto const& c : cases) EXPECT_EQ(dump(merge_consecutive_user_messages(list(c.input))), c.expected) << c.input;
}

} // namespace
} // namespace nimbrell::provider
