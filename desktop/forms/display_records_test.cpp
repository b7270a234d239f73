/*
 * Tests the display records' JSON forms and the decoding of agent command arguments. A sidecar
 * fixture must survive a read and a compact write unchanged, and reading it from text or from a
 * parsed value must give equal records. Table-driven cases read a message and write it back, so
 * each case checks either the normalised output or the reader's exact error text with its
 * position. Written forms are also compared with fixed strings and with python3's compact and
 * pretty output. The last test drives `command_args::decode_arg` and `decode_optional_arg` over
 * objects, arrays and byte payloads, and checks the prefixed rejection texts.
 */
#include "desktop/forms/display_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"
#include "desktop/forms/records_test_support.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvane::forms {
namespace {

// The comparison is on whole text, so any change to key order, spacing or escaping in the writer
// fails here before the field checks run.
TEST(DisplaySidecar, FixtureRoundTripsByteForByte) {
    std::string const text = fixture("display_sidecar.json");
    auto sidecar = json_forms::read<DisplaySessionSidecar>(text);
    ASSERT_TRUE(sidecar) << sidecar.error();
    EXPECT_EQ(json_forms::write_compact(*sidecar), text);
    ASSERT_EQ(sidecar->archived.size(), 3u);
    // `std::get` throws if the second archived entry is not the assistant alternative, so this
    // line also pins which kind of message the fixture holds there.
    auto const& answer = std::get<DisplayAssistantMessage>(sidecar->archived[1]);
    EXPECT_EQ(answer.text_segments[1].purpose, TextSegmentPurpose::FinalCandidate);
    EXPECT_EQ(answer.status, "cancelled");
    // The same from a parsed value.
    auto const from_value = json_forms::read_value<DisplaySessionSidecar>(json::Value::parse(text));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, *sidecar);
}

// `reread` reads each text and writes it back, giving either the normalised form or the error
// text. Reading drops an empty "images", drops null "tokenUsage" and "phase", adds
// "status":"completed", and accepts a purpose given as a string or as a single-key map. The array
// `["error","boom",5]` is read positionally into message and createdAt.
TEST(DisplayMessage, ReadCases) {
    struct Case {
        std::string text;
        std::string result;
    };
    // Positions are 1-based columns. The unknown role "system" is reported at column 16, the
    // closing quote of the tag, while a missing `toolCalls` is reported at column 49, the final
    // brace of the text.
    std::vector<Case> const cases = {
        {R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})"},
        {R"({"content":"hi","images":[],"role":"user"})", R"({"role":"user","content":"hi"})"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[]})",
         R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"status":"completed"})"},
        {R"({"content":"a","reasoning":"","toolCalls":[],"tokenUsage":null,"phase":null,"role":"assistant"})",
         R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"status":"completed"})"},
        {R"({"role":"assistant","content":"a","reasoning":""})", "missing field `toolCalls` at line 1 column 49"},
        {R"({"role":"system","content":"a"})",
         "unknown variant `system`, expected one of `user`, `assistant`, `error` at line 1 column 16"},
        {R"({"content":"a"})", "missing field `role` at line 1 column 15"},
        {R"({"role":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        {R"(["error","boom",5])", R"({"role":"error","message":"boom","createdAt":5})"},
        {R"({"role":"error","message":"m","createdAt":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 45"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[{"id":"1","name":"n","arguments":"{}"}],"textSegments":[{"text":"t","purpose":1}]})",
         "invalid type: integer `1`, expected string or map at line 1 column 144"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"textSegments":[{"text":"t","purpose":{"final_candidate":null}}]})",
         R"({"role":"assistant","content":"a","reasoning":"","textSegments":[{"text":"t","purpose":"final_candidate"}],"toolCalls":[],"status":"completed"})"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"textSegments":[{"text":"t","purpose":{"progress":{}}}]})",
         R"({"role":"assistant","content":"a","reasoning":"","textSegments":[{"text":"t","purpose":"progress"}],"toolCalls":[],"status":"completed"})"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"textSegments":[{"text":"t","purpose":"Progress"}]})",
         "unknown variant `Progress`, expected `progress` or `final_candidate` at line 1 column 115"},
        {R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[],"textSegments":[{"text":"t","purpose":{}}]})",
         "invalid value: map, expected map with a single key at line 1 column 107"},
        {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content` at line 1 column 43"},
    };
    // Errors inside a display message are found in its buffered value and placed where reading
    // stopped around it (here the end of the text); a wrong tag is placed at the tag.
    for (auto const& c : cases) EXPECT_EQ(reread<DisplayMessage>(c.text), c.result) << c.text;
}

TEST(DisplayRecords, WrittenFormsMatchPython) {
    DisplayToolCall waiting{"c", "bash", "{}", std::nullopt, std::nullopt, std::nullopt, false, false};
    DisplayAssistantMessage answer;
    answer.content = "a";
    answer.tool_calls = {waiting};
    DisplaySessionSidecar empty;
    std::vector<std::string> const texts = {
        json_forms::write_compact(DisplayMessage{DisplayUserMessage{"hi", {}, std::nullopt}}),
        json_forms::write_compact(DisplayMessage{answer}),
        json_forms::write_compact(empty),
        json_forms::write_compact(DisplayMessage{DisplayErrorMessage{"请求失败\u0001", 1, "network"}}),
        fixture("display_sidecar.json"),
    };
    EXPECT_EQ(texts[0], R"({"role":"user","content":"hi"})");
    EXPECT_EQ(texts[1], R"({"role":"assistant","content":"a","reasoning":"","toolCalls":[{"id":"c","name":"bash",)"
                        R"("arguments":"{}","pendingApproval":false,"outputIsSummary":false}],"status":"completed"})");
    EXPECT_EQ(texts[2], R"({"version":0,"events":[]})");
    EXPECT_EQ(texts[3], R"({"role":"error","message":"请求失败\u0001","createdAt":1,"category":"network"})");
    // `python_json_forms` returns one compact and one pretty form per input. A size mismatch means
    // python3 gave no answer, so the loop would index past the end and must not run.
    auto const python = testing::python_json_forms(texts);
    ASSERT_EQ(python.size(), texts.size()) << "python3 did not answer";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], python[i].compact);
        // The pretty form is derived from the compact text with `json::pretty_text`, so both the
        // compact writer and the pretty printer must agree with python3.
        EXPECT_EQ(json::pretty_text(texts[i]), python[i].pretty);
    }
}

// A missing version reads as 0 and missing events as an empty list. An event's data defaults to
// null, but created_at is required.
TEST(DisplaySidecar, DefaultsAndFailures) {
    EXPECT_EQ(reread<DisplaySessionSidecar>("{}"), R"({"version":0,"events":[]})");
    EXPECT_EQ(reread<DisplaySessionSidecar>(R"({"events":[{"event_type":"e","created_at":1}]})"),
              R"({"version":0,"events":[{"event_type":"e","data":null,"created_at":1}]})");
    // The missing-field error is placed at column 39, the brace closing the event object, not at
    // the end of the whole text at column 41.
    EXPECT_EQ(reread<DisplaySessionSidecar>(R"({"events":[{"event_type":"e","data":{}}]})"),
              "missing field `created_at` at line 1 column 39");
    // One bad archived message fails the whole sidecar.
    EXPECT_EQ(reread<DisplaySessionSidecar>(R"({"archived":[{"role":"user","content":"a"},{"role":"user"}]})"),
              "missing field `content` at line 1 column 59");
    // 4294967296 is 2^32, one past the largest u32, so the version is rejected rather than
    // wrapped.
    EXPECT_EQ(reread<DisplaySessionSidecar>(R"({"version":4294967296})"),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 21");
}

// A null "workingDir" decodes through `decode_optional_arg` to a success holding an empty
// optional. The answer `{}` writes back with declined false, selected empty and text null.
TEST(AgentCommandArguments, DecodingTexts) {
    command_args::CommandArgs const args = json::Value::parse(
        R"({"sessionId":"s","messages":[{"role":"user","content":"hi"}],"images":[{"media_type":"image/png","data":"QQ=="}],)"
        R"("answers":[{},{"declined":true},{"selected":["a"],"text":"t"}],"workingDir":null,"bad":[{"role":1}]})");
    auto const messages = command_args::decode_arg<std::vector<ChatMessage>>(args, "agent_start", "messages");
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->at(0), (ChatMessage{"user", "hi"}));
    auto const images = command_args::decode_arg<std::vector<nimbrell::ImageContent>>(args, "agent_start", "images");
    ASSERT_TRUE(images);
    EXPECT_EQ(images->at(0).data, "QQ==");
    auto const dir = command_args::decode_optional_arg<std::string>(args, "agent_start", "workingDir");
    ASSERT_TRUE(dir);
    EXPECT_FALSE(*dir);

    auto const answers =
        command_args::decode_arg<std::vector<UserInputAnswer>>(args, "agent_respond_user_input", "answers");
    ASSERT_TRUE(answers);
    ASSERT_EQ(answers->size(), 3u);
    EXPECT_EQ(json::write_compact(user_input_response_value(answers->at(0))),
              R"({"declined":false,"selected":[],"text":null})");
    EXPECT_EQ(json::write_compact(user_input_response_value(answers->at(2))),
              R"({"declined":false,"selected":["a"],"text":"t"})");

    // The lambda turns a result into "ok" or the error's string. `.template get` is needed because
    // `r` is a dependent type inside the generic lambda.
    auto rejection = [](auto const& r) { return r ? std::string("ok") : r.error().template get<std::string>(); };
    EXPECT_EQ(rejection(command_args::decode_arg<std::vector<ChatMessage>>(args, "agent_start", "bad")),
              "invalid args `bad` for command `agent_start`: invalid type: integer `1`, expected a string");
    // Every rejection is prefixed with "invalid args `key` for command `name`:". The rest comes
    // from the element reader or, for an absent key, from the lookup itself.
    EXPECT_EQ(rejection(command_args::decode_arg<std::vector<ChatMessage>>(args, "agent_start", "sessionId")),
              "invalid args `sessionId` for command `agent_start`: invalid type: string \"s\", expected a sequence");
    EXPECT_EQ(rejection(command_args::decode_arg<std::vector<ChatMessage>>(args, "agent_start", "prompt")),
              "invalid args `prompt` for command `agent_start`: command agent_start missing required key prompt");
    // A byte payload has no keys, so a keyed decode fails with the bytes-payload message instead
    // of a missing-key one.
    command_args::CommandArgs const bytes = std::vector<std::byte>(3);
    EXPECT_EQ(
        rejection(command_args::decode_arg<std::vector<nimbrell::ImageContent>>(bytes, "agent_start", "images")),
        "invalid args `images` for command `agent_start`: command agent_start expected a value for key images but "
        "the IPC call used a bytes payload");
    // A top-level array is not searched by key name: the required decode reports "messages"
    // missing even though the array holds messages, while the optional decode succeeds with
    // nothing.
    command_args::CommandArgs const array = json::Value::parse(R"([[{"role":"user","content":"hi"}]])");
    EXPECT_EQ(rejection(command_args::decode_arg<std::vector<ChatMessage>>(array, "agent_start", "messages")),
              "invalid args `messages` for command `agent_start`: command agent_start missing required key messages");
    EXPECT_EQ(rejection(command_args::decode_optional_arg<std::vector<nimbrell::ImageContent>>(array, "agent_start",
                                                                                               "images")),
              "ok");
    // The image lacks "data", which is required, so the whole list is rejected with the reader's
    // missing-field text.
    command_args::CommandArgs const short_image = json::Value::parse(R"({"images":[{"media_type":"image/png"}]})");
    EXPECT_EQ(
        rejection(command_args::decode_arg<std::vector<nimbrell::ImageContent>>(short_image, "agent_start", "images")),
        "invalid args `images` for command `agent_start`: missing field `data`");
}

} // namespace
} // namespace korvane::forms
