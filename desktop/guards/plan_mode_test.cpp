// The plan-mode hook and middleware on their own: what each does with the flag on and off, and that
// a change of the flag counts from the next request or call. Their wiring into a session engine is
// tested with the assembly.
#include "desktop/guards/plan_mode.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "desktop/guards/plan_policy.hpp"
#include "engine/capabilities/cc_hooks/system_reminder.hpp"

namespace korvane::plan_mode {
namespace {

class PlanMode : public ::testing::Test {
protected:
    // The middleware's decision about a call of `name`.
    nimbrell::MiddlewareDecision decide(std::string name) {
        nimbrell::ToolCall call{"c1", std::move(name), "{}"};
        auto decision = runtime_.block_on(middleware_.before_tool(call, nullptr, nullptr));
        EXPECT_TRUE(decision);
        return decision ? *decision : nimbrell::MiddlewareDecision{nimbrell::MiddlewareDecision::Continue{}};
    }

    // The list a request goes out with after the hook saw `messages`.
    std::vector<nimbrell::Message> request(std::vector<nimbrell::Message> messages) {
        nimbrell::TurnContext context;
        context.round = 1;
        EXPECT_TRUE(runtime_.block_on(hook_.pre_request(messages, context)));
        return messages;
    }

    async::Runtime runtime_;
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(true);
    PlanModeMiddleware middleware_{flag_};
    PlanModeHook hook_{flag_};
};

TEST_F(PlanMode, MiddlewareBlocksWhatThePolicyRefusesOnlyWhileTheFlagIsSet) {
    using Decision = nimbrell::MiddlewareDecision;
    struct Case {
        char const* what;
        bool on;
        char const* name;
        Decision expected;
    };
    auto block = [](std::string_view name) {
        return nimbrell::hook::block_outcome(plan_policy::blocked_tool_text(name));
    };
    std::vector<Case> const cases = {
        {"upper-case read_file with a trailing blank runs", true, "READ_FILE ", Decision::Continue{}},
        {"bash gets the shell text", true, "bash", block("bash")},
        {"write_file gets the generic text", true, "write_file", block("write_file")},
        {"an MCP tool gets the MCP text", true, "mcp__srv__Query", block("mcp__srv__query")},
        {"a tool in neither list is blocked", true, "fancy_tool", block("fancy_tool")},
        {"off: bash runs", false, "bash", Decision::Continue{}},
        {"off: write_file runs", false, "write_file", Decision::Continue{}},
        {"off: an MCP tool runs", false, "mcp__srv__query", Decision::Continue{}},
        {"off: an unknown tool runs", false, "fancy_tool", Decision::Continue{}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        flag_->store(c.on);
        EXPECT_EQ(decide(c.name), c.expected);
    }
}

TEST_F(PlanMode, HookAppendsOneReminderAtTheTailWhileTheFlagIsSet) {
    std::vector<nimbrell::Message> const start = {nimbrell::message::system_message("sys"),
                                                  nimbrell::message::user_message("plan a cache")};
    auto sent = request(start);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].text, "sys");
    EXPECT_EQ(sent[1].text, "plan a cache");
    EXPECT_TRUE(nimbrell::reminder::is_system_reminder_message(sent[2]));
    EXPECT_EQ(sent[2].text, nimbrell::reminder::system_reminder_message(kPlanModePrompt).text);
    EXPECT_EQ(sent[2].role, nimbrell::Role::User);

    flag_->store(false);
    EXPECT_EQ(request(start).size(), 2u) << "off: nothing is appended";

    // A hook and a middleware without a flag never act.
    PlanModeHook unflagged_hook(nullptr);
    std::vector<nimbrell::Message> messages = start;
    EXPECT_TRUE(runtime_.block_on(unflagged_hook.pre_request(messages, nimbrell::TurnContext{})));
    EXPECT_EQ(messages.size(), 2u);
    PlanModeMiddleware unflagged(nullptr);
    nimbrell::ToolCall call{"c1", "bash", "{}"};
    auto decision = runtime_.block_on(unflagged.before_tool(call, nullptr, nullptr));
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, nimbrell::MiddlewareDecision{nimbrell::MiddlewareDecision::Continue{}});
}

} // namespace
} // namespace korvane::plan_mode
