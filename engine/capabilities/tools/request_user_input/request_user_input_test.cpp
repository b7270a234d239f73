/*
 * Checks the request_user_input tool in three ways: through a host fixture that reads each host
 * request off an event channel and answers it through the pending-request table, through direct
 * calls to parse_questions and the answer formatters, and inside a whole turn run by TurnFixture.
 * The host-fixture tests depend on a fixed order of steps. start spawns the tool's task,
 * next_request blocks until its request arrives, and resolve_host_request releases it. Only after
 * that does wait return the result. The expected strings fix both the completed question objects
 * the host is sent and the exact text the model gets back.
 */
#include "engine/capabilities/tools/request_user_input/request_user_input.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/kernel/request.hpp"
#include "testing/turn_fixture.hpp"

namespace nimbrell::request_user_input {
namespace {

using korvane::json::Value;

// A host on the other end of the request channel: it sees each question request and answers it.
class UserInputHostTest : public ::testing::Test {
protected:
    UserInputHostTest() {
        // The sending half goes to the pending-request table as its event sink and the receiving
        // half is kept as the host, so every request the tool raises can be read back by
        // next_request.
        auto [events, host] = korvane::async::unbounded_channel<EngineEvent>();
        host_.emplace(std::move(host));
        pending_ = request::new_pending_requests(std::move(events), std::nullopt);
    }

    // Starts a call of the tool.
    korvane::async::JoinHandle<ToolResult> start(std::string arguments) {
        ToolContext context;
        // Without host_requests the tool cannot ask anyone; NoAnswerAtAll relies on an empty
        // ToolContext giving the unsupported-environment result.
        context.host_requests = pending_;
        // Spawned rather than blocked on, so the test thread is free to play the host while the
        // tool awaits its answer.
        return runtime_.spawn(tool_.execute(std::move(arguments), std::move(context)));
    }

    // The next request the host sees.
    EngineEvent::HostRequest next_request() {
        // Blocks the test thread on the runtime until the tool's request event arrives; calling
        // this without a started call would wait forever.
        auto event = runtime_.block_on(host_->recv());
        EXPECT_TRUE(event.has_value() && event->has_value());
        auto* request = (*event)->get_if<EngineEvent::HostRequest>();
        EXPECT_NE(request, nullptr);
        // A default HostRequest on failure lets the caller's later expectations fail instead of
        // dereferencing null.
        return request ? *request : EngineEvent::HostRequest{};
    }

    // Asks with `arguments`, checks what the host was sent, answers `reply`.
    ToolResult ask(std::string arguments, Value const& sent, Value reply) {
        auto call = start(std::move(arguments));
        EngineEvent::HostRequest const request = next_request();
        EXPECT_EQ(request.kind, "request_user_input");
        // The payload is the question as completed by the tool, not the raw arguments, so this
        // also checks normalize_question.
        EXPECT_EQ(request.payload, sent);
        // Resolving by the request's id wakes the waiting call; the reply is passed on as given,
        // which lets tests send replies that are not answer objects at all.
        request::resolve_host_request(*pending_, request.id, std::move(reply));
        auto result = call.wait();
        EXPECT_TRUE(result.has_value());
        return result ? *result : ToolResult{};
    }

    korvane::async::Runtime runtime_;
    RequestUserInputTool tool_;
    std::optional<EngineEventReceiver> host_;
    std::shared_ptr<PendingRequests> pending_;
};

Value sent_question(std::string header, std::string question, std::string mode, Value options = Value::array()) {
    // The shape each question reaches the host in: header and mode filled in, options always
    // present (empty for text questions), custom set to true.
    return Value{{"question", question}, {"header", header}, {"mode", mode}, {"options", options}, {"custom", true}};
}

// Builds an answer object; text is added only when given, so answers with no typed text can be
// tested.
Value response(std::vector<std::string> selected, std::optional<std::string> text = {}, bool declined = false) {
    Value value{{"declined", declined}, {"selected", selected}};
    if (text) value["text"] = *text;
    return value;
}

TEST_F(UserInputHostTest, OneQuestion) {
    Value const options = Value::array({Value{{"label", "Rust"}}, Value{{"label", "Go"}}});
    std::string const args =
        R"({"question":"Which language?","header":"Lang","options":[{"label":"Rust"},{"label":"Go"}]})";
    Value const sent = sent_question("Lang", "Which language?", "single", options);

    // Selection and text are joined with ", and ", and the typed text keeps its surrounding
    // spaces.
    ToolResult const picked = ask(args, sent, response({"Rust"}, "  and tests  "));
    EXPECT_EQ(picked.output, "User selected: Rust, and User answered:   and tests  ");
    EXPECT_FALSE(picked.is_error);

    Value with_images = response({});
    with_images["text"] = "see";
    with_images["images"] = Value::array(
        {Value{{"media_type", "image/png"}, {"data", "AAAA"}}, Value{{"media_type", "image/png"}, {"data", "BBBB"}}});
    // With nothing selected only the text and the image count appear, and the attached images are
    // passed through in order on the result.
    ToolResult const pictures = ask(args, sent, with_images);
    EXPECT_EQ(pictures.output, "User answered: see, and User attached 2 images");
    ASSERT_EQ(pictures.images.size(), 2u);
    EXPECT_EQ(pictures.images[1].data, "BBBB");

    // A declined answer and a reply that is not an answer object both give the same non-error hint
    // to carry on without an answer.
    for (Value const& refused : {response({}, {}, true), Value("not an answer")}) {
        ToolResult const declined = ask(args, sent, refused);
        EXPECT_EQ(declined.output, "No answer was provided. Proceed with your own best judgment; only ask again if "
                                   "you are truly blocked.");
        EXPECT_FALSE(declined.is_error);
    }

    // One element in `questions` is asked as a plain question and answered as one response.
    ToolResult const alone = ask(R"({"questions":[{"question":"Name it?","header":"Name"}]})",
                                 sent_question("Name", "Name it?", "text"), response({}, "kor"));
    EXPECT_EQ(alone.output, "User answered: kor");
}

TEST_F(UserInputHostTest, SeveralQuestions) {
    std::string questions;
    // Five questions are built but the sent payload below lists only four, so the tool keeps the
    // first four and drops the rest.
    for (int i = 1; i <= 5; ++i) {
        if (!questions.empty()) questions += ",";
        questions += R"({"question":"Q)" + std::to_string(i) + R"(?","header":"H)" + std::to_string(i) +
                     R"(","mode":"multiple","options":[{"label":"a"},{"label":"b"}]})";
    }
    Value sent_list = Value::array();
    for (int i = 1; i <= 4; ++i)
        sent_list.push_back(sent_question("H" + std::to_string(i), "Q" + std::to_string(i) + "?", "multiple",
                                          Value::array({Value{{"label", "a"}}, Value{{"label", "b"}}})));
    // Several questions reach the host wrapped as {"questions": [...]}.
    Value const sent{{"questions", sent_list}};
    std::string const args = R"({"questions":[)" + questions + "]}";

    // Three responses for four questions: the single-space text after a selection does not appear,
    // an empty selection reads as "selected nothing", and the missing fourth reads as declined.
    Value const answers{{"responses", Value::array({response({"a", "b"}, " "), response({}, {}, true), response({})})}};
    ToolResult const some = ask(args, sent, answers);
    EXPECT_EQ(some.output, "Q1 (H1): User selected: a, b\nQ2 (H2): No answer (declined).\nQ3 (H3): User selected "
                           "nothing.\nQ4 (H4): No answer (declined).");
    EXPECT_FALSE(some.is_error);

    Value declined_all = Value::array();
    for (int i = 0; i < 4; ++i) declined_all.push_back(response({}, {}, true));
    // When all four are declined the result is the single no-answer hint, not four declined lines.
    EXPECT_EQ(ask(args, sent, Value{{"responses", declined_all}}).output,
              "No answer was provided. Proceed with your own best judgment; only ask again if you are truly blocked.");
    // Fewer answers than questions, all declined: still one line each.
    EXPECT_TRUE(ask(args, sent, Value{{"responses", Value::array({response({}, {}, true)})}})
                    .output.starts_with("Q1 (H1): No answer (declined).\nQ2 (H2): No answer (declined)."));
    // A reply with no responses array still gives a line per question, each read as declined.
    EXPECT_TRUE(ask(args, sent, Value{{"answers", 1}}).output.starts_with("Q1 (H1): No answer (declined)."));
}

TEST_F(UserInputHostTest, NoAnswerAtAll) {
    std::string const args = R"({"question":"Proceed?","header":"Go"})";
    // The turn is cancelled while the question waits: the host requests are released with null.
    auto call = start(args);
    (void)next_request();
    // Cancelling releases the waiting request with null, and the tool reports interactive
    // questions as unsupported, as an error result.
    request::cancel_host_requests(*pending_);
    auto cancelled = call.wait();
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_EQ(cancelled->output, "Interactive questions are not supported in this environment.");
    EXPECT_TRUE(cancelled->is_error);

    // A null reply from the host gives the same text as cancellation.
    EXPECT_EQ(ask(args, sent_question("Go", "Proceed?", "text"), Value(nullptr)).output,
              "Interactive questions are not supported in this environment.");
    // With an empty ToolContext there is no host to ask, and the same text comes back without any
    // request being sent.
    auto no_host = runtime_.block_on(tool_.execute(args, ToolContext{}));
    ASSERT_TRUE(no_host.has_value());
    EXPECT_EQ(no_host->output, "Interactive questions are not supported in this environment.");
}

TEST(RequestUserInput, RefusedBeforeTheHostIsAsked) {
    struct Case {
        std::string arguments;
        std::string error; // its start
    };
    // Every case must fail inside parse_questions, so none of these reaches a host. A question of
    // only blank lines gives no header to derive, and a non-array `questions` makes the object be
    // read as one plain question, which then lacks `question`.
    Case const cases[] = {
        {"not json", "invalid request_user_input arguments: "},
        {R"({"questions":[]})", "request_user_input: `questions` must be a non-empty array"},
        {R"({"questions":[{"question":"a?"},{"header":"x"}]})",
         "invalid question in `questions`: missing field `question`"},
        {R"({"question":"Pick?","mode":"multiple"})",
         "request_user_input: single/multiple mode requires a non-empty `options` array"},
        {R"({"question":"\n \n"})", "invalid request_user_input arguments: missing field `header`"},
        {R"({"questions":"one","header":"h"})", "invalid request_user_input arguments: missing field `question`"},
    };
    for (Case const& c : cases) {
        auto const questions = parse_questions(c.arguments);
        ASSERT_FALSE(questions.has_value()) << c.arguments;
        EXPECT_TRUE(questions.error().starts_with(c.error)) << questions.error();
    }
}

TEST(RequestUserInput, CompletedQuestions) {
    struct Case {
        std::string arguments;
        std::string header;
        UserInputMode mode;
    };
    // The derived header is the first non-blank line, trimmed, cut at 24 characters counted as
    // characters, not bytes: "Which of the two databas" is 24, and the Chinese line is cut after
    // its 24th character. A blank header is replaced, while a given one is kept. A null mode, or
    // an empty options array, gives text mode.
    Case const cases[] = {
        {R"({"question":"\n  \n   Which of the two databases here?  \nmore","options":[{"label":"a"},{"label":"b"}]})",
         "Which of the two databas…", UserInputMode::Single},
        {R"({"question":"Pick the target platform","header":"  "})", "Pick the target platform", UserInputMode::Text},
        {R"({"question":"请选择一个数据库来存储会话记录和附件，以及索引文件","mode":null})",
         "请选择一个数据库来存储会话记录和附件，以及索引文…", UserInputMode::Text},
        {R"({"question":"q","header":"Kept","options":[]})", "Kept", UserInputMode::Text},
    };
    for (Case const& c : cases) {
        auto const questions = parse_questions(c.arguments);
        ASSERT_TRUE(questions.has_value()) << questions.error();
        ASSERT_EQ(questions->list.size(), 1u);
        EXPECT_EQ(questions->list[0].header, c.header) << c.arguments;
        EXPECT_EQ(questions->list[0].mode, c.mode) << c.arguments;
        EXPECT_FALSE(questions->several);
    }
}

TEST(RequestUserInput, AnswerLines) {
    std::vector<UserInputRequest> questions(2);
    questions[0].header = "Scope";
    questions[1].header = "Tests";
    UserInputResponse only_src;
    only_src.text = "only src";
    // answer_lines pairs questions and answers by position: a missing answer reads as declined and
    // extra answers are ignored.
    EXPECT_EQ(answer_lines(questions, {only_src}),
              (std::vector<std::string>{"Q1 (Scope): User answered: only src", "Q2 (Tests): No answer (declined)."}));
    UserInputResponse declined;
    declined.declined = true;
    EXPECT_EQ(answer_lines(questions, {declined, only_src, only_src}),
              (std::vector<std::string>{"Q1 (Scope): No answer (declined).", "Q2 (Tests): User answered: only src"}));
    UserInputResponse one_image;
    one_image.selected = {"x"};
    one_image.images.resize(1);
    // A single image is reported in the singular.
    EXPECT_EQ(answer_text(one_image), "User selected: x, and User attached 1 image");
    UserInputResponse blank;
    blank.text = "  ";
    // With nothing selected, text made only of spaces is still reported as typed.
    EXPECT_EQ(answer_text(blank), "User answered:   ");
}

// The tool inside a whole turn: the model's call reaches the host as a request, and the host's
// answer (or the turn's cancellation) reaches the model as the call's result.
class UserInputTurnTest : public korvane::testing::TurnFixture {};

TEST_F(UserInputTurnTest, TheHostsAnswerReachesTheModel) {
    add_tool(std::make_shared<RequestUserInputTool>());
    std::string const args = R"({"question":"Ship now?","options":[{"label":"yes"},{"label":"later"}]})";
    auto& host = start({korvane::testing::tool_round({{"c1", "request_user_input", args}}),
                        korvane::testing::answer_round("shipping")});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    auto asked = host.wait_for<EngineEvent::HostRequest>();
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->kind, "request_user_input");
    // No header was given, so it comes from the question text; the options make the mode single.
    EXPECT_EQ(asked->payload["header"], "Ship now?");
    EXPECT_EQ(asked->payload["mode"], "single");
    ASSERT_TRUE(host.reply(asked->id, response({"yes"})));
    auto result = host.wait_for<EngineEvent::ToolCallResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->result.output, "User selected: yes");
    host.until_turn_complete();
    // The tool's output goes back to the model as the last message of the next provider request,
    // in the tool role.
    Message const sent = provider_->requests().back().messages.back();
    EXPECT_EQ(sent.role, Role::Tool);
    EXPECT_EQ(sent.text, "User selected: yes");
}

TEST_F(UserInputTurnTest, ACancelledTurnReleasesTheQuestion) {
    add_tool(std::make_shared<RequestUserInputTool>());
    auto& host =
        start({korvane::testing::tool_round({{"c1", "request_user_input", R"({"question":"Ship?","header":"Go"})"}})});
    ASSERT_TRUE(host.send(TurnControl::UserInput{"go", {}}));
    ASSERT_TRUE(host.wait_for<EngineEvent::HostRequest>());
    ASSERT_TRUE(host.send(TurnControl::Cancel{}));
    auto rest = host.until_turn_complete();
    ASSERT_FALSE(rest.empty());
    // Cancelling while the question waits ends the turn with a cancelled stop reason.
    EXPECT_EQ(rest.back().get_if<EngineEvent::TurnComplete>()->stop_reason, StopReason::Cancelled);
    EXPECT_EQ(provider_->requests().size(), 1u); // the model is not asked again
}

} // namespace
} // namespace nimbrell::request_user_input
