/*
 * Checks that save_partial_round appends nothing when the stream produced nothing. A normal round
 * keeps its answer, reasoning, blocks and unique calls, each call answered as interrupted, while a
 * verification round hides its text and reasoning.
 */
#include "engine/kernel/agent/partial_round.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrell {
namespace {

ToolCall call(std::string id, std::string name, std::string arguments = "{}") {
    return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

TEST(SavePartialRoundTest, KeepsWhatTheStreamProduced) {
    std::vector<Message> conversation{message::user_message("go")};
    EXPECT_FALSE(engine::save_partial_round(conversation, "", "", {}, {}, false));
    // This reasoning cleans to nothing, so it counts as empty and no message is added.
    EXPECT_FALSE(engine::save_partial_round(conversation, "", "(no reasoning detected)", {}, {}, false));
    EXPECT_EQ(conversation.size(), 1u);

    // The third call repeats id "a" with other arguments, so only the first two calls are kept and
    // answered.
    std::vector<ToolCall> const calls{call("a", "read"), call("b", "read"), call("a", "read", "{\"again\":1}")};
    std::vector<ReasoningBlock> blocks{ReasoningBlock{"thought", "sig", "p"}};
    ASSERT_TRUE(engine::save_partial_round(conversation, "partial", "thinking", blocks, calls, false));
    ASSERT_EQ(conversation.size(), 4u);
    Message const& kept = conversation[1];
    EXPECT_EQ(kept.role, Role::Assistant);
    EXPECT_EQ(kept.text, "partial");
    EXPECT_EQ(kept.reasoning, std::optional<std::string>("thinking"));
    EXPECT_EQ(kept.reasoning_blocks, blocks);
    EXPECT_EQ(kept.tool_calls, (std::vector<ToolCall>{calls[0], calls[1]}));
    // Each kept call gets one result right after the assistant message, in call order, with the
    // interrupted text.
    EXPECT_EQ(conversation[2], message::tool_result_message("a", "(interrupted before execution)", true));
    EXPECT_EQ(conversation[3], message::tool_result_message("b", "(interrupted before execution)", true));

    // With no calls, a message is still appended because the answer and reasoning are not empty;
    // verification then clears both.
    ASSERT_TRUE(engine::save_partial_round(conversation, "hidden answer", "hidden thought", blocks, {}, true));
    Message const& verify = conversation.back();
    EXPECT_EQ(verify.text, "");
    EXPECT_EQ(verify.internal_origin, std::optional<std::string>("verify_cadence"));
    EXPECT_EQ(verify.reasoning, std::nullopt);
    EXPECT_TRUE(verify.reasoning_blocks.empty());
}

} // namespace
} // namespace nimbrell
