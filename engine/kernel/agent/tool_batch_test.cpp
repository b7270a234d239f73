/*
 * Exercises engine::execute_tool_batch and engine::mark_calls_cancelled by running batches of tool
 * calls on an async runtime whose time moves only when the test advances a manual clock. The
 * ToolBatchTest fixture builds one Engine on first use from the scripted tools, scripted
 * middleware and recording hook added so far. Each batch is spawned over a conversation seeded
 * with a user prompt and an assistant message carrying the calls; then the clock is advanced until
 * the task finishes. Tests compare the events drained from the batch's channel, the messages
 * appended after the assistant message, the outcome flags and the shared confirmed-results store.
 * Tools and middleware must be added before the first engine() call, because later additions never
 * reach the cached engine.
 */
#include "engine/kernel/agent/tool_batch.hpp"

#include "engine/kernel/agent/cancelled_turn.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "testing/scripted_tool.hpp"

namespace nimbrell {
namespace {

using engine::ToolBatchInput;
using engine::ToolBatchOutcome;
using korvane::async::ManualClock;
using korvane::async::Runtime;
using korvane::async::RuntimeOptions;
using korvane::async::Task;
using korvane::testing::CallLog;
using korvane::testing::ScriptedTool;
using korvane::testing::ScriptedToolOptions;
using namespace std::chrono_literals;

// Delay of every slow tool; advancing the manual clock by exactly this amount lets each running
// call finish in one step.
constexpr auto kSlow = 10ms;

// Gives the engine builder a provider; every method returns an empty or fixed value, and chat
// always yields a default ProviderFailure.
class StubProvider : public Provider {
public:
    std::string_view name() const override { return "stub"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {}; }
    void set_session_id(std::string) override {}
    Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&) override {
        co_return std::unexpected(ProviderFailure{});
    }
};

// A middleware whose answers the test sets; counts how often it was asked.
class ScriptedMiddleware : public Middleware {
public:
    // Defaults to Continue, so a middleware whose test sets nothing lets every call through; tests
    // swap it per case.
    std::function<MiddlewareDecision(ToolCall&)> before = [](ToolCall&) -> MiddlewareDecision {
        return MiddlewareDecision::Continue{};
    };
    // Left empty, after_tool reports no note.
    std::function<std::optional<std::string>(ToolResult&, std::shared_ptr<Tool> const&)> after;
    // Atomic because before_tool runs inside the batch on the runtime's worker threads while the
    // test thread reads the count.
    std::atomic<int> asked{0};

    Task<MiddlewareDecision> before_tool(ToolCall& call, std::shared_ptr<Tool> const&,
                                         std::shared_ptr<PendingRequests> const&) override {
        // Counted before the decision, so a call this middleware blocks or approves still counts
        // as asked.
        ++asked;
        co_return before(call);
    }
    Task<std::optional<std::string>> after_tool(ToolResult& result, std::shared_ptr<Tool> const& tool) override {
        if (!after) co_return std::nullopt;
        co_return after(result, tool);
    }
};

// Records the error texts and the turn ends it sees.
class RecordingHook : public Hook {
public:
    // Both hook methods take the lock because the batch may call them from runtime threads while
    // the test later reads the vectors.
    Task<void> on_error(std::string const& error) override {
        std::lock_guard guard(lock);
        errors.push_back(error);
        co_return;
    }
    Task<void> on_turn_end(std::span<Message const>, StopReason reason) override {
        std::lock_guard guard(lock);
        ends.push_back(reason);
        co_return;
    }
    std::mutex lock;
    std::vector<std::string> errors;
    std::vector<StopReason> ends;
};

// Arguments default to "{}" for calls whose arguments the test does not care about.
ToolCall call(std::string id, std::string name, std::string arguments = "{}") {
    return ToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// A compact line per event, so tests can compare whole sequences.
std::string describe(EngineEvent const& event) {
    // A started batch lists each call id with "(safe)" for parallel-safe entries, e.g. "batch
    // batch_7_3: d1(safe) d2(safe) d3(safe)".
    if (auto const* e = event.get_if<EngineEvent::ToolBatchStarted>()) {
        std::string text = "batch " + e->batch_id + ":";
        for (auto const& entry : e->calls) text += " " + entry.call.id + (entry.parallel_safe ? "(safe)" : "");
        return text;
    }
    // Written as ok over total, e.g. "done batch_7_3 1/3" when one of three calls succeeded.
    if (auto const* e = event.get_if<EngineEvent::ToolBatchCompleted>())
        return "done " + e->batch_id + " " + std::to_string(e->ok) + "/" + std::to_string(e->total);
    if (auto const* e = event.get_if<EngineEvent::ToolCallStarted>())
        return "started " + e->call.id + " " + e->call.arguments;
    if (auto const* e = event.get_if<EngineEvent::ToolOutputChunk>()) return "chunk " + e->call_id + " " + e->chunk;
    if (auto const* e = event.get_if<EngineEvent::ToolCallResult>())
        return "result " + e->result.call_id + (e->result.is_error ? " error: " : ": ") + e->result.output;
    if (event.is<EngineEvent::TurnCancelled>()) return "cancelled";
    if (auto const* e = event.get_if<EngineEvent::TurnComplete>())
        return "complete " + std::string(to_string(e->stop_reason));
    // Kinds the tests do not compare collapse to one placeholder line.
    return "other";
}

// The tool messages (and notes) the batch appended after the assistant message, as lines.
std::vector<std::string> appended(std::vector<Message> const& conversation) {
    std::vector<std::string> lines;
    // Starts at index 2 to skip the user prompt and the assistant message that start() seeds.
    for (std::size_t i = 2; i < conversation.size(); ++i) {
        Message const& m = conversation[i];
        // Tool messages show their call id ("?" when absent) and error flag; other messages print
        // as "note:" when synthetic, else "user:".
        if (m.role == Role::Tool)
            lines.push_back("tool " + m.tool_call_id.value_or("?") + (m.is_error ? " error: " : ": ") + m.text);
        else
            lines.push_back(std::string(m.synthetic ? "note: " : "user: ") + m.text);
    }
    return lines;
}

// Holds one runtime on a manual clock, one lazily built engine and every batch started in the
// test, so objects the batches borrow outlive them.
class ToolBatchTest : public ::testing::Test {
protected:
    // One batch in flight: the coroutine borrows the conversation and the sender until it ends.
    struct Batch {
        // Kept behind a unique_ptr in batches_, so this conversation and the sender stay at fixed
        // addresses while the spawned coroutine uses them, even as more batches are added.
        std::vector<Message> conversation;
        std::pair<EngineEventSender, EngineEventReceiver> channel = korvane::async::unbounded_channel<EngineEvent>();
        // Empty until start() spawns the batch.
        std::optional<korvane::async::JoinHandle<ToolBatchOutcome>> handle;
    };

    // The body runs before any member is destroyed, so each batch still running is driven to its
    // end while the runtime, clock and conversations are alive.
    ~ToolBatchTest() override {
        // Let nothing run past the test's own objects.
        for (auto& batch : batches_) {
            if (batch->handle && !batch->handle->is_finished()) finish(*batch);
        }
    }

    std::shared_ptr<ScriptedTool> add_tool(ScriptedToolOptions options) {
        // A delayed tool without its own clock gets the fixture's manual clock, so its delay
        // elapses only when the test advances time.
        if (options.delay.count() > 0 && !options.clock) options.clock = clock;
        auto tool = korvane::testing::scripted_tool(std::move(options));
        tools_.push_back(tool);
        return tool;
    }
    // A slow tool on the manual clock, sharing the test's call log.
    std::shared_ptr<ScriptedTool> add_slow_tool(std::string name, bool parallel_safe) {
        ScriptedToolOptions options;
        options.name = std::move(name);
        options.delay = kSlow;
        options.parallel_safe = parallel_safe;
        options.log = log;
        return add_tool(std::move(options));
    }
    std::shared_ptr<ScriptedMiddleware> add_middleware() {
        auto middleware = std::make_shared<ScriptedMiddleware>();
        middlewares_.push_back(middleware);
        return middleware;
    }

    // Built once: tools are registered into a fresh map and exposed as a subset by their names,
    // middleware is added in the order the test added it (that order decides who is asked first),
    // and the hook goes last. A failed build throws from value(), failing the test.
    Engine& engine() {
        if (!engine_) {
            auto map = new_tool_map();
            std::vector<std::string> names;
            for (auto const& tool : tools_) {
                tool::register_tool(*map, tool);
                names.push_back(tool->name());
            }
            auto builder = engine::builder_set_tools(
                engine::builder_set_provider(engine::engine_builder_new(), std::make_shared<StubProvider>()),
                tool::registry_subset(*map, names));
            for (auto const& middleware : middlewares_)
                builder = engine::builder_add_middleware(std::move(builder), middleware);
            builder = engine::builder_add_hook(std::move(builder), hook);
            engine_ = engine::build_engine(std::move(builder)).value();
        }
        return *engine_;
    }

    // The input for `calls` against the engine's current tools; tests adjust the rest.
    ToolBatchInput input_for(std::vector<ToolCall> calls) {
        ToolBatchInput input;
        input.calls = std::move(calls);
        // The snapshot is taken now, so a test may replace it before start() to run against other
        // tool objects.
        input.snapshot = tool::registry_snapshot(*engine().tools);
        // Copied from the fixture's token at this point; a test replacing the token must do so
        // before building the input.
        input.cancel_token = token;
        // Turn 7 and round 3 give the batch id "batch_7_3" seen in the expected events.
        input.turn_id = 7;
        input.round = 3;
        // Points at the fixture's store, so results confirmed by one batch are visible to the next
        // batch of the same test.
        input.confirmed = &confirmed;
        return input;
    }

    Batch& start(ToolBatchInput input) {
        auto batch = std::make_unique<Batch>();
        // The seeded prompt is the turn start that appended() skips and mark_calls_cancelled can
        // cut back to.
        batch->conversation.push_back(message::user_message("go"));
        // Reads input.calls before the input is moved below, so the assistant message keeps the
        // arguments as the model sent them even when middleware rewrites them.
        batch->conversation.push_back(message::assistant_with_tool_calls("", input.calls));
        batch->handle.emplace(runtime.spawn(
            engine::execute_tool_batch(engine(), batch->conversation, batch->channel.first, std::move(input))));
        batches_.push_back(std::move(batch));
        return *batches_.back();
    }
    // Moves the manual clock along until the batch is done.
    ToolBatchOutcome finish(Batch& batch) {
        // Whenever a timer is pending, jumps the clock to its deadline; otherwise polls again
        // until the task completes.
        while (!batch.handle->is_finished()) {
            if (clock->wait_for_timers(1, 20ms)) clock->advance_to_next();
        }
        auto outcome = batch.handle->wait();
        // A missing result fails the test, and a default outcome is returned so the remaining
        // expectations still run.
        EXPECT_TRUE(outcome.has_value());
        return outcome ? std::move(*outcome) : ToolBatchOutcome{};
    }
    ToolBatchOutcome run(ToolBatchInput input) { return finish(start(std::move(input))); }
    ToolBatchOutcome run(std::vector<ToolCall> calls) { return run(input_for(std::move(calls))); }

    // Drains only what has been sent so far, so a second call returns just later events.
    std::vector<std::string> events(Batch& batch) {
        std::vector<std::string> lines;
        while (auto event = batch.channel.second.try_recv()) lines.push_back(describe(*event));
        return lines;
    }
    Batch& last() { return *batches_.back(); }

    // The same clock drives the runtime's timers and the tools' delays, so one advance moves both.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Four task threads let parallel-safe calls actually overlap, which the concurrency tests
    // measure.
    Runtime runtime{RuntimeOptions{.task_threads = 4, .blocking_threads = 1, .clock = clock}};
    // Shared by the slow tools so start/end order and overlap across different tools can be
    // compared in one place.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<RecordingHook> hook = std::make_shared<RecordingHook>();
    korvane::async::CancellationToken token;
    // Persists across batches in one test; tests clear or prefill it to set up each case.
    ConfirmedResults confirmed;

private:
    std::vector<std::shared_ptr<Tool>> tools_;
    std::vector<std::shared_ptr<Middleware>> middlewares_;
    std::optional<Engine> engine_;
    std::vector<std::unique_ptr<Batch>> batches_;
};

// --- Pure routines ------------------------------------------------------------------------------

// --- Batches ------------------------------------------------------------------------------------

TEST_F(ToolBatchTest, ASingleCallHasNoBatchEventsAndIsAnsweredUnderItsOwnId) {
    ScriptedToolOptions options;
    options.name = "echo";
    options.output = "hello";
    options.chunks = {"he", "llo"};
    auto echo = add_tool(options);

    // A single call produces no ToolBatchStarted or ToolBatchCompleted; its chunks arrive between
    // its start and its result.
    auto outcome = run({call("c1", "echo", "{\"x\":1}")});
    EXPECT_EQ(events(last()),
              (std::vector<std::string>{"started c1 {\"x\":1}", "chunk c1 he", "chunk c1 llo", "result c1: hello"}));
    EXPECT_EQ(appended(last().conversation), (std::vector<std::string>{"tool c1: hello"}));
    EXPECT_EQ(echo->executions(), 1u);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.policy_stop);
    // One clean success leaves the batch eligible for the loop guard.
    EXPECT_TRUE(outcome.loop_guard_eligible);
    ASSERT_EQ(outcome.signature.size(), 1u);
    EXPECT_EQ(outcome.signature[0].name, "echo");
    EXPECT_EQ(outcome.signature[0].output, "hello");
    // The signature records a working directory even though the test set no shared one.
    EXPECT_FALSE(outcome.signature[0].working_directory.empty());
}

// A duplicate is answered with a fixed text and no start event; a repeated id is dropped entirely.
TEST_F(ToolBatchTest, DuplicatesAndRepeatedIdsAreSettledWithoutRunningTheToolAgain) {
    ScriptedToolOptions options;
    options.name = "read";
    options.parallel_safe = true;
    auto read = add_tool(options);

    // The same arguments in another key order are the same call.
    auto outcome = run({call("c1", "read", R"({"a":1,"b":2})"), call("c2", "read", R"({"b":2,"a":1})")});
    EXPECT_EQ(events(last()), (std::vector<std::string>{
                                  "started c1 {\"a\":1,\"b\":2}", "result c1: ok",
                                  "result c2: [duplicate call — identical tool and arguments to an earlier call this "
                                  "turn; result already returned above]"}));
    EXPECT_EQ(read->executions(), 1u);
    // A batch containing a duplicate is not eligible for the loop guard.
    EXPECT_FALSE(outcome.loop_guard_eligible);

    // Three calls, the second repeating the first: two distinct calls, three successes.
    run({call("d1", "read", "{\"p\":1}"), call("d2", "read", "{\"p\":1}"), call("d3", "read", "{\"p\":2}")});
    auto lines = events(last());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "batch batch_7_3: d1(safe) d2(safe) d3(safe)");
    // Three answered successes (the duplicate included) over a total of two distinct calls.
    EXPECT_EQ(lines.back(), "done batch_7_3 3/2");
    EXPECT_EQ(appended(last().conversation).size(), 3u);

    // A repeated id gets no message, no result event and no execution.
    std::size_t const before = read->executions();
    // The second "e1" differs in arguments, yet because its id repeats it is neither run nor
    // answered.
    run({call("e1", "read", "{\"p\":1}"), call("e1", "read", "{\"p\":9}"), call("e2", "read", "{\"p\":3}")});
    EXPECT_EQ(appended(last().conversation), (std::vector<std::string>{"tool e1: ok", "tool e2: ok"}));
    EXPECT_EQ(read->executions(), before + 2);
    lines = events(last());
    // The start event still lists the repeated id; the done line reads two answered successes over
    // three calls.
    EXPECT_EQ(lines.front(), "batch batch_7_3: e1(safe) e1(safe) e2(safe)");
    EXPECT_EQ(lines.back(), "done batch_7_3 2/3");
}

// Answers keep call order even though the slow call finishes last and the unknown tool fails at
// once.
TEST_F(ToolBatchTest, EveryCallIsAnsweredOnceInCallOrder) {
    ScriptedToolOptions fast;
    fast.name = "fast";
    fast.parallel_safe = true;
    fast.output = "quick";
    add_tool(fast);
    ScriptedToolOptions slow;
    slow.name = "slow";
    slow.parallel_safe = true;
    slow.delay = kSlow;
    slow.output = "late";
    slow.is_error = true;
    add_tool(slow);

    // run() advances the clock so the slow call can complete.
    auto outcome = run({call("s", "slow"), call("u", "nope"), call("f", "fast")});
    EXPECT_EQ(appended(last().conversation),
              (std::vector<std::string>{"tool s error: late", "tool u error: unknown or unmounted tool: nope",
                                        "tool f: quick"}));
    auto lines = events(last());
    std::vector<std::string> results;
    for (auto const& line : lines) {
        if (line.starts_with("result")) results.push_back(line);
    }
    EXPECT_EQ(results,
              (std::vector<std::string>{"result s error: late", "result u error: unknown or unmounted tool: nope",
                                        "result f: quick"}));
    // Only the fast call counts as a success: one of three.
    EXPECT_EQ(lines.back(), "done batch_7_3 1/3");
    // Every error result reaches the hooks, in call order.
    EXPECT_EQ(hook->errors, (std::vector<std::string>{"late", "unknown or unmounted tool: nope"}));
    EXPECT_FALSE(outcome.loop_guard_eligible);
}

TEST_F(ToolBatchTest, ACutOffReplySettlesEveryCall) {
    auto tool = add_tool({});
    auto input = input_for({call("c1", "scripted"), call("c2", "scripted", "{\"n\":2}")});
    // A reply cut off at the length limit leaves each call answered with kTruncatedCallText and no
    // tool run.
    input.output_truncated = true;
    run(std::move(input));
    EXPECT_EQ(tool->executions(), 0u);
    auto lines = appended(last().conversation);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tool c1 error: " + std::string(engine::kTruncatedCallText));
    EXPECT_TRUE(lines[0].find("(finish_reason=length)") != std::string::npos);
}

TEST_F(ToolBatchTest, MiddlewareDecisionsDecideWhetherCallsRun) {
    auto tool = add_tool({});
    auto first = add_middleware();
    auto second = add_middleware();

    // Block: the call is answered with the reason and the tool does not run.
    first->before = [](ToolCall& c) -> MiddlewareDecision {
        // Blocking answers the call with an error whose text prefixes the reason with "blocked: ".
        if (c.id == "blocked") return hook::block_outcome("denied by approval policy: no");
        if (c.id == "approved") return MiddlewareDecision::Approve{"fine"};
        // Rewrites the arguments in place and continues, so later middleware and the tool see the
        // new arguments.
        if (c.id == "rewritten") c.arguments = R"({"safe":true})";
        return MiddlewareDecision::Continue{};
    };
    run({call("blocked", "scripted", "{\"n\":1}"), call("approved", "scripted", "{\"n\":2}"),
         call("rewritten", "scripted", "{\"n\":3}")});
    EXPECT_EQ(appended(last().conversation),
              (std::vector<std::string>{"tool blocked error: blocked: denied by approval policy: no",
                                        "tool approved: ok", "tool rewritten: ok"}));
    // Approve ends the asking: the second middleware saw only the rewritten call.
    EXPECT_EQ(second->asked.load(), 1);
    // The rewritten call is what runs and what is announced; the assistant message keeps the original.
    auto executed = tool->calls();
    ASSERT_EQ(executed.size(), 2u);
    EXPECT_EQ(executed[1].arguments, R"({"safe":true})");
    auto lines = events(last());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "started rewritten {\"safe\":true}"), lines.end());
    // The third tool call of the assistant message still carries the arguments before the rewrite.
    EXPECT_EQ(last().conversation[1].tool_calls[2].arguments, "{\"n\":3}");
}

TEST_F(ToolBatchTest, EndingTheTurnBlocksEveryOtherCallOfTheBatch) {
    // Each case supplies the decision the middleware returns for "c3" and the notice the outcome
    // should report.
    struct Case {
        char const* name;
        std::function<MiddlewareDecision()> decision;
        std::optional<std::string> notice;
    };
    Case const cases[] = {
        {"block and terminate", [] { return MiddlewareDecision(MiddlewareDecision::BlockAndTerminate{"stop now"}); },
         std::nullopt},
        {"policy stop",
         [] {
             return MiddlewareDecision(MiddlewareDecision::PolicyStop{"stop now", "policy says no"});
         },
         "policy says no"},
    };
    auto tool = add_tool({});
    auto middleware = add_middleware();
    for (auto const& c : cases) {
        // Captures the case by reference; it lives in the array for the whole loop.
        middleware->before = [&c](ToolCall& call) -> MiddlewareDecision {
            return call.id == "c3" ? c.decision() : MiddlewareDecision::Continue{};
        };
        auto outcome = run({call("c1", "scripted", "{\"n\":1}"), call("c2", "scripted", "{\"n\":2}"),
                            call("c3", "scripted", "{\"n\":3}"), call("c4", "scripted", "{\"n\":4}")});
        std::string const other = "error: blocked: another call in this batch terminated the turn by policy";
        // Calls before and after "c3" are blocked alike, so no call runs once any middleware ends
        // the turn.
        EXPECT_EQ(appended(last().conversation),
                  (std::vector<std::string>{"tool c1 " + other, "tool c2 " + other, "tool c3 error: blocked: stop now",
                                            "tool c4 " + other}))
            << c.name;
        EXPECT_TRUE(outcome.policy_stop) << c.name;
        // Only PolicyStop carries a notice; BlockAndTerminate leaves it empty.
        EXPECT_EQ(outcome.policy_notice, c.notice) << c.name;
        EXPECT_FALSE(outcome.confirmed_stored) << c.name;
    }
    // Zero over both cases: even "c1" and "c2", which middleware let through, never ran.
    EXPECT_EQ(tool->executions(), 0u);
}

TEST_F(ToolBatchTest, AToolsPolicyStopBlocksTheCallsThatHaveNotStarted) {
    ScriptedToolOptions stopper;
    stopper.name = "stopper";
    // The tool itself answers successfully and asks for a policy stop with this notice.
    stopper.policy_stop = ToolPolicyStop{"budget spent"};
    stopper.output = "did it";
    add_tool(stopper);
    auto after = add_tool({});

    auto outcome = run({call("c1", "stopper"), call("c2", "scripted")});
    // The stopping call keeps its own answer; the call not yet started is blocked with the shared
    // policy text.
    EXPECT_EQ(
        appended(last().conversation),
        (std::vector<std::string>{"tool c1: did it",
                                  "tool c2 error: blocked: another call in this batch terminated the turn by policy"}));
    EXPECT_EQ(after->executions(), 0u);
    EXPECT_TRUE(outcome.policy_stop);
    EXPECT_EQ(outcome.policy_notice, std::optional<std::string>("budget spent"));
}

TEST_F(ToolBatchTest, AfterToolSeesEveryResultAndTheFirstNoteReachesTheModel) {
    add_tool({});
    auto first = add_middleware();
    auto second = add_middleware();
    std::vector<std::string> seen;
    // Sees each result in turn, the settled one for the unknown tool with a null tool, and may
    // edit its output.
    first->after = [&seen](ToolResult& result, std::shared_ptr<Tool> const& tool) -> std::optional<std::string> {
        seen.push_back(result.call_id + (tool ? " with tool" : " settled"));
        result.output += " (checked)";
        if (result.call_id == "c1") return "first note";
        return std::nullopt;
    };
    second->after = [](ToolResult& result, std::shared_ptr<Tool> const&) -> std::optional<std::string> {
        if (result.call_id == "c1") return "second note";
        return std::nullopt;
    };
    auto outcome = run({call("c1", "scripted"), call("c2", "missing")});
    EXPECT_EQ(seen, (std::vector<std::string>{"c1 with tool", "c2 settled"}));
    // Edits by after_tool reach the stored messages; only the first middleware's note is appended,
    // as a synthetic message right after its call's answer.
    EXPECT_EQ(appended(last().conversation),
              (std::vector<std::string>{"tool c1: ok (checked)", "note: first note",
                                        "tool c2 error: unknown or unmounted tool: missing (checked)"}));
    EXPECT_FALSE(outcome.loop_guard_eligible);
    // A note spoils the batch, so nothing is stored as confirmed.
    EXPECT_FALSE(outcome.confirmed_stored);
}

TEST_F(ToolBatchTest, ImagesGoToTheTurnLoopNotIntoTheToolMessage) {
    ScriptedToolOptions options;
    options.name = "shot";
    options.images = {ImageContent{"image/png", "AAAA"}};
    add_tool(options);
    auto outcome = run({call("c1", "shot")});
    // The images travel in the outcome while the tool message itself carries none.
    EXPECT_EQ(outcome.images, options.images);
    EXPECT_TRUE(last().conversation.back().images.empty());
    EXPECT_FALSE(outcome.loop_guard_eligible);
    EXPECT_FALSE(outcome.confirmed_stored);
}

TEST_F(ToolBatchTest, AThrowingToolIsStillAnswered) {
    ScriptedToolOptions options;
    options.name = "boom";
    options.respond = [](std::string_view) -> ToolResult { throw std::runtime_error("disk on fire"); };
    add_tool(options);
    run({call("c1", "boom")});
    // An exception from the tool becomes an error answer of the form "<tool name> failed: <what>".
    EXPECT_EQ(appended(last().conversation), (std::vector<std::string>{"tool c1 error: boom failed: disk on fire"}));
}

TEST_F(ToolBatchTest, CallsRunInTheSharedWorkingDirectory) {
    auto tool = add_tool({});
    // Set after the engine is built; the batch reads it when it runs.
    engine().shared_working_dir = std::make_shared<SharedWorkingDir>(std::filesystem::path("/tmp/project"));
    auto outcome = run({call("c1", "scripted")});
    ASSERT_EQ(tool->calls().size(), 1u);
    EXPECT_EQ(tool->calls()[0].working_dir, std::filesystem::path("/tmp/project"));
    // The signature records the same directory the call ran in.
    EXPECT_EQ(outcome.signature[0].working_directory, "/tmp/project");
}

// --- Concurrency --------------------------------------------------------------------------------

TEST_F(ToolBatchTest, TheParallelLimitBoundsHowManyCallsRunAtOnce) {
    add_slow_tool("read", true);
    // With four task threads available, only this limit keeps at most two calls running.
    engine().max_parallel_tools = 2;
    std::vector<ToolCall> calls;
    for (int i = 1; i <= 5; ++i)
        calls.push_back(call("c" + std::to_string(i), "read", "{\"n\":" + std::to_string(i) + "}"));
    auto& batch = start(input_for(calls));
    // Five calls under a limit of two run as rounds of 2, 2 and 1 pending timers.
    for (std::size_t running : {2u, 2u, 1u}) {
        ASSERT_TRUE(clock->wait_for_timers(running, 5s));
        // No further call may start while these hold the permits.
        EXPECT_FALSE(clock->wait_for_timers(running + 1, 100ms));
        clock->advance(kSlow);
    }
    auto outcome = finish(batch);
    EXPECT_EQ(log->max_in_flight(), 2u);
    EXPECT_EQ(log->started(), (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    EXPECT_EQ(appended(batch.conversation).size(), 5u);
    EXPECT_TRUE(outcome.loop_guard_eligible);
}

TEST_F(ToolBatchTest, ACallThatIsNotParallelSafeRunsAlone) {
    add_slow_tool("read_file", true);
    ScriptedToolOptions bash;
    bash.name = "bash";
    bash.delay = kSlow;
    bash.log = log;
    // Bash counts as parallel-safe only when its arguments contain "ls", so "rm x" runs alone.
    bash.parallel_safe_for = [](std::string_view arguments) { return arguments.find("ls") != std::string_view::npos; };
    add_tool(bash);

    auto& batch = start(input_for({call("r1", "read_file", "{\"path\":\"a\"}"), call("b", "bash", "{\"cmd\":\"rm x\"}"),
                                   call("r2", "read_file", "{\"path\":\"a\",\"limit\":4}")}));
    // Three steps with a single timer each: the reads on either side of the unsafe call never
    // overlap it, and the second read waits until bash is done.
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(clock->wait_for_timers(1, 5s));
        EXPECT_FALSE(clock->wait_for_timers(2, 100ms)) << "step " << step;
        clock->advance(kSlow);
    }
    auto outcome = finish(batch);
    EXPECT_EQ(log->events(),
              (std::vector<std::string>{"start r1", "end r1", "start b", "end b", "start r2", "end r2"}));
    EXPECT_FALSE(outcome.loop_guard_eligible);

    // Parallel-safe calls (bash included, for a safe command) do run side by side.
    auto& together =
        start(input_for({call("p1", "read_file", "{\"path\":\"b\"}"), call("p2", "bash", "{\"cmd\":\"ls\"}")}));
    ASSERT_TRUE(clock->wait_for_timers(2, 5s));
    clock->advance(kSlow);
    auto second = finish(together);
    EXPECT_EQ(log->max_in_flight(), 2u);
    EXPECT_TRUE(second.loop_guard_eligible);
}

TEST_F(ToolBatchTest, CancellingMidToolAbandonsTheRunningCallAndStartsNoOther) {
    auto slow = add_slow_tool("bash", false);
    add_slow_tool("edit", false);
    // Same scenario with and without answering open calls on cancellation.
    for (bool const answer_open_calls : {true, false}) {
        // A fresh token per iteration, set before input_for copies it, since the previous one is
        // already cancelled.
        token = korvane::async::CancellationToken();
        engine().cancel_answers_open_calls = answer_open_calls;
        auto& batch = start(input_for({call("c1", "bash"), call("c2", "edit")}));
        ASSERT_TRUE(clock->wait_for_timers(1, 5s));
        token.cancel();
        // The clock stays where it is: the running call is abandoned, not finished.
        auto joined = batch.handle->wait();
        ASSERT_TRUE(joined.has_value());
        auto outcome = std::move(*joined);
        EXPECT_TRUE(outcome.cancelled);
        EXPECT_FALSE(outcome.confirmed_stored);
        EXPECT_EQ(appended(batch.conversation),
                  (std::vector<std::string>{"tool c1 error: (cancelled — side effects unknown)"}));
        auto lines = events(batch);
        // No success over two calls.
        EXPECT_EQ(lines.back(), "done batch_7_3 0/2");

        // The turn loop then takes the cancellation path (turn start: the user's prompt).
        auto channel = korvane::async::unbounded_channel<EngineEvent>();
        // Index 0 marks the prompt as the turn start.
        auto ended =
            runtime.block_on(engine::mark_calls_cancelled(engine(), channel.first, batch.conversation, 0, false));
        ASSERT_TRUE(ended.has_value());
        if (answer_open_calls) {
            // Everything stays; the call that never started is answered now.
            ASSERT_EQ(batch.conversation.size(), 5u);
            EXPECT_EQ(appended(batch.conversation)[1], "tool c2 error: (cancelled)");
        } else {
            // The whole turn goes, its prompt included; only the marker is left.
            ASSERT_EQ(batch.conversation.size(), 1u);
        }
        EXPECT_TRUE(message::is_user_interruption_marker(batch.conversation.back()));
        std::vector<std::string> ending;
        while (auto event = channel.second.try_recv()) ending.push_back(describe(*event));
        EXPECT_EQ(ending, (std::vector<std::string>{"cancelled", "complete Cancelled"}));
    }
    // Bash started once per iteration; edit never started.
    EXPECT_EQ(slow->executions(), 2u);
    // Each mark_calls_cancelled ended its turn with Cancelled through the hook.
    EXPECT_EQ(hook->ends, (std::vector<StopReason>{StopReason::Cancelled, StopReason::Cancelled}));
}

TEST_F(ToolBatchTest, AToolWatchingTheTokenEndsWithTheTurn) {
    ScriptedToolOptions options;
    options.name = "watch";
    // A delay the test never advances to, so only cancellation ends the call.
    options.delay = std::chrono::hours(1);
    options.watches_cancel = true;
    options.log = log;
    add_tool(options);
    auto& batch = start(input_for({call("c1", "watch")}));
    ASSERT_TRUE(clock->wait_for_timers(1, 5s));
    token.cancel();
    auto joined = batch.handle->wait();
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->cancelled);
    // Whether the tool's own answer or the batch's abandonment came first, the call is answered
    // as a failure and nothing of it keeps running.
    ASSERT_EQ(batch.conversation.size(), 3u);
    EXPECT_TRUE(batch.conversation.back().is_error);
    EXPECT_EQ(log->in_flight(), 0u);
    // Neither the tool nor its timer outlives the cancellation.
    EXPECT_EQ(clock->pending_timers(), 0u);
}

TEST_F(ToolBatchTest, ACancelledTurnRunsNothing) {
    auto tool = add_tool({});
    // Cancelled before the batch starts.
    token.cancel();
    auto outcome = run({call("c1", "scripted", "{\"n\":1}"), call("c2", "scripted", "{\"n\":2}")});
    EXPECT_TRUE(outcome.cancelled);
    EXPECT_EQ(tool->executions(), 0u);
    EXPECT_TRUE(appended(last().conversation).empty());
    // The batch still reports its start and a done line of no success over two, but answers
    // nothing.
    EXPECT_EQ(events(last()), (std::vector<std::string>{"batch batch_7_3: c1 c2", "done batch_7_3 0/2"}));
}

TEST(MarkCallsCancelledTest, AStopCutsBackWithoutTheMarker) {
    // Runs without the fixture: an engine with no tools suffices.
    Runtime runtime{RuntimeOptions{.task_threads = 2}};
    Engine engine =
        engine::build_engine(engine::builder_set_tools(engine::builder_set_provider(engine::engine_builder_new(),
                                                                                    std::make_shared<StubProvider>()),
                                                       tool::registry_subset(*new_tool_map(), {})))
            .value();
    engine.cancel_answers_open_calls = true;
    // Nothing of the turn but its prompt: cut back even though open calls would be answered.
    std::vector<Message> conversation{message::user_message("earlier"), message::user_message("now")};
    auto channel = korvane::async::unbounded_channel<EngineEvent>();
    // The test name reads the final true as a stop; the turn is removed and no marker is added.
    ASSERT_TRUE(
        runtime.block_on(engine::mark_calls_cancelled(engine, channel.first, conversation, 1, true)).has_value());
    EXPECT_EQ(conversation, (std::vector<Message>{message::user_message("earlier")}));
}

// --- Confirmed results --------------------------------------------------------------------------

TEST_F(ToolBatchTest, ConfirmedResultsAreStoredAndReusedOnlyForTheSameCall) {
    ScriptedToolOptions write;
    write.name = "write";
    write.output = "wrote 3 bytes";
    auto writer = add_tool(write);
    ScriptedToolOptions read;
    read.name = "read";
    read.parallel_safe = true;
    auto reader = add_tool(read);
    engine().shared_working_dir = std::make_shared<SharedWorkingDir>(std::filesystem::path("/work/a"));

    // A clean batch stores one entry per call, with the tool object, the arguments as given and
    // the directory.
    auto first = run({call("c1", "write", R"({"path":"x","text":"abc"})"), call("c2", "read", R"({"path":"x"})")});
    ASSERT_TRUE(first.confirmed_stored);
    ASSERT_EQ(confirmed.size(), 2u);
    EXPECT_EQ(confirmed[0]->tool, writer);
    EXPECT_EQ(confirmed[0]->arguments, R"({"path":"x","text":"abc"})");
    EXPECT_EQ(confirmed[0]->working_dir, std::filesystem::path("/work/a"));

    // Reuse: same tool object, same canonical arguments, same directory, not parallel-safe.
    auto input =
        input_for({call("r1", "write", R"({"text":"abc","path":"x"})"), call("r2", "read", R"({"path":"x"})")});
    input.reuse_confirmed = true;
    auto reused = run(std::move(input));
    EXPECT_EQ(writer->executions(), 1u);
    EXPECT_EQ(reader->executions(), 2u); // parallel-safe calls are never reused
    // The reused write is answered with the recovery prefix and the earlier output; no start event
    // is sent for it.
    EXPECT_EQ(
        appended(last().conversation),
        (std::vector<std::string>{
            "tool r1: [Recovery: confirmed result reused; tool not executed again]\nwrote 3 bytes", "tool r2: ok"}));
    auto lines = events(last());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto const& l) { return l.starts_with("started r1"); }), 0);
    // Reuse confirms nothing new, and the batch is not loop-guard eligible.
    EXPECT_FALSE(reused.confirmed_stored); // a reused result confirms nothing new
    EXPECT_FALSE(reused.loop_guard_eligible);

    struct Case {
        char const* name;
        std::string arguments;
        std::filesystem::path working_dir;
        bool offered;
    };
    // Each miss changes one thing: the arguments, the directory, or whether reuse is offered.
    Case const misses[] = {
        {"other arguments", R"({"path":"y","text":"abc"})", "/work/a", true},
        {"other directory", R"({"path":"x","text":"abc"})", "/work/b", true},
        {"reuse not offered", R"({"path":"x","text":"abc"})", "/work/a", false},
    };
    for (auto const& c : misses) {
        // The shared directory object is changed in place, so the next batch runs in it.
        engine().shared_working_dir->set(c.working_dir);
        std::size_t const before = writer->executions();
        auto miss = input_for({call("m", "write", c.arguments)});
        miss.reuse_confirmed = c.offered;
        run(std::move(miss));
        EXPECT_EQ(writer->executions(), before + 1) << c.name;
    }
}

TEST_F(ToolBatchTest, AnotherToolObjectOfTheSameNameIsNotReused) {
    ScriptedToolOptions write;
    write.name = "write";
    auto original = add_tool(write);
    run({call("c1", "write")});
    ASSERT_EQ(confirmed.size(), 1u);

    // A distinct object built from the same options, under the same name.
    auto replacement = std::make_shared<ScriptedTool>(write);
    ToolSnapshot snapshot;
    // A hand-built snapshot makes "write" resolve to the replacement for this batch only.
    snapshot.tools.emplace("write", replacement);
    auto input = input_for({call("c2", "write")});
    input.snapshot = std::make_shared<ToolSnapshot const>(std::move(snapshot));
    input.reuse_confirmed = true;
    run(std::move(input));
    // The stored entry names the original object, so the replacement runs instead of being reused.
    EXPECT_EQ(replacement->executions(), 1u);
    EXPECT_EQ(original->executions(), 1u);
}

TEST_F(ToolBatchTest, OnlyCleanSuccessfulBatchesAreStored) {
    ScriptedToolOptions ok;
    ok.name = "ok";
    add_tool(ok);
    ScriptedToolOptions failing;
    failing.name = "failing";
    failing.is_error = true;
    add_tool(failing);
    ScriptedToolOptions stopping;
    stopping.name = "stopping";
    stopping.policy_stop = ToolPolicyStop{"enough"};
    add_tool(stopping);
    auto noting = add_middleware();
    noting->after = [](ToolResult& result, std::shared_ptr<Tool> const&) -> std::optional<std::string> {
        if (result.call_id == "noted") return "look again";
        return std::nullopt;
    };

    struct Case {
        char const* name;
        std::vector<ToolCall> calls;
        bool stored;
    };
    // Only the first case, two clean successes with no note or stop, expects storage.
    std::vector<Case> const cases = {
        {"successes", {call("a", "ok", "{\"n\":1}"), call("b", "ok", "{\"n\":2}")}, true},
        {"an error spoils the batch", {call("a", "ok", "{\"n\":3}"), call("b", "failing")}, false},
        {"a settled call spoils the batch", {call("a", "ok", "{\"n\":4}"), call("b", "unknown")}, false},
        {"a note spoils the batch", {call("noted", "ok", "{\"n\":5}")}, false},
        {"a policy stop spoils the batch", {call("a", "stopping")}, false},
    };
    for (auto const& c : cases) {
        // Cleared per case so each case's storage is judged alone.
        confirmed.clear();
        auto outcome = run(c.calls);
        EXPECT_EQ(outcome.confirmed_stored, c.stored) << c.name;
        EXPECT_EQ(confirmed.empty(), !c.stored) << c.name;
    }

    // A full store is not extended.
    confirmed.clear();
    // Fills the store to kMaxConfirmedResults with placeholder entries that match no call.
    for (std::size_t i = 0; i < engine::kMaxConfirmedResults; ++i)
        confirmed.push_back(std::make_shared<ConfirmedResult const>(ConfirmedResult{nullptr, "{}", "/", {}}));
    // A clean batch is not stored when the store is already full.
    EXPECT_FALSE(run({call("a", "ok", "{\"n\":6}")}).confirmed_stored);
    EXPECT_EQ(confirmed.size(), engine::kMaxConfirmedResults);

    // Nor one whose bytes would pass the bound.
    confirmed.clear();
    // One entry whose output is two bytes short of kMaxConfirmedResultBytes leaves less room than
    // a new result needs.
    confirmed.push_back(std::make_shared<ConfirmedResult const>(ConfirmedResult{
        nullptr, "{}", "/", ToolResult{"x", std::string(engine::kMaxConfirmedResultBytes - 2, 'o'), {}, false}}));
    // The store keeps its single entry.
    EXPECT_FALSE(run({call("a", "ok", "{\"n\":7}")}).confirmed_stored);
    EXPECT_EQ(confirmed.size(), 1u);
}

} // namespace
} // namespace nimbrell
