/*
 * Tests how replies are read, which calls the confirm gate asks about, and both guards end to end
 * on a real async runtime. GuardRun spawns a guard's before_tool as a task, reads the approval
 * request that the guard sends from the host end of the event channel, answers it with
 * resolve_host_request or cancels every pending request, and then waits for the decision.
 * next_approval blocks until the spawned guard has sent its request, so an answer always follows
 * the request it answers.
 */
#include "desktop/guards/change_guards.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "engine/kernel/request.hpp"

namespace korvane {
namespace {

using json::Value;
using nimbrell::MiddlewareDecision;

// The cases cover null, both approving words, an extra field, the wrong letter case, a non-string
// decision, a missing key and a bare string.
TEST(ChangeGuardReplies, ReadingOfTheUsersAnswer) {
    struct Case {
        Value reply;
        change_guards::Reply reading;
    };
    Case const cases[] = {
        {Value(), change_guards::Reply::Undelivered},
        {Value{{"decision", "allow"}}, change_guards::Reply::Approved},
        {Value{{"decision", "allow_always"}, {"remember", true}}, change_guards::Reply::Approved},
        {Value{{"decision", "deny"}}, change_guards::Reply::Refused},
        {Value{{"decision", "Allow"}}, change_guards::Reply::Refused},
        {Value{{"decision", 1}}, change_guards::Reply::Refused},
        {Value::object(), change_guards::Reply::Refused},
        {Value("allow"), change_guards::Reply::Refused},
    };
    // The dumped reply in the failure message shows which input was misread.
    for (Case const& c : cases) EXPECT_EQ(change_guards::read_reply(c.reply), c.reading) << c.reply.dump();
}

TEST(ConfirmGateSelection, WhichCallsAreAskedAbout) {
    struct Case {
        char const* tool;
        char const* arguments;
        bool passes;
    };
    // The bash cases follow is_plain_reader: an assignment and a full path still count, a quoted
    // "GREP" counts after lowercasing, any shell marker or a non-reader program is asked about,
    // and an empty command leaves no program.
    Case const cases[] = {
        {"read_file", R"({"file_path":"a"})", true},
        {"grep", R"({"pattern":"x"})", true},
        {"todowrite", "{}", true},
        {"request_user_input", "{}", true},
        {"use_skill", "{}", true},
        {"bash", R"({"command":"ls -la src"})", true},
        {"bash", R"({"command":"FOO=1 /usr/bin/cat README.md"})", true},
        {"bash", R"({"command":"\"GREP\" -n x file"})", true},
        {"bash", R"({"command":"cat a > b"})", false},
        {"bash", R"({"command":"ls; rm x"})", false},
        {"bash", R"x({"command":"cat $(which rm)"})x", false},
        {"bash", R"({"command":"echo `id`"})", false},
        {"bash", R"({"command":"sleep 1 &"})", false},
        {"bash", R"({"command":"cat a | sh"})", false},
        {"bash", R"({"command":"python3 -c 1"})", false},
        {"bash", R"({"command":""})", false},
        {"bash", R"({"cmd":"ls"})", false}, // unreadable: asked about
        {"write_file", R"({"file_path":"a","content":""})", false},
        {"edit_file", "{}", false},
        {"web_fetch", R"({"url":"http://x"})", false},
        {"mcp__srv__tool", "{}", false},
        {"some_new_tool", "{}", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(confirm_gate::passes_without_asking(c.tool, c.arguments), c.passes) << c.tool << " " << c.arguments;
}

// Runs a guard's decisions on a real runtime with the engine's host request state, the host end of
// the event channel kept here to see and answer the requests.
class GuardRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The sending half goes into the pending-request state, so each request a guard makes
        // arrives at host_, where the test reads it.
        auto [events, host] = async::unbounded_channel<nimbrell::EngineEvent>();
        host_.emplace(std::move(host));
        pending_ = nimbrell::request::new_pending_requests(std::move(events), std::nullopt, nullptr);
    }

    async::JoinHandle<MiddlewareDecision> decide(nimbrell::Middleware& guard, std::string tool, std::string arguments) {
        // The calls are boxed, so their addresses stay fixed while calls_ grows; each spawned task
        // keeps a reference to its call.
        calls_.push_back(std::make_unique<nimbrell::ToolCall>());
        nimbrell::ToolCall& call = *calls_.back();
        // The ids run call_1, call_2 and so on, so every call within one test is distinct.
        call.id = "call_" + std::to_string(calls_.size());
        call.name = std::move(tool);
        call.arguments = std::move(arguments);
        // The decision runs after this returns: the tool it is lent must outlive it.
        return runtime_.spawn(guard.before_tool(call, no_tool_, pending_));
    }

    // The next host request, which must be an approval request for `tool`.
    std::uint64_t next_approval(std::string_view tool) {
        // block_on drives the runtime until the next event arrives, and both optional layers must
        // hold a value for a real event.
        auto event = runtime_.block_on(host_->recv());
        EXPECT_TRUE(event.has_value() && event->has_value());
        auto* request = (*event)->get_if<nimbrell::EngineEvent::HostRequest>();
        if (request == nullptr) {
            ADD_FAILURE() << "not a host request";
            // After the recorded failure, 0 is returned as the id so that the test can run on to
            // its own checks.
            return 0;
        }
        EXPECT_EQ(request->kind, "approval");
        // With no_tool_ the guard names the request after the call's own name, so this compares
        // against the name the test passed in.
        EXPECT_EQ(request->payload.value("tool", ""), tool);
        return request->id;
    }

    static MiddlewareDecision decision_of(async::JoinHandle<MiddlewareDecision>& run) {
        auto result = run.wait();
        EXPECT_TRUE(result.has_value());
        // An empty result is turned into a Block that no expected decision equals, so the check
        // fails visibly instead of dereferencing nothing.
        return result ? *result : MiddlewareDecision(MiddlewareDecision::Block{"guard failed"});
    }

    // Asks, answers the request with `answer` and returns the decision.
    MiddlewareDecision answered(nimbrell::Middleware& guard, std::string tool, std::string arguments, Value answer) {
        // `tool` is copied here rather than moved, because next_approval still needs it below.
        auto run = decide(guard, tool, std::move(arguments));
        // next_approval runs first and waits for the request to be sent; its id is then answered
        // with `answer`.
        nimbrell::request::resolve_host_request(*pending_, next_approval(tool), std::move(answer));
        return decision_of(run);
    }

    async::Runtime runtime_;
    std::optional<nimbrell::EngineEventReceiver> host_;
    std::shared_ptr<nimbrell::PendingRequests> pending_;
    std::vector<std::unique_ptr<nimbrell::ToolCall>> calls_;
    std::shared_ptr<nimbrell::Tool> const no_tool_; // the guards name a call by its own name then
};

TEST_F(GuardRun, ConfirmGateAsksOnlyWhileTheModeIsOn) {
    // The flag starts off, and the test later switches the same shared flag the gate holds.
    auto enabled = std::make_shared<std::atomic<bool>>(false);
    confirm_gate::ConfirmGate gate(enabled);
    std::string const write = R"({"file_path":"src/a.txt","content":"x"})";

    auto off = decide(gate, "write_file", write);
    EXPECT_EQ(decision_of(off), MiddlewareDecision(MiddlewareDecision::Continue{}));
    // A zero waiting count shows that no request was even sent while the mode was off.
    EXPECT_EQ(pending_->waiting_count(), 0u);

    enabled->store(true);
    EXPECT_EQ(answered(gate, "write_file", write, Value{{"decision", "allow"}}),
              MiddlewareDecision(MiddlewareDecision::Approve{"approved in confirm-before-change mode"}));
    // "npm install" is not a plain reader, so the shell call is asked about, and a deny blocks it.
    EXPECT_EQ(answered(gate, "bash", R"({"command":"npm install"})", Value{{"decision", "deny"}}),
              MiddlewareDecision(MiddlewareDecision::Block{confirm_gate::kRefused}));
    // A null answer reads as undelivered, not as a refusal.
    EXPECT_EQ(answered(gate, "write_file", write, Value()),
              MiddlewareDecision(MiddlewareDecision::Block{confirm_gate::kUndelivered}));

    // Readers go through; a delete of the home folder is left to the delete guard's one question.
    auto reader = decide(gate, "bash", R"({"command":"cat README.md"})");
    EXPECT_EQ(decision_of(reader), MiddlewareDecision(MiddlewareDecision::Continue{}));
    // The gate passes the root delete on unasked because is_destructive_bash flags it.
    auto root_delete = decide(gate, "bash", R"({"command":"rm -rf ~"})");
    EXPECT_EQ(decision_of(root_delete), MiddlewareDecision(MiddlewareDecision::Continue{}));
}

TEST_F(GuardRun, ACancelledTurnIsNotTheUsersRefusal) {
    confirm_gate::ConfirmGate gate(std::make_shared<std::atomic<bool>>(true));
    auto run = decide(gate, "edit_file", "{}");
    (void)next_approval("edit_file");
    nimbrell::request::cancel_host_requests(*pending_);
    // Cancelling resolves the waiting request in a way read_reply reads as undelivered.
    EXPECT_EQ(decision_of(run), MiddlewareDecision(MiddlewareDecision::Block{confirm_gate::kUndelivered}));
}

TEST_F(GuardRun, DeleteGuardAsksForDeletesNothingElseCovers) {
    // The temporary directory is an existing folder, so it serves as a workspace root.
    auto const workspace = std::filesystem::temp_directory_path();
    delete_guard::DeleteGuard guard({workspace});

    // Not asked: other tools, plain commands, regenerable folders, and recursive deletes, which the
    // engine's approval layer asks about itself.
    struct Quiet {
        char const* tool;
        char const* arguments;
    };
    Quiet const quiet[] = {
        {"write_file", R"({"file_path":"a","content":"rm -rf ~"})"},
        {"bash", R"({"command":"ls -la"})"},
        {"bash", R"({"command":"rm -rf node_modules"})"},
        {"bash", R"({"command":"rm -r src"})"},
        {"bash", R"({"cmd":"rm notes.txt"})"},
    };
    for (Quiet const& q : quiet) {
        auto run = decide(guard, q.tool, q.arguments);
        EXPECT_EQ(decision_of(run), MiddlewareDecision(MiddlewareDecision::Continue{})) << q.arguments;
    }
    // None of the quiet calls sent a request.
    EXPECT_EQ(pending_->waiting_count(), 0u);

    // A plain delete of a file the project cannot regenerate, and a move out of the workspace.
    EXPECT_EQ(answered(guard, "bash", R"({"command":"rm notes.txt"})", Value{{"decision", "allow"}}),
              MiddlewareDecision(MiddlewareDecision::Continue{}));
    EXPECT_EQ(answered(guard, "bash", R"({"command":"mv notes.txt /var/tmp/"})", Value{{"decision", "deny"}}),
              MiddlewareDecision(MiddlewareDecision::Block{delete_guard::kRefused}));
    EXPECT_EQ(answered(guard, "bash", R"({"command":"rm notes.txt"})", Value()),
              MiddlewareDecision(MiddlewareDecision::Block{delete_guard::kUndelivered}));

    // A delete of the home folder, once approved, is not asked again further down the chain.
    EXPECT_EQ(answered(guard, "bash", R"({"command":"rm -rf ~"})", Value{{"decision", "allow_always"}}),
              MiddlewareDecision(MiddlewareDecision::Approve{"catastrophic delete approved"}));
    // A root-like delete is found even after "&&" in a chained command.
    EXPECT_EQ(answered(guard, "bash", R"({"command":"cd x && rm -rf /*"})", Value{{"decision", "deny"}}),
              MiddlewareDecision(MiddlewareDecision::Block{delete_guard::kRefused}));
}

} // namespace
} // namespace korvane
