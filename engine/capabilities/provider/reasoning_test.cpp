/*
 * Tests the think-tag splitter both end to end and step by step, the tag search on its own, and
 * the dialect choice. Each feed call uses a fresh splitter and ends with take_buffered_delta. A
 * case can check what streamed and what was flushed at the end separately, or just their joined
 * text.
 */
#include "engine/capabilities/provider/reasoning.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace nimbrell::reasoning {
namespace {

// Feeds the deltas one after the other and then ends the stream; the visible and reasoning text
// released while streaming and at the end.
struct Fed {
    // The sum of every step's visible and reasoning text, in arrival order.
    ThinkSplit streamed;
    // What take_buffered_delta released after the last delta.
    ThinkSplit at_end;
};

Fed feed(std::vector<std::string> const& deltas) {
    ThinkSplitter splitter;
    Fed out;
    for (auto const& delta : deltas) {
        ThinkSplit step = split_think_delta(splitter, delta);
        out.streamed.visible += step.visible;
        out.streamed.reasoning += step.reasoning;
    }
    out.at_end = take_buffered_delta(splitter);
    return out;
}

TEST(ThinkSplitter, SeparatesALeadingThinkBlock) {
    struct Case {
        std::vector<std::string> deltas;
        std::string visible;
        std::string reasoning;
    };
    // The cases cover a tag split across deltas, mixed letter case, attributes and longer tag
    // names, leading line feeds that stay visible, and two blocks in a row whose reasoning joins.
    // Tags after visible words, or followed by '/' or a digit, stay plain text.
    Case const cases[] = {
        {{"<think>", "plan", "</think>", "Answer"}, "Answer", "plan"},
        {{"<think>plan</think>Answer"}, "Answer", "plan"},
        {{"<THINK>a</Think>b"}, "b", "a"},
        {{"<thinking>a</thinking>b"}, "b", "a"},
        {{"<think class=x>a</think >b"}, "b", "a"},
        {{"\n\n<think>a</think>b"}, "\n\nb", "a"},
        {{"<think>a</think><think>c</think>b"}, "b", "ac"},
        {{"hi <think>a</think>"}, "hi <think>a</think>", ""},
        {{"<think/>x"}, "<think/>x", ""},
        {{"<think2>x"}, "<think2>x", ""},
        {{"<thi", "nk>x</think>y"}, "y", "x"},
    };
    for (auto const& c : cases) {
        Fed const fed = feed(c.deltas);
        EXPECT_EQ(fed.streamed.visible + fed.at_end.visible, c.visible) << c.deltas.front();
        EXPECT_EQ(fed.streamed.reasoning + fed.at_end.reasoning, c.reasoning) << c.deltas.front();
    }
}

TEST(ThinkSplitter, HoldsBackPartialTagsUntilDecided) {
    ThinkSplitter splitter;
    // "<thi" is a Partial opening tag, so nothing is released; the next piece completes it and x
    // goes to reasoning.
    EXPECT_EQ(split_think_delta(splitter, "<thi"), (ThinkSplit{"", ""}));
    EXPECT_EQ(split_think_delta(splitter, "nk>x"), (ThinkSplit{"", "x"}));

    Fed const closing = feed({"<think>x</thin"});
    EXPECT_EQ(closing.streamed, (ThinkSplit{"", "x"}));
    // The unfinished closing tag is still held at the end and is flushed as reasoning, because the
    // splitter is inside a block.
    EXPECT_EQ(closing.at_end, (ThinkSplit{"", "</thin"}));

    Fed const bracket = feed({"ab<"});
    EXPECT_EQ(bracket.streamed, (ThinkSplit{"ab", ""}));
    // A lone trailing '<' could start a tag, so it waits for the flush and then comes out as
    // visible text.
    EXPECT_EQ(bracket.at_end, (ThinkSplit{"<", ""}));
}

TEST(ThinkSplitter, GivesUpAnUnterminatedTagPastTheBufferLimit) {
    ThinkSplitter splitter;
    EXPECT_EQ(split_think_delta(splitter, "<think"), (ThinkSplit{"", ""}));
    std::string const filler(kThinkBufferLimit, 'x');
    // The filler brings the buffer to 6 + 65,536 = 65,542 bytes, past the limit, so the held tag
    // and the filler go out together as visible text.
    ThinkSplit const released = split_think_delta(splitter, filler);
    EXPECT_EQ(released.visible, "<think" + filler);
    EXPECT_TRUE(splitter.visible_seen);
    EXPECT_TRUE(splitter.buffer.empty());
}

TEST(ThinkTagSearch, Results) {
    using K = ThinkTagMatch::Kind;
    // end is one past the '>': in "ab<think>c" the '<' is at 2 and the '>' at 8, so end is 9.
    EXPECT_EQ(find_think_tag("ab<think>c", false), (ThinkTagMatch{K::Found, 2, 9}));
    EXPECT_EQ(find_think_tag("ab<thi", false), (ThinkTagMatch{K::Partial, 2, 0}));
    // An opening tag with an attribute but no '>' yet is Partial, and its end stays 0.
    EXPECT_EQ(find_think_tag("<think attr", false), (ThinkTagMatch{K::Partial, 0, 0}));
    EXPECT_EQ(find_think_tag("<b><think>", false), (ThinkTagMatch{K::Found, 3, 10}));
    EXPECT_EQ(find_think_tag("<think-x>", false).kind, K::NotFound);
    EXPECT_EQ(find_think_tag("x</think>", true), (ThinkTagMatch{K::Found, 1, 9}));
    EXPECT_EQ(find_think_tag("no tags", true).kind, K::NotFound);
}

TEST(Dialect, ByModelAndBaseUrl) {
    struct Case {
        char const* model;
        char const* url;
        ReasoningDialect dialect;
    };
    // The version cases show that the digit run right after the marker decides: 10 passes, 3.2
    // stops at 3 and fails, and a letter after the marker fails. A URL marker decides for any
    // model name.
    Case const cases[] = {
        {"DEEPSEEK-REASONER", "https://api.example.com", ReasoningDialect::NoEcho},
        {"deepseek-r1-distill", "https://x", ReasoningDialect::NoEcho},
        {"deepseek-flash-v4", "https://x", ReasoningDialect::RequiredEcho},
        {"DeepSeek-V4", "https://x", ReasoningDialect::RequiredEcho},
        {"deepseek-v10", "https://x", ReasoningDialect::RequiredEcho},
        {"deepseek-v3.2", "https://x", ReasoningDialect::NoEcho},
        {"deepseek-vl2", "https://x", ReasoningDialect::NoEcho},
        {"kimi-k2", "https://x", ReasoningDialect::RequiredEcho},
        {"moonshot-v1-8k", "https://x", ReasoningDialect::RequiredEcho},
        {"mimo-7b", "https://x", ReasoningDialect::RequiredEcho},
        {"kimi", "https://x", ReasoningDialect::NoEcho},
        {"anything", "https://api.moonshot.cn/v1", ReasoningDialect::RequiredEcho},
        {"glm-4.6", "https://x", ReasoningDialect::OptionalEcho},
        {"qwen3-coder", "https://x", ReasoningDialect::OptionalEcho},
        {"qwq-32b", "https://x", ReasoningDialect::OptionalEcho},
        {"gpt-4o", "https://x", ReasoningDialect::NoEcho},
    };
    for (auto const& c : cases) EXPECT_EQ(dialect_for_model(c.model, c.url), c.dialect) << c.model << " " << c.url;
    // A digit run too large for 32 bits fails from_chars and is not taken as a new version.
    EXPECT_FALSE(is_deepseek_flash_or_v("deepseek-v99999999999"));
}

} // namespace
} // namespace nimbrell::reasoning
