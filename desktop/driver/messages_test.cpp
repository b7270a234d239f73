/*
 * Checks by table which user messages are hidden as injected and which still end a turn, when
 * assistant text counts as progress, and what a user bubble shows for /init and for other texts.
 */
#include "desktop/driver/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::messages {
namespace {

using nimbrell::Message;

TEST(InjectedUserText, HiddenPromptsAndGoalContinuations) {
    struct Case {
        std::string text;
        bool synthetic;
        bool hidden;
        bool prompt;
    };
    // A synthetic message is hidden and ends no turn unless its text is a goal continuation.
    // Prefixes must match case and sit at the start, and "[Additional context from user]" needs
    // its colon.
    std::vector<Case> const cases = {
        {"hi", false, false, true},
        {"", false, false, true},
        {"whatever", true, true, false},
        {"[Goal continuation] next", true, true, true}, // synthetic or not, it ends a turn
        {"[Goal continuation] next", false, true, true},
        {"\u3000\t[Goal continuation]", false, true, true},
        {"  [Context was compressed, summary follows", false, true, false},
        {"[Auto-read from error: a.cpp]", false, true, false},
        {"[Additional context from user]: x", false, true, false},
        {"Output limit hit. Continue.", false, true, false},
        {"[Agent nudge: keep going]", false, true, false},
        {"[agent nudge: lower case]", false, false, true},
        {"see [Agent nudge: later]", false, false, true},
        {"[Additional context from user] no colon", false, false, true},
    };
    for (auto const& c : cases) {
        Message m = nimbrell::message::user_message(c.text);
        m.synthetic = c.synthetic;
        EXPECT_EQ(is_injected_user_text(m), c.hidden) << c.text;
        EXPECT_EQ(counts_as_user_prompt(m), c.prompt) << c.text;
    }
}

TEST(SegmentPurpose, ToolCallsOrToolCallFinishMeanProgress) {
    Message plain = nimbrell::message::assistant_with_tool_calls("a", {});
    EXPECT_EQ(segment_purpose(plain), forms::TextSegmentPurpose::FinalCandidate);
    Message calls = nimbrell::message::assistant_with_tool_calls("a", {{"c", "bash", "{}"}});
    EXPECT_EQ(segment_purpose(calls), forms::TextSegmentPurpose::Progress);
    // finish_reason must be exactly "tool_calls": an empty reason or a different case leaves a
    // message without calls as a final candidate.
    for (auto [reason, purpose] : std::vector<std::pair<char const*, forms::TextSegmentPurpose>>{
             {"tool_calls", forms::TextSegmentPurpose::Progress},
             {"stop", forms::TextSegmentPurpose::FinalCandidate},
             {"", forms::TextSegmentPurpose::FinalCandidate},
             {"Tool_calls", forms::TextSegmentPurpose::FinalCandidate}}) {
        Message m = plain;
        // The plain message has no meta, so one is created before the reason is set.
        m.meta.emplace();
        m.meta->finish_reason = reason;
        EXPECT_EQ(segment_purpose(m), purpose) << reason;
    }
}

TEST(FirstLineText, InitCommandShowsOnlyItsLine) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // An /init first line is shown as written, trailing space included. Every other text, even one
    // holding /init later or "/initialize", is shown whole with its line feeds.
    std::vector<Case> const cases = {
        {"/init\nAnalyse the repository...", "/init"},
        {"  /init focus on tests \nexpanded", "  /init focus on tests "}, // as written, untrimmed
        {"/init\u3000x\nexpanded", "/init\u3000x"},
        {"/init", "/init"},
        {"/initialize\nmore", "/initialize\nmore"},
        {"please /init\nmore", "please /init\nmore"},
        {"hello\nworld", "hello\nworld"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(first_line_text(c.text), c.shown) << c.text;
}

} // namespace
} // namespace korvane::messages
