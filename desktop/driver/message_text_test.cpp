/*
 * Checks the size estimate, runs the three non-blank text filters side by side on the same JSON
 * arrays, and checks the log entries of kernel and display messages.
 */
#include "desktop/driver/message_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using nimbrell::Message;

json::Value::array_t array_of(char const* text) {
    return json::Value::parse(text).get<json::Value::array_t>();
}

TEST(EstimatedSize, TextsToolNamesArgumentsAndTwentyPerCall) {
    std::vector<Message> const one = {nimbrell::message::assistant_with_tool_calls("", {{"id-ignored", "bash", "{}"}})};
    // 0 text bytes + 4 for "bash" + 2 for "{}" + 20 = 26; the call id "id-ignored" adds nothing.
    EXPECT_EQ(messages::estimated_size(one), 26u);
    std::vector<Message> const several = {
        nimbrell::message::user_message("你好"), // 6 bytes
        nimbrell::message::assistant_with_tool_calls("ok", {{"a", "read_file", "{\"x\":1}"}, {"b", "ls", ""}}),
        nimbrell::message::tool_result_message("a", "12345", false),
    };
    EXPECT_EQ(messages::estimated_size(several), 6u + 2 + (9 + 7 + 20) + (2 + 0 + 20) + 5);
    EXPECT_EQ(messages::estimated_size({}), 0u);
}

TEST(NonblankTexts, ContentPartsAndResults) {
    struct Case {
        char const* elements;
        std::vector<std::string> content; // nonblank_element_texts
        std::vector<std::string> parts;   // nonblank_text_parts
        std::vector<std::string> results; // nonblank_result_texts
    };
    // Worked examples: {"content": [{"text": "x"}, {"text": "y"}]} joins with a space as content
    // but with a line feed as a result. {"result": [...]} is read only on the result side, where
    // its blank " " element is dropped.
    std::vector<Case> const cases = {
        {R"(["  ", "\n", {"text": " "}])", {}, {}, {}},
        {R"([" a ", "b"])", {" a ", "b"}, {" a ", "b"}, {" a ", "b"}},
        {R"([{"type": "image", "text": "alt"}, {"type": "text", "text": "t"}, {"text": "no type"}, {"type": 3, "text": "n"}])",
         {"alt", "t", "no type", "n"},
         {"t", "no type", "n"},
         {"alt", "t", "no type", "n"}},
        {R"([{"content": [{"text": "x"}, {"text": "y"}]}, {"text": 5, "content": "c"}])",
         {"x y"},
         {"x y"},
         {"x\ny", "c"}},
        {R"([{"output": "o", "text": "t"}, {"result": ["r1", " ", "r2"]}, 7, null])", {"t"}, {"t"}, {"o", "r1\nr2"}},
    };
    for (auto const& c : cases) {
        auto const elements = array_of(c.elements);
        EXPECT_EQ(session_display::nonblank_element_texts(elements), c.content) << c.elements;
        EXPECT_EQ(session_display::nonblank_text_parts(elements), c.parts) << c.elements;
        EXPECT_EQ(session_handoff::nonblank_result_texts(elements), c.results) << c.elements;
    }
    // The blank first element is dropped before joining, so no leading space appears.
    EXPECT_EQ(session_display::content_text(json::Value::parse(R"([" ", "a", {"content": "b"}])")), "a b");
    // The empty string element is dropped, so no blank line sits between a and b.
    EXPECT_EQ(session_handoff::result_text(json::Value::parse(R"({"content": ["a", "", "b"]})")), "a\nb");
}

TEST(LogEntries, KernelCountsBytesDisplayCountsCharacters) {
    Message const system = nimbrell::message::system_message("sys");
    Message const user = nimbrell::message::user_message("你好");
    Message const answer = nimbrell::message::assistant_with_tool_calls("ok", {{"a", "x", ""}, {"b", "y", ""}});
    Message const result = nimbrell::message::tool_result_message("a", "out", true);
    // Kernel entries count bytes, so "你好" has length 6; the display entries below count characters
    // and give 2 for it.
    EXPECT_EQ(sessions::message_log_entry(system, 0), "0:system(len=3)");
    EXPECT_EQ(sessions::message_log_entry(user, 1), "1:user(len=6)");
    EXPECT_EQ(sessions::message_log_entry(answer, 2), "2:assistant(len=2,tools=2)");
    EXPECT_EQ(sessions::message_log_entry(result, 3), "3:tool(len=3)");

    forms::DisplayUserMessage shown_user;
    shown_user.content = "你好";
    forms::DisplayAssistantMessage shown_answer;
    shown_answer.content = "答案 ok";
    shown_answer.status = "running";
    forms::DisplayErrorMessage error;
    error.message = "出错了";
    EXPECT_EQ(session_display::display_log_entry(shown_user, 0), "0:user(len=2)");
    // "答案 ok" is two Chinese characters, a space and two letters, so five characters.
    EXPECT_EQ(session_display::display_log_entry(shown_answer, 1), "1:assistant(status=running,len=5)");
    EXPECT_EQ(session_display::display_log_entry(error, 2), "2:error(len=3)");
}

} // namespace
} // namespace korvane
