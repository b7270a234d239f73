/*
 * Checks the progress text formatting and the description of tool calls across malformed,
 * multi-line, long, non-ASCII and non-string arguments. It also checks how the hook counts
 * findings and delivers texts when its coroutines run on a runtime.
 */
#include "engine/review/progress_hook.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace nimbrell::review {
namespace {

TEST(ReviewProgress, TextParts) {
    EXPECT_EQ(progress_text(std::nullopt, 0, "thinking"), "\x1e"
                                                          "review · thinking");
    EXPECT_EQ(progress_text("src", 2, "read_file · src/main.rs"),
              "\x1ereview [src] · 2 findings · read_file · src/main.rs");
    // An empty label prints no brackets, and an empty activity adds no trailing separator.
    EXPECT_EQ(progress_text("", 1, ""), "\x1ereview · 1 finding");
}

TEST(ReviewProgress, DescribesTheCall) {
    std::string const long_line(150, 'x');
    struct Case {
        std::string name;
        std::string arguments;
        std::string expected;
    };
    // report_finding is answered before any parsing, so even '{oops' gives 'reporting finding'.
    // 'file_path' wins over 'path', a numeric 'path' is skipped in favour of 'symbol', an array or
    // non-JSON text gives the bare name, and the 150-character pattern is cut to 100.
    Case const cases[] = {
        {"report_finding", "{oops", "reporting finding"},
        {"read_file", R"({"file_path":"src/main.rs","path":"ignored"})", "read_file · src/main.rs"},
        {"grep", R"({"pattern":"  first line \r\nsecond"})", "grep · first line"},
        {"grep", R"({"pattern":")" + long_line + R"("})", "grep · " + long_line.substr(0, 100)},
        {"grep", R"({"pattern":"中文字符"})", "grep · 中文字符"},
        {"glob", R"({"path":"","pattern":"*.rs"})", "glob"},
        {"list_directory", R"({"path":7,"symbol":"Foo"})", "list_directory · Foo"},
        {"trace_callers", R"({"depth":2})", "trace_callers"},
        {"read_file", R"(["src/a.rs"])", "read_file"},
        {"read_file", "not json", "read_file"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(describe_call(ToolCall{"id", c.name, c.arguments}), c.expected) << c.arguments;
}

TEST(ReviewProgress, CountsFindingsAndFeedsTheFirstSink) {
    korvane::async::Runtime runtime;
    std::mutex lock;
    std::vector<std::string> first;
    std::vector<std::string> second;
    // Both sinks record into their own vector under one mutex, so the test sees exactly what
    // reached each sink.
    auto sink = [&](std::vector<std::string>& into) {
        return std::make_shared<std::function<void(std::string)>>([&lock, &into](std::string text) {
            std::lock_guard guard(lock);
            into.push_back(std::move(text));
        });
    };
    ReviewProgressHook hook("src", {sink(first), sink(second)});
    std::vector<Message> messages;
    // pre_request emits 'thinking' before any finding is counted.
    ASSERT_TRUE(runtime.spawn(hook.pre_request(messages, TurnContext{})).wait());
    Message batch;
    batch.role = Role::Assistant;
    for (int i = 0; i < 3; ++i) batch.tool_calls.push_back({"c" + std::to_string(i), "report_finding", "{}"});
    ASSERT_TRUE(runtime.spawn(hook.on_assistant_message(batch)).wait());
    Message read;
    read.role = Role::Assistant;
    // The read_file call comes first, so it names the activity, while the trailing report_finding
    // still raises the count from 3 to 4.
    read.tool_calls = {{"r", "read_file", R"({"file_path":"src/a.rs"})"}, {"f", "report_finding", "{}"}};
    ASSERT_TRUE(runtime.spawn(hook.on_assistant_message(read)).wait());
    Message prose;
    prose.role = Role::Assistant;
    prose.text = "done";
    // A message with text and no tool calls emits nothing, so only three texts reach the first
    // sink.
    ASSERT_TRUE(runtime.spawn(hook.on_assistant_message(prose)).wait());

    EXPECT_EQ(first, (std::vector<std::string>{"\x1ereview [src] · thinking",
                                               "\x1ereview [src] · 3 findings · reporting finding",
                                               "\x1ereview [src] · 4 findings · read_file · src/a.rs"}));
    // Only the first sink of the pair is ever fed.
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(hook.findings(), 4u);

    // Without a sink nothing is delivered, but the count still grows.
    ReviewProgressHook silent(std::nullopt, {nullptr, nullptr});
    ASSERT_TRUE(runtime.spawn(silent.on_assistant_message(batch)).wait());
    EXPECT_EQ(silent.findings(), 3u);
}

} // namespace
} // namespace nimbrell::review
