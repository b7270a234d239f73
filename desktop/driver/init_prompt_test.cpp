/*
 * Pins the /init prompt text, the lines first_line accepts, and how expand_init_command rewrites a
 * message list. After each case it checks that the result is not expanded a second time.
 */
#include "desktop/driver/init_prompt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::init_prompt {
namespace {

using forms::ChatMessage;

std::string const kPrompt{kInstructionPrompt};

TEST(InitPrompt, ThePromptIsTheFiveParagraphsWithTheEnginesFileOrder) {
    // Five paragraphs joined by four "\n\n" separators give the eight line feeds checked next. The
    // byte sizes here and of the refusal text make any edit of either text fail this test.
    EXPECT_EQ(kInstructionPrompt.size(), 1371u);
    EXPECT_EQ(std::count(kPrompt.begin(), kPrompt.end(), '\n'), 8);
    EXPECT_FALSE(kPrompt.ends_with("\n"));
    EXPECT_TRUE(kPrompt.starts_with("Analyze this repository"));
    EXPECT_NE(kPrompt.find("order \u2014 `.nimbrell.md`, `NIMBRELL.md`, `AGENTS.md`, `CLAUDE.md`, `claude.md`. If ONE"),
              std::string::npos);
    EXPECT_NE(kPrompt.find(R"(like "follow existing patterns" or "write tests".)"), std::string::npos);
    EXPECT_EQ(kGeneralSessionRefusal.size(), 119u);
}

TEST(InitPrompt, FirstLineFindsOnlyTheCommandWord) {
    struct Case {
        std::string text;
        std::optional<std::string> line;
    };
    // Accepted lines come back exactly as written, including leading and trailing white space. A
    // command that is not at the very start of the first line, is upper case, or runs straight
    // into other characters gives nothing.
    Case const cases[] = {
        {"/init", "/init"},
        {"  /init \t", "  /init \t"},
        {"/init focus on the build\nmore", "/init focus on the build"},
        {"/init\tx", "/init\tx"},
        {"/init\u3000x", "/init\u3000x"}, // ideographic space is white space too
        {"/initialize", std::nullopt},
        {"/init-x", std::nullopt},
        {"x /init", std::nullopt},
        {"hello\n/init", std::nullopt},
        {"/INIT", std::nullopt},
        {"", std::nullopt},
    };
    for (Case const& c : cases) {
        auto const line = first_line(c.text);
        EXPECT_EQ(line ? std::optional<std::string>(*line) : std::nullopt, c.line) << c.text;
    }
}

TEST(InitPrompt, ExpansionRewritesTheLastUserMessageOnly) {
    struct Case {
        std::vector<ChatMessage> messages;
        bool is_init;
        std::optional<std::string> expanded; // the last user message afterwards; none: unchanged
    };
    std::string const focus = "/init focus on the build";
    // Each case gives the expected last user message after expansion: lines after the command line
    // vanish, a trailing "\r" stays on the kept line, a later "thanks" hides an earlier /init, and
    // the role must be exactly "user".
    Case const cases[] = {
        {{{"user", "/init"}}, true, "/init\n\n" + kPrompt},
        {{{"user", focus}}, true, focus + "\n\n" + kPrompt + "\n\nAdditional user request: focus on the build"},
        {{{"user", "  /init   \nsecond line\nthird"}}, true, "  /init   \n\n" + kPrompt},
        {{{"user", "/init   focus  \r\nrest"}},
         true,
         "/init   focus  \r\n\n" + kPrompt + "\n\nAdditional user request: focus"},
        {{{"user", "/init\n\n" + kPrompt}}, false, std::nullopt},
        {{{"user", "/init\nas before:\n" + kPrompt}}, false, std::nullopt},
        {{{"user", "/init"}, {"assistant", "done"}, {"user", "thanks"}}, false, std::nullopt},
        {{{"user", "/init"}, {"assistant", "done"}}, true, "/init\n\n" + kPrompt},
        {{{"system", "/init"}, {"User", "/init"}}, false, std::nullopt},
        {{}, false, std::nullopt},
    };
    for (Case const& c : cases) {
        std::string const label = c.messages.empty() ? "(none)" : c.messages.back().content.substr(0, 30);
        std::vector<ChatMessage> messages = c.messages;
        EXPECT_EQ(is_init_prompt(messages), c.is_init) << label;
        EXPECT_EQ(expand_init_command(messages), c.expanded.has_value()) << label;
        std::vector<ChatMessage> want = c.messages;
        if (c.expanded) {
            // The expected list is the input with only its latest "user" message replaced, so
            // every other message must come through unchanged.
            auto last = std::find_if(want.rbegin(), want.rend(), [](auto const& m) { return m.role == "user"; });
            last->content = *c.expanded;
        }
        EXPECT_EQ(messages, want) << label;
        // An expanded message is never expanded again.
        EXPECT_FALSE(is_init_prompt(messages)) << label;
        EXPECT_FALSE(expand_init_command(messages)) << label;
    }
}

TEST(InitPrompt, ExpandingPlainSlashInitGivesTheExpectedLength) {
    std::vector<ChatMessage> messages{{"user", "/init"}};
    ASSERT_TRUE(expand_init_command(messages));
    // Seven bytes more than the prompt: the five bytes of "/init" plus the two line feeds before
    // the prompt.
    EXPECT_EQ(messages[0].content.size(), 1378u);
}

TEST(InitPrompt, OnlyAGeneralSessionIsRefused) {
    EXPECT_EQ(general_session_error(true), kGeneralSessionRefusal);
    EXPECT_EQ(general_session_error(false), std::nullopt);
}

} // namespace
} // namespace korvane::init_prompt
