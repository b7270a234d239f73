// The agent runtime end to end: sessions' runtimes built from "providers.json" and the stored
// session, turns through the runtime, the session driver and the store against a scripted
// chat-completions server, leases, rebuilds, evictions and the exit.
#include "desktop/runtime/agent_runtime.hpp"

#include <gtest/gtest.h>

#include "desktop/guards/active_model.hpp"
#include "desktop/runtime/runtime_test_support.hpp"

namespace korvane::agent_runtime::test {
namespace {

using turn_journal::TurnTeardownActor;

// Returns the content of the last message whose role is "user" in a chat-completions request body.
// A later user message whose content is not a string resets the result to empty, so the last user
// message always decides the result.
std::string last_user_text(json::Value const& body) {
    std::string text;
    for (auto const& message : body["messages"])
        if (message["role"] == "user")
            text = message["content"].is_string() ? message["content"].get<std::string>() : "";
    return text;
}

// A user text without the active-model reminder that the wire form merges into the user's message.
std::string typed_part(std::string const& text) {
    // The reminder is merged after a blank line. When the marker is absent, find returns npos and
    // substr keeps the whole text. For example, "first task\n\n<system-reminder>Active model: m1…"
    // gives "first task".
    return text.substr(0, text.find("\n\n<system-reminder>Active model:"));
}

// Two sessions in separate folders with separate models each get one scripted "done." answer. Both
// turns must complete and be stored, and each request must carry its own model and its own prompt.
// Evicting the now idle s1 must journal a user_stop teardown.
TEST_F(RuntimeFixture, TwoSessionsInTwoFoldersRunTheirTurnsAtOnceIntoTheStore) {
    add_session("s1", folder_a_.path(), "m1");
    add_session("s2", folder_b_.path(), "m2");
    server_.enqueue(answer("done."));
    server_.enqueue(answer("done."));

    ASSERT_TRUE(start("s1", folder_a_.path(), "first task"));
    ASSERT_TRUE(start("s2", folder_b_.path(), "second task"));
    ASSERT_TRUE(agent_->is_session_loaded("s1"));
    ASSERT_TRUE(agent_->is_session_loaded("s2"));

    // Each start holds its session's lease across the whole turn; the other session's is free.
    SessionLease lease = agent_->acquire_session_lease("s1");
    // Acquiring by the same session id returns the same lease object, so the hold taken below is
    // seen by every later acquire for s1.
    EXPECT_EQ(lease, agent_->acquire_session_lease("s1"));
    auto held = runtime_.block_on(lease->acquire());
    ASSERT_TRUE(held);

    // Both prompts are submitted while the test itself holds s1's lease, and s1 reads busy right
    // after its submit.
    ASSERT_TRUE(agent_->submit_prompt("s1", "first task", {}));
    ASSERT_TRUE(agent_->submit_prompt("s2", "second task", {}));
    EXPECT_TRUE(agent_->is_session_busy("s1"));
    ASSERT_TRUE(sink_->wait_count("s1", "agent-turn-complete", 1));
    ASSERT_TRUE(sink_->wait_count("s2", "agent-turn-complete", 1));
    // The turns have completed, but the test's own hold still blocks s1's lease, while s2's lease
    // is free to take.
    EXPECT_FALSE(lease->try_acquire()) << "the lease is held until its holder lets go";
    EXPECT_TRUE(agent_->acquire_session_lease("s2")->try_acquire());
    held->release();
    EXPECT_TRUE(lease->try_acquire());

    // The turn is stored before the window hears of its end.
    for (auto const& [id, text] : {std::pair{"s1", "first task"}, std::pair{"s2", "second task"}}) {
        auto messages = stored(id);
        ASSERT_GE(messages.size(), 2u) << id;
        EXPECT_EQ(messages[messages.size() - 2].text, text);
        EXPECT_EQ(messages.back().role, nimbrell::Role::Assistant);
        EXPECT_EQ(messages.back().text, "done.");
    }
    EXPECT_FALSE(agent_->is_session_busy("s1"));

    // Each request went to the own provider with its key, its model and its own session's prompt.
    auto requests = server_.requests();
    // Exactly one request per session.
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto const& request : requests) {
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(http::find_header(request.headers, "Authorization").value_or(""), "Bearer sk-local-0123456789");
        json::Value const body = json::Value::parse(request.body);
        std::string const model = body["model"].get<std::string>();
        std::string const user = last_user_text(body);
        seen.emplace_back(model, typed_part(user));
        // The wire text of the last user message must end with the reminder for that request's own
        // model. typed_part strips this reminder before the comparison below.
        EXPECT_TRUE(user.ends_with("\n\n" + hooks::active_model_reminder(model))) << "the model is told which it is";
        // The session's prompt, then the session-context message naming where it works.
        std::string const system = body["messages"][0]["content"].get<std::string>();
        EXPECT_TRUE(system.starts_with("You are Korvane, on " + body["model"].get<std::string>() + "\n\n")) << system;
        EXPECT_NE(system.find("=== SESSION CONTEXT ===\n\nWorking directory: /"), std::string::npos) << system;
    }
    // Sorted because the two turns run at once and the server sees their requests in no fixed
    // order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"m1", "first task"}, {"m2", "second task"}}));
    // One turn_started line per submitted turn.
    EXPECT_EQ(journal("turn_started").size(), 2u);

    // An idle session is evicted with its journal line.
    agent_->stop_and_evict_session("s1", TurnTeardownActor::UserStop);
    EXPECT_FALSE(agent_->is_session_loaded("s1"));
    auto teardowns = journal("turn_teardown");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0]["session"], "s1");
    EXPECT_EQ(teardowns[0]["actor"], "user_stop");
    EXPECT_EQ(teardowns[0]["lease_held"], false);
    EXPECT_TRUE(teardowns[0]["turn"].get<std::string>().ends_with(":1"));
}

// Each case changes one input: the model column, the stored provider key or the reasoning effort.
// A repeated start with nothing changed must add no teardown, and a start after the change must
// add exactly one runtime_rebuild teardown with the lease free. Counts accumulate across cases, so
// after the third case three teardowns are expected.
TEST_F(RuntimeFixture, ModelKeyOrEffortChangeRebuildsOnceAndAnUnchangedSignatureReuses) {
    struct Case {
        char const* what;
        std::function<void()> change;
    };
    std::vector<Case> const cases = {
        {"model", [this] { set_column("s1", "model", "m2"); }},
        {"key",
         [this] {
             // Saves the provider again with a different key and the same model list, so only the
             // key changes.
             save_provider("sk-other-0123456789", {"m1", "m2"});
         }},
        {"effort", [this] { set_column("s1", "reasoning_effort", "high"); }},
    };
    add_session("s1", folder_a_.path(), "m1");
    // The first start builds the runtime; with nothing to replace, it journals no teardown.
    ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
    std::size_t expected_rebuilds = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const before = journal("turn_teardown").size();
        ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
        EXPECT_EQ(journal("turn_teardown").size(), before) << "an unchanged signature keeps the runtime";
        c.change();
        ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
        ++expected_rebuilds;
        auto teardowns = journal("turn_teardown");
        ASSERT_EQ(teardowns.size(), expected_rebuilds);
        EXPECT_EQ(teardowns.back()["actor"], "runtime_rebuild");
        EXPECT_EQ(teardowns.back()["lease_held"], false);
    }
    EXPECT_TRUE(agent_->is_session_loaded("s1"));
}

// The scripted answer is silence, so the turn stays in flight. Changing the model and starting
// again must cancel that turn and journal a runtime_rebuild teardown with the lease held and the
// running turn's id. The old turn's terminal line must already be journalled when start returns.
TEST_F(RuntimeFixture, AReplacedRunningRuntimeIsCancelledJournalledAndStoppedBeforeItsSuccessor) {
    add_session("s1", folder_a_.path(), "m1");
    server_.enqueue(silence());
    ASSERT_TRUE(start("s1", folder_a_.path(), "long task"));
    ASSERT_TRUE(agent_->submit_prompt("s1", "long task", {}));
    ASSERT_TRUE(server_.wait_for_requests(1, kWaitLimit));
    // The id of the in-flight turn, taken from the only turn_started line.
    std::string const old_turn = journal("turn_started").at(0)["turn"];

    set_column("s1", "model", "m2");
    ASSERT_TRUE(start("s1", folder_a_.path(), "long task"));

    auto teardowns = journal("turn_teardown");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0]["actor"], "runtime_rebuild");
    EXPECT_EQ(teardowns[0]["lease_held"], true);
    EXPECT_EQ(teardowns[0]["turn"], old_turn);
    // The old run ended (its turn's end is journalled) before the new runtime was in place.
    bool old_turn_ended = false;
    for (auto const& line : journal("turn_terminal")) old_turn_ended |= line["turn"] == old_turn;
    EXPECT_TRUE(old_turn_ended);
    // The successor runtime is idle; the silent request belonged to the runtime it replaced.
    EXPECT_FALSE(agent_->is_session_busy("s1"));
}

TEST_F(RuntimeFixture, ExitWaitsForTheLastTurnToBeStored) {
    add_session("s1", folder_a_.path(), "m1");
    server_.enqueue(silence());
    ASSERT_TRUE(start("s1", folder_a_.path(), "unfinished"));
    ASSERT_TRUE(agent_->submit_prompt("s1", "unfinished", {}));
    ASSERT_TRUE(server_.wait_for_requests(1, kWaitLimit));

    // Shutdown runs while a turn still waits on a silent server. It must evict the session and
    // journal app_exit with the lease held, and only then resolve.
    ASSERT_TRUE(runtime_.block_on(agent_->shutdown_all_sessions()));
    EXPECT_FALSE(agent_->is_session_loaded("s1"));
    auto teardowns = journal("turn_teardown");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0]["actor"], "app_exit");
    EXPECT_EQ(teardowns[0]["lease_held"], true);
    // The cancelled turn's end was stored before the exit went on: the session, stored empty, now
    // holds the conversation the engine ended the turn with (an unanswered prompt is cut back).
    auto messages = stored("s1");
    ASSERT_FALSE(messages.empty());
    // The first stored message is the system prompt. No assistant message follows, since the
    // server never answered.
    EXPECT_EQ(messages[0].text, "You are Korvane, on m1");
    for (auto const& m : messages) EXPECT_NE(m.role, nimbrell::Role::Assistant);
}

TEST_F(RuntimeFixture, AnAnswerForASessionThatIsNotLoadedFails) {
    // An answer for a session id that is not loaded fails with a non-empty error text.
    auto answered = agent_->resolve_tool_approval("nobody", "call-1", "allow");
    ASSERT_FALSE(answered);
    EXPECT_FALSE(answered.error().empty());
    add_session("s1", folder_a_.path(), "m1");
    ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
    // Once s1 is loaded, an answer for "call-1" is accepted even though no turn has asked for that
    // call.
    EXPECT_TRUE(agent_->resolve_tool_approval("s1", "call-1", "allow"));
}

// The outer result of prepare_agent_start is the task's and the inner one is the preparation's. A
// provider name missing from providers.json fails with a text naming it. A model the provider no
// longer lists fails with a text naming both the model and the provider.
TEST_F(RuntimeFixture, AGoneProviderFailsThePreparationWithItsText) {
    add_session("s1", folder_a_.path(), "m1");
    set_column("s1", "provider", "vanished");
    // Built from the fixture's runtime, store, providers file and secrets, with the fourth member
    // left empty.
    PreparationServices services{&runtime_, store_, providers_file_, {}, &*secrets_};
    auto prepared = runtime_.block_on(prepare_agent_start(services, "s1", folder_a_.path().string(), {}, {}));
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(*prepared);
    EXPECT_EQ(prepared->error(), "会话绑定的模型服务「vanished」已不存在，请重新选择模型");

    set_column("s1", "provider", "local");
    set_column("s1", "model", "gone-model");
    prepared = runtime_.block_on(prepare_agent_start(services, "s1", folder_a_.path().string(), {}, {}));
    ASSERT_TRUE(prepared && !*prepared);
    EXPECT_EQ(prepared->error(), "模型「gone-model」已从模型服务「local」移除，请重新选择模型");
}

TEST_F(RuntimeFixture, MarksAndQueriesFollowTheTurnNumber) {
    // With nothing registered, an empty project list has no active run, and marking an unloaded
    // session fails.
    EXPECT_FALSE(agent_->project_has_active_run({}));
    EXPECT_FALSE(agent_->mark_session_running("s1"));
    {
        // A PendingStart makes session_run_state true only while it lives; leaving the block ends
        // it.
        PendingStart pending = agent_->register_pending_start("s1");
        EXPECT_TRUE(agent_->session_run_state("s1"));
    }
    EXPECT_FALSE(agent_->session_run_state("s1"));

    // A registered review counts as busy under its id, and project_has_active_run is true when
    // that id is in the list.
    agent_->register_review("r1", async::CancellationToken());
    EXPECT_TRUE(agent_->is_session_busy("r1"));
    EXPECT_TRUE(agent_->project_has_active_run({"x", "r1"}));
    agent_->stop_and_evict_session("r1", TurnTeardownActor::UserStop);
    EXPECT_FALSE(agent_->is_session_busy("r1"));
    EXPECT_TRUE(journal("turn_teardown").empty()) << "a review without a runtime journals nothing";

    add_session("s1", folder_a_.path(), "m1");
    ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
    // The first mark on the freshly loaded s1 returns turn number 0.
    EXPECT_EQ(agent_->mark_session_running("s1"), 0u);
    // A clear whose number differs from the current mark leaves the session busy; a clear with the
    // mark's own number, 0, ends it.
    agent_->clear_session_running("s1", 7);
    EXPECT_TRUE(agent_->is_session_busy("s1")) << "an older turn's clear leaves a newer mark";
    agent_->clear_session_running("s1", 0);
    EXPECT_FALSE(agent_->is_session_busy("s1"));
}

// The request stays in flight against a silent server. evict_after_delay with a turn number other
// than the running one must leave the session loaded and journal nothing. With the running turn's
// number it must evict and journal cancel_watchdog with the lease held.
TEST_F(RuntimeFixture, TheCancelWatchdogEvictsOnlyTheCancelledTurnThatStillRuns) {
    add_session("s1", folder_a_.path(), "m1");
    server_.enqueue(silence());
    ASSERT_TRUE(start("s1", folder_a_.path(), "stuck"));
    auto const turn = agent_->submit_prompt("s1", "stuck", {});
    ASSERT_TRUE(turn);
    ASSERT_TRUE(server_.wait_for_requests(1, kWaitLimit));

    // A newer turn number than the running one: the watchdog leaves the session alone.
    ASSERT_TRUE(runtime_.block_on(agent_->evict_after_delay("s1", *turn + 1)));
    EXPECT_TRUE(agent_->is_session_loaded("s1"));
    EXPECT_TRUE(journal("turn_teardown").empty());

    ASSERT_TRUE(runtime_.block_on(agent_->evict_after_delay("s1", *turn)));
    EXPECT_FALSE(agent_->is_session_loaded("s1"));
    auto teardowns = journal("turn_teardown");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0]["actor"], "cancel_watchdog");
    EXPECT_EQ(teardowns[0]["lease_held"], true);
}

// reload_sessions_for_mcp raises mcp_generation from 0 to 1 and evicts both loaded sessions, each
// with an mcp_reload teardown. The next start builds afresh, and because nothing is loaded it
// journals no further teardown.
TEST_F(RuntimeFixture, AnMcpReloadEvictsEverySessionAndTheNextStartBuildsAfresh) {
    add_session("s1", folder_a_.path(), "m1");
    add_session("s2", folder_b_.path(), "m1");
    ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
    ASSERT_TRUE(start("s2", folder_b_.path(), "hi"));
    EXPECT_EQ(agent_->mcp_generation(), 0u);
    agent_->reload_sessions_for_mcp();
    EXPECT_EQ(agent_->mcp_generation(), 1u);
    EXPECT_FALSE(agent_->is_session_loaded("s1"));
    EXPECT_FALSE(agent_->is_session_loaded("s2"));
    auto teardowns = journal("turn_teardown");
    ASSERT_EQ(teardowns.size(), 2u);
    for (auto const& line : teardowns) EXPECT_EQ(line["actor"], "mcp_reload");
    ASSERT_TRUE(start("s1", folder_a_.path(), "hi"));
    EXPECT_TRUE(agent_->is_session_loaded("s1"));
    EXPECT_EQ(journal("turn_teardown").size(), 2u) << "nothing was left to tear down";
}

// For attempts 1 through 6 the delay is 2^(attempt-1) seconds; for example, attempt 4 gives 8.
// Attempt 0 and every attempt from 7 up give the 60-second cap.
TEST(McpBackoff, DoublesUpToTheSixthAttemptAndCapsOtherwise) {
    McpBackoff const backoff;
    std::vector<std::pair<std::uint32_t, long>> const cases = {{0, 60}, {1, 1},  {2, 2},  {3, 4},   {4, 8},
                                                               {5, 16}, {6, 32}, {7, 60}, {100, 60}};
    for (auto const& [attempt, seconds] : cases) EXPECT_EQ(backoff.delay(attempt).count(), seconds) << attempt;
}

} // namespace
} // namespace korvane::agent_runtime::test
