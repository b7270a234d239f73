#include "desktop/driver/display_conversion.hpp"

#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/session_records.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::messages {
namespace {

using forms::DisplayAssistantMessage;
using forms::DisplayUserMessage;
using forms::TextSegmentPurpose;
using nimbrell::Message;

std::filesystem::path display_dir() {
    return testing::testdata_dir(__FILE__) / "display";
}

std::string read_file(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

forms::StoredSession stored(char const* name) {
    auto session = json_forms::read<forms::StoredSession>(read_file(display_dir() / name));
    EXPECT_TRUE(session) << name << ": " << session.error();
    return session ? std::move(*session) : forms::StoredSession{};
}

std::vector<forms::DisplayMessage> display_of(forms::StoredSession const& s) {
    return to_display_messages(s.messages, s.turn_completed_at, s.turn_started_at);
}

Message user(std::string text) {
    return nimbrell::message::user_message(std::move(text));
}
Message note(std::string text) {
    return nimbrell::message::synthetic_user_message(std::move(text));
}
Message assistant(std::string text, std::vector<std::string> call_ids = {}) {
    std::vector<nimbrell::ToolCall> calls;
    for (auto& id : call_ids) calls.push_back({std::move(id), "bash", "{}"});
    return nimbrell::message::assistant_with_tool_calls(std::move(text), std::move(calls));
}
Message timed(Message m, std::uint64_t elapsed_ms) {
    m.meta.emplace();
    m.meta->elapsed_ms = elapsed_ms;
    return m;
}
Message tool(std::string id, std::string text) {
    return nimbrell::message::tool_result_message(std::move(id), std::move(text), false);
}

// Each stored conversation under testdata/display against the display written beside it.
// KORVANE_UPDATE_GOLDEN=1 rewrites the expected files from the current output.
TEST(ToDisplayMessages, StoredConversationsMatchTheirGoldenDisplay) {
    bool const update = std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr;
    for (char const* name : {"tool_round", "injected_prompts", "stream_and_results"}) {
        std::string const written =
            json_forms::write_pretty(display_of(stored((std::string(name) + ".json").c_str()))) + "\n";
        auto const golden = display_dir() / (std::string(name) + ".display.json");
        if (update) std::ofstream(golden, std::ios::binary) << written;
        EXPECT_EQ(written, read_file(golden)) << name;
    }
}

// The golden files checked by hand: a round with a tool between two texts.
TEST(ToDisplayMessages, ToolRoundBuildsOneAnswer) {
    auto const display = display_of(stored("tool_round.json"));
    ASSERT_EQ(display.size(), 2u);
    EXPECT_EQ(std::get<DisplayUserMessage>(display[0]).content, "hi");
    auto const& answer = std::get<DisplayAssistantMessage>(display[1]);
    EXPECT_EQ(answer.content, "a\n\nb");
    ASSERT_EQ(answer.text_segments.size(), 2u);
    EXPECT_EQ(answer.text_segments[0], (forms::DisplayTextSegment{"a", 7, TextSegmentPurpose::Progress}));
    EXPECT_EQ(answer.text_segments[1], (forms::DisplayTextSegment{"b", 8, TextSegmentPurpose::FinalCandidate}));
    EXPECT_EQ(json::Value(answer.timeline).dump(),
              R"([{"index":0,"kind":"text"},{"callId":"call_1","kind":"tool"},{"index":1,"kind":"text"}])");
    ASSERT_EQ(answer.tool_calls.size(), 1u);
    EXPECT_EQ(answer.tool_calls[0].output, "alpha");
    EXPECT_EQ(answer.tool_calls[0].success, true);
    EXPECT_EQ(answer.started_at, 1000u);
    EXPECT_EQ(answer.completed_at, 4000u);
    EXPECT_EQ(answer.completion->dump(), R"({"duration_ms":3000})");
    // Usage of the last request; total is prompt plus completion.
    EXPECT_EQ(answer.token_usage->dump(),
              R"({"cached_tokens":100,"completion_tokens":30,"ctx_window":200000,"prompt_tokens":140,)"
              R"("total_tokens":170,"used_tokens":170,"utilization":0.5})");
    ASSERT_EQ(answer.llm_requests.size(), 2u);
    EXPECT_EQ(answer.llm_requests[0].dump(),
              R"({"cached_tokens":5,"completion_tokens":20,"elapsed_ms":1000,"finish_reason":"tool_calls",)"
              R"("first_token_ms":300,"generation_ms":700,"prompt_tokens":100,"provider_model":"glm-4.6",)"
              R"("reasoning_elapsed_ms":0,"request_id":7,"round":1})");
    EXPECT_EQ(answer.status, "completed");
    EXPECT_TRUE(answer.reasoning.empty());
}

// A stream that broke off, a reused result, a repeated call id, a late result and a stored
// utilization of null: the whole conversation stays readable and shows.
TEST(ToDisplayMessages, BrokenStreamAndResultsHandChecked) {
    auto const display = display_of(stored("stream_and_results.json"));
    ASSERT_EQ(display.size(), 4u);
    EXPECT_EQ(std::get<DisplayUserMessage>(display[0]).images.size(), 1u);
    auto const& answer = std::get<DisplayAssistantMessage>(display[1]);
    EXPECT_EQ(answer.content, "Part one and part two\n\nNext");
    ASSERT_EQ(answer.text_segments.size(), 2u);
    // Glued text keeps the first piece's request id and takes the later message's purpose.
    EXPECT_EQ(answer.text_segments[0],
              (forms::DisplayTextSegment{"Part one and part two", 3, TextSegmentPurpose::Progress}));
    EXPECT_EQ(answer.text_segments[1].request_id, std::nullopt); // request id 0
    EXPECT_EQ(json::Value(answer.timeline).dump(),
              R"([{"index":0,"kind":"text"},{"callId":"call_9","kind":"tool"},{"index":1,"kind":"text"},)"
              R"({"callId":"call_9","kind":"tool"},{"callId":"call_10","kind":"tool"}])");
    ASSERT_EQ(answer.tool_calls.size(), 2u);
    EXPECT_EQ(answer.tool_calls[0].output, "make: *** [all] Error 2"); // the later result replaces the reused one
    EXPECT_EQ(answer.tool_calls[0].success, false);
    // After the next prompt, and a reused result.
    EXPECT_EQ(answer.tool_calls[1].output, "（此前已执行过，沿用当时的结果，未重复执行）\nsrc/a.cpp:3: TODO");
    EXPECT_EQ((*answer.token_usage)["utilization"], json::Value());
    EXPECT_EQ(answer.llm_requests[0]["provider_model"], json::Value());
    EXPECT_EQ(answer.started_at, 0u); // 1500 ms of model time before an end at 1000
    EXPECT_EQ(answer.completed_at, 1000u);
    EXPECT_EQ(answer.completion->dump(), R"({"duration_ms":1500})");
    auto const& last = std::get<DisplayAssistantMessage>(display[3]);
    EXPECT_EQ(last.started_at, 9000u);
    EXPECT_EQ(last.completion, std::nullopt);
}

TEST(ToDisplayMessages, ReusedResultShowsTheNote) {
    std::string const line = "[Recovery: confirmed result reused; tool not executed again]";
    struct Case {
        std::string output;
        std::string shown;
    };
    std::vector<Case> const cases = {
        {line + "\nbuild ok", "（此前已执行过，沿用当时的结果，未重复执行）\nbuild ok"},
        {line + "\n", "（此前已执行过，沿用当时的结果，未重复执行）\n"},
        {line, line}, // 60 bytes: no line feed, no rewrite
        {" " + line + "\nx", " " + line + "\nx"},
    };
    for (auto const& c : cases) {
        auto const display = to_display_messages({user("u"), assistant("", {"c"}), tool("c", c.output)}, {}, {});
        EXPECT_EQ(std::get<DisplayAssistantMessage>(display[1]).tool_calls[0].output, c.shown) << c.output;
    }
}

TEST(ToDisplayMessages, TurnTiming) {
    struct Case {
        char const* name;
        std::vector<std::uint64_t> started, completed;
        std::uint64_t elapsed; // the turn's model time
        std::optional<std::uint64_t> started_at, completed_at, duration;
    };
    std::vector<Case> const cases = {
        {"both, in order", {1000}, {4000}, 1500, 1000, 4000, 3000},
        {"both, end not after start, no model time", {1000}, {1000}, 0, 1000, 1000, std::nullopt},
        {"both, end not after start", {5000}, {3000}, 1500, 1500, 3000, 1500},
        {"both, model time longer than the end", {1000}, {1000}, 1500, 0, 1000, 1500},
        {"start only", {1000}, {}, 1500, 1000, std::nullopt, 1500},
        {"start only, no model time", {1000}, {}, 0, 1000, std::nullopt, std::nullopt},
        {"end only", {}, {4000}, 1500, 2500, 4000, 1500},
        {"end only, no model time", {}, {4000}, 0, 4000, 4000, std::nullopt},
        {"neither", {}, {}, 1500, std::nullopt, std::nullopt, 1500},
        {"neither, no model time", {}, {}, 0, std::nullopt, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        // The model time is split over two requests of the turn, with a tool between them.
        std::vector<Message> const messages = {user("u"), timed(assistant("x", {"c"}), c.elapsed / 3), tool("c", "r"),
                                               timed(assistant("y"), c.elapsed - c.elapsed / 3)};
        auto const display = to_display_messages(messages, c.completed, c.started);
        auto const& answer = std::get<DisplayAssistantMessage>(display.at(1));
        EXPECT_EQ(answer.started_at, c.started_at) << c.name;
        EXPECT_EQ(answer.completed_at, c.completed_at) << c.name;
        std::optional<std::uint64_t> duration;
        if (answer.completion) duration = (*answer.completion)["duration_ms"].get<std::uint64_t>();
        EXPECT_EQ(duration, c.duration) << c.name;
    }
    // The second turn takes the second elements; a turn past the lists gets nothing stored.
    auto const display = to_display_messages(
        {user("1"), assistant("a"), user("2"), assistant("b"), user("3"), assistant("c")}, {20, 40}, {10, 30});
    EXPECT_EQ(std::get<DisplayAssistantMessage>(display[3]).started_at, 30u);
    EXPECT_EQ(std::get<DisplayAssistantMessage>(display[3]).completed_at, 40u);
    EXPECT_EQ(std::get<DisplayAssistantMessage>(display[5]).started_at, std::nullopt);
    // Model time saturates instead of wrapping.
    auto const huge =
        to_display_messages({timed(assistant("a"), UINT64_MAX), note("n"), timed(assistant("b"), 5)}, {}, {});
    EXPECT_EQ((*std::get<DisplayAssistantMessage>(huge[0]).completion)["duration_ms"].get<std::uint64_t>(), UINT64_MAX);
}

TEST(ToDisplayMessages, TokenTotalsAndUtilization) {
    Message m = timed(assistant("a"), 1);
    m.meta->tokens = {4'000'000'000u, 500'000'000u, 0};
    m.meta->utilization = 0.1f;
    auto const display = to_display_messages({m}, {}, {});
    auto const& usage = *std::get<DisplayAssistantMessage>(display[0]).token_usage;
    EXPECT_EQ(usage["total_tokens"].get<std::uint64_t>(), 205'032'704u); // summed in 32 bits
    EXPECT_EQ(usage["utilization"].get<double>(), static_cast<double>(0.1f));
    for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        m.meta->utilization = f;
        auto const shown = to_display_messages({m}, {}, {});
        EXPECT_TRUE((*std::get<DisplayAssistantMessage>(shown[0]).token_usage)["utilization"].is_null());
    }
}

// Display positions back to messages. The conversation: a shown prompt, a turn with a tool and a
// hidden nudge, an empty prompt, a prompt, a goal continuation that splits the turn, a synthetic
// note, a prompt with only an image.
TEST(DisplayPositions, MapBackToMessages) {
    Message image_only = nimbrell::message::user_message_with_images("", {{"image/png", "AA=="}});
    std::vector<Message> const messages = {
        user("U1"),                               // 0  -> position 0
        assistant("A1", {"c"}),                   // 1  -> position 1
        tool("c", "r"),                           // 2
        user("[Agent nudge: go on]"),             // 3  (hidden, same turn)
        assistant("A2"),                          // 4
        user(""),                                 // 5  (empty: no entry, ends the turn)
        user("U3"),                               // 6  -> position 2
        assistant("A3"),                          // 7  -> position 3
        user("  [Goal continuation] more"),       // 8  (hidden, ends the turn)
        assistant("A4"),                          // 9  -> position 4
        note("look"),                             // 10 (synthetic)
        image_only,                               // 11 -> position 5
        nimbrell::message::system_message("sys"), // 12
    };
    struct Case {
        std::size_t position;
        std::optional<std::size_t> index;
        std::optional<std::string> user_text;
        std::optional<std::pair<std::size_t, std::size_t>> range;
    };
    std::vector<Case> const cases = {
        {0, 0, "U1", std::pair<std::size_t, std::size_t>(0, 6)}, // the empty prompt is skipped
        {1, 1, std::nullopt, std::nullopt},
        {2, 6, "U3", std::pair<std::size_t, std::size_t>(6, 11)}, // continuation and note stay inside
        {3, 7, std::nullopt, std::nullopt},
        {4, 9, std::nullopt, std::nullopt},
        {5, 11, "", std::pair<std::size_t, std::size_t>(11, 13)}, // to the end of the list
        {6, std::nullopt, std::nullopt, std::nullopt},
        {SIZE_MAX, std::nullopt, std::nullopt, std::nullopt},
    };
    auto const display = to_display_messages(messages, {}, {});
    ASSERT_EQ(display.size(), 6u);
    for (auto const& c : cases) {
        EXPECT_EQ(message_index_at_position(messages, c.position), c.index) << c.position;
        EXPECT_EQ(user_text_at_position(messages, c.position), c.user_text) << c.position;
        EXPECT_EQ(turn_range_at_position(messages, c.position), c.range) << c.position;
    }
    // The example conversation: U1 A1 T1 A2 U2 (empty) U3 A3.
    std::vector<Message> const example = {user("U1"), assistant("A1", {"t"}), tool("t", "r"), assistant("A2"), user(""),
                                          user("U3"), assistant("A3")};
    std::vector<std::optional<std::size_t>> indexes;
    for (std::size_t p = 0; p < 5; ++p) indexes.push_back(message_index_at_position(example, p));
    EXPECT_EQ(indexes, (std::vector<std::optional<std::size_t>>{0, 1, 5, 6, std::nullopt}));
    EXPECT_EQ(turn_range_at_position(example, 0), (std::pair<std::size_t, std::size_t>(0, 5)));
    EXPECT_EQ(user_text_at_position(example, 1), std::nullopt);
    // Nothing at all.
    EXPECT_TRUE(to_display_messages({}, {1}, {1}).empty());
    EXPECT_EQ(message_index_at_position({}, 0), std::nullopt);
    EXPECT_EQ(user_text_at_position({}, 0), std::nullopt);
    EXPECT_EQ(turn_range_at_position({}, 0), std::nullopt);
}

// A conversation that begins with an assistant message (a fork after its prompt) and a broken
// stream whose note follows a tool call: the next text starts its own segment.
TEST(ToDisplayMessages, StreamNoteOnlyGluesAfterText) {
    auto const display = to_display_messages({assistant("one", {"c"}), note("[The previous assistant stream broke]"),
                                              assistant("two"), note("[The previous assistant stream broke]"),
                                              assistant("three"), note("[The previous assistant"), assistant("four")},
                                             {}, {});
    ASSERT_EQ(display.size(), 1u);
    auto const& answer = std::get<DisplayAssistantMessage>(display[0]);
    EXPECT_EQ(answer.content, "one\n\ntwothree\n\nfour");
    ASSERT_EQ(answer.text_segments.size(), 3u);
    EXPECT_EQ(answer.text_segments[1].text, "twothree");
    EXPECT_EQ(answer.timeline.size(), 4u);
}

} // namespace
} // namespace korvane::messages
