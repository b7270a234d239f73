/*
 * Checks that build_review_engine turns a ReviewConfig into a reviewer engine whose tools, system
 * prompt, timeouts, round-budget reminders, path confinement, cancellation and tool-loop
 * thresholds follow that configuration. The ReviewTurn fixture commits a two-file repository,
 * makes a home directory and owns a runtime. config() ties these into a fresh ReviewConfig, and
 * sinks() records progress lines under a mutex. Turns are replayed by a ScriptedProvider, which
 * returns fixed rounds and records every request, and run by an EventCollector over the started
 * turn. Each test then inspects the recorded requests, the FindingStore, the progress lines or the
 * final event.
 */
#include "engine/review/assemble.hpp"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "engine/kernel/agent/turn_task.hpp"
#include "engine/review/review_test_support.hpp"
#include "testing/event_collector.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::review {
namespace {

namespace testing = korvane::testing;

// Builds report_finding arguments in which only the title and line vary; the title is spliced in
// unescaped, so it must not contain quotes or backslashes. file_path is always src/a.rs, which
// lies inside the scope the first test sets.
std::string finding(std::string_view title, int line) {
    return R"json({"title":")json" + std::string(title) +
           R"json(","body":"b","priority":"P2","confidence":0.8,"file_path":"src/a.rs","line_start":)json" +
           std::to_string(line) + "}";
}

class ReviewTurn : public ::testing::Test {
protected:
    // Both files are .rs, so the code-graph gate counts 2 indexed files, as
    // ToolSetFollowsTheConfiguration expects. src/b.rs exists but falls outside a scope that lists
    // only src/a.rs.
    void SetUp() override {
        repo_.write("src/a.rs", "fn a() {}\n");
        repo_.write("src/b.rs", "fn b() {}\n");
        repo_.commit_all("base");
    }

    // Each call builds a new config from the fixture's runtime, home directory and repository
    // root, so tests can change fields freely. The same home path fills both home fields.
    ReviewConfig config() {
        ReviewToolContext context;
        context.runtime = &runtime_;
        context.dirs.home = home_.path();
        context.builtin.user_folders.home = home_.path();
        return ReviewConfig("qwen3-coder", repo_.root(), context);
    }

    // Returns a copy taken under the lock, because the sink may append from runtime threads while
    // the test reads.
    std::vector<std::string> progress() {
        std::lock_guard guard(lock_);
        return progress_;
    }

    // Only the first sink is set; the second stays null. The lambda captures `this`, so the sink
    // must not outlive the fixture.
    ProgressSinks sinks() {
        auto sink = std::make_shared<std::function<void(std::string)>>([this](std::string text) {
            std::lock_guard guard(lock_);
            progress_.push_back(std::move(text));
        });
        return {sink, nullptr};
    }

    korvane::async::Runtime runtime_;
    review_testing::FixtureRepo repo_;
    testing::TempDir home_;
    std::mutex lock_;
    std::vector<std::string> progress_;
};

TEST_F(ReviewTurn, FindingsLandInTheStoreWithBudgetRemindersAtTheirRounds) {
    ReviewConfig cfg = config();
    // Four scripted rounds meet a budget of 4, so rounds 3 and 4 both carry reminders.
    cfg.round_budget = 4;
    // With only src/a.rs reviewable, the read of src/b.rs in round 2 is refused instead of run.
    cfg.reviewable_files = {"src/a.rs"};
    cfg.progress_sinks = sinks();
    // The padding is trimmed: the prompt must end in "Focus on src." with no spaces around it.
    cfg.extra_instructions = "  Focus on src.  ";
    cfg.web_search_disabled = true;

    // Round 2 also requests bash, which is never offered. The test shows that its result names the
    // tool and that no `pwned` file appears.
    auto provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedRound>{
        testing::tool_round({{"c1", "read_file", R"json({"file_path":"src/a.rs"})json"},
                             {"c2", "report_finding", finding("fix: one", 1)}}),
        testing::tool_round({{"c3", "read_file", R"json({"file_path":"src/b.rs"})json"},
                             {"c4", "bash", R"json({"command":"touch pwned"})json"}}),
        testing::tool_round({{"c5", "report_finding", finding("fix: two", 1)}}),
        testing::answer_round("2 findings (P2: 2). Low risk."),
    });
    auto built = assemble::build_review_engine(cfg, provider);
    ASSERT_TRUE(built) << built.error();
    // The store is taken before built->engine is moved into start_turn, since the engine is gone
    // after that move.
    std::shared_ptr<FindingStore> const findings = built->findings;
    {
        // The inner block ends the collector's life before the store and the provider's requests
        // are read.
        testing::EventCollector host(runtime_, engine::start_turn(runtime_, std::move(built->engine)));
        std::vector<EngineEvent> const events = host.run_turn("review the diff");
        ASSERT_FALSE(events.empty());
        auto const* complete = events.back().get_if<EngineEvent::TurnComplete>();
        ASSERT_NE(complete, nullptr);
        EXPECT_EQ(complete->stop_reason, StopReason::Stopped);
    }

    std::vector<report_finding::ReviewFinding> const found = findings->copy();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].title, "fix: one");
    EXPECT_EQ(found[1].title, "fix: two");
    EXPECT_FALSE(std::filesystem::exists(repo_.root() / "pwned"));

    std::vector<testing::ScriptedRequest> const requests = provider->requests();
    // One request per scripted round: three tool rounds plus the final answer.
    ASSERT_EQ(requests.size(), 4u);
    // Only the read-only, structural-search and code-intelligence tools and report_finding are
    // offered.
    std::vector<std::string> offered;
    // The expected names are in alphabetical order, unlike the order reviewer_tool_names returns
    // at the end of the next test. web_search is absent because it was disabled.
    for (ToolDefinition const& tool : requests[0].tools) offered.push_back(tool.name);
    EXPECT_EQ(offered,
              (std::vector<std::string>{"ast_grep", "blast_radius", "file_dependencies", "find_references", "glob",
                                        "grep", "list_directory", "list_symbols", "read_file", "read_symbol",
                                        "report_finding", "trace_callees", "trace_callers", "trace_chain"}));
    EXPECT_TRUE(requests[0].messages.front().text.starts_with("You are Nimbrell Reviewer"));
    // The extra instructions follow the fixed prompt after one blank line.
    EXPECT_TRUE(requests[0].messages.front().text.ends_with("hunting for one.\n\nFocus on src."));

    // Round budget 4: nothing in rounds 1 and 2, the soft reminder in 3, the final one in 4.
    auto last_text = [&](std::size_t request) { return requests[request].messages.back().text; };
    EXPECT_EQ(last_text(0), "review the diff");
    // Round 2 of 4 gets no reminder; its last message is ordinary tool traffic.
    EXPECT_FALSE(last_text(1).starts_with("[review budget]"));
    EXPECT_TRUE(last_text(2).starts_with("[review budget] You have used round 3 of 4.")) << last_text(2);
    // The reminder is injected as a synthetic message, not as user text.
    EXPECT_TRUE(requests[2].messages.back().synthetic);
    EXPECT_TRUE(last_text(3).starts_with("[review budget] FINAL round (4 of 4).")) << last_text(3);

    // The out-of-scope read was refused by the confinement; bash is not offered at all.
    std::vector<std::string> tool_results;
    // requests[2] holds the results of rounds 1 and 2 in call order: c1 is the read of a.rs, c2
    // the finding, c3 the refused read of b.rs and c4 the unoffered bash call. That order is why
    // indexes 0, 2 and 3 are checked.
    for (Message const& message : requests[2].messages)
        if (message.role == Role::Tool) tool_results.push_back(message.text);
    ASSERT_GE(tool_results.size(), 4u);
    EXPECT_NE(tool_results[0].find("fn a() {}"), std::string::npos) << tool_results[0];
    EXPECT_NE(tool_results[2].find("path 'src/b.rs' is outside the review scope"), std::string::npos)
        << tool_results[2];
    EXPECT_NE(tool_results[3].find("bash"), std::string::npos) << tool_results[3];

    // The expected list shows one "thinking" line for each of the four requests. Each tool round
    // adds one line naming its first call, with the finding count as it stands after that round,
    // so round 1 already says "1 finding". Every line starts with the 0x1E separator character.
    EXPECT_EQ(progress(), (std::vector<std::string>{
                              "\x1ereview · thinking",
                              "\x1ereview · 1 finding · read_file · src/a.rs",
                              "\x1ereview · 1 finding · thinking",
                              "\x1ereview · 1 finding · read_file · src/b.rs",
                              "\x1ereview · 1 finding · thinking",
                              "\x1ereview · 2 findings · reporting finding",
                              "\x1ereview · 2 findings · thinking",
                          }));
}

TEST_F(ReviewTurn, ToolSetFollowsTheConfiguration) {
    struct Case {
        bool web_search_disabled;
        std::optional<std::size_t> max_indexed_files;
        std::vector<std::string> expected;
    };
    // Case 1 adds web_search to the full set. Case 2 sets a limit of 0 against the 2 indexed
    // files, so the gate closes and all code-graph tools are dropped.
    Case const cases[] = {
        {false,
         std::nullopt,
         {"ast_grep", "blast_radius", "file_dependencies", "find_references", "glob", "grep", "list_directory",
          "list_symbols", "read_file", "read_symbol", "report_finding", "trace_callees", "trace_callers", "trace_chain",
          "web_search"}},
        // Past the indexed-file limit the code-graph tools are left out.
        {true, 0, {"ast_grep", "glob", "grep", "list_directory", "read_file", "report_finding"}},
    };
    for (Case const& c : cases) {
        ReviewConfig cfg = config();
        cfg.web_search_disabled = c.web_search_disabled;
        cfg.max_indexed_files = c.max_indexed_files;
        // A configured system prompt replaces the built-in one as it stands.
        cfg.system_prompt = "custom";
        ::testing::internal::CaptureStderr();
        auto built = assemble::build_review_engine(
            cfg, std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedRound>{}));
        // The gate reports closing on standard error, so stderr is captured around the build and
        // compared below.
        std::string const err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(built);
        std::vector<std::string> names;
        for (ToolDefinition const& tool : tool::registry_snapshot(*built->engine.tools)->definitions)
            names.push_back(tool.name);
        EXPECT_EQ(names, c.expected);
        EXPECT_EQ(built->engine.system_prompt, "custom");
        // These timeouts are expected in both cases, whatever the other fields are.
        EXPECT_EQ(built->engine.stream_idle_timeout, std::chrono::seconds(120));
        EXPECT_EQ(built->engine.first_output_timeout, std::chrono::seconds(300));
        EXPECT_EQ(err, c.max_indexed_files ? "[codeintel] 2 indexed source file(s) > 0 — code-graph tools disabled "
                                             "(grep only)\n"
                                           : "");
    }
    // With all three flags true, the list adds use_skill and list_skills to the fifteen names
    // above, in this fixed, unsorted order.
    EXPECT_EQ(reviewer_tool_names(true, true, true),
              (std::vector<std::string>{"read_file", "grep", "glob", "list_directory", "ast_grep", "report_finding",
                                        "web_search", "list_symbols", "read_symbol", "find_references", "trace_callers",
                                        "trace_callees", "trace_chain", "blast_radius", "file_dependencies",
                                        "use_skill", "list_skills"}));
}

TEST_F(ReviewTurn, OverallTimeLimitOnlyWithoutACallersToken) {
    // A manual clock moves only when advanced, so the 20-minute deadline can be reached without
    // waiting.
    auto clock = std::make_shared<korvane::async::ManualClock>();
    korvane::async::RuntimeOptions options;
    options.clock = clock;
    korvane::async::Runtime timed_runtime(options);
    ReviewConfig cfg = config();
    // The deadline timer must run on the runtime that uses the manual clock, so the tool context
    // points there.
    cfg.tool_context.runtime = &timed_runtime;
    cfg.overall_time_limit = std::chrono::minutes(20);
    auto provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedRound>{});
    auto timed = assemble::build_review_engine(cfg, provider);
    ASSERT_TRUE(timed && timed->deadline && timed->engine.cancel_token);
    // Waits until one timer is registered, so the advances below act on the deadline timer.
    ASSERT_TRUE(clock->wait_for_timers(1, testing::kEventWaitLimit));
    // One millisecond short of the limit, the token is still live; the final millisecond cancels
    // it.
    clock->advance(std::chrono::minutes(20) - std::chrono::milliseconds(1));
    EXPECT_FALSE(timed->engine.cancel_token->is_cancelled());
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(timed->deadline->wait());
    EXPECT_TRUE(timed->engine.cancel_token->is_cancelled());

    // When the caller passes its own token, no deadline is built, and cancelling that token
    // reaches the engine's token.
    korvane::async::CancellationToken mine;
    auto with_token = assemble::build_review_engine(cfg, provider, mine);
    ASSERT_TRUE(with_token);
    EXPECT_FALSE(with_token->deadline);
    mine.cancel();
    EXPECT_TRUE(with_token->engine.cancel_token->is_cancelled());

    // With neither a time limit nor a caller token, the engine gets no cancel token at all.
    cfg.overall_time_limit.reset();
    auto neither = assemble::build_review_engine(cfg, provider);
    ASSERT_TRUE(neither);
    EXPECT_FALSE(neither->engine.cancel_token);
}

// Runs in a child process whose environment sets the thresholds (the test process's own
// environment is never changed once threads run).
TEST_F(ReviewTurn, ToolLoopThresholdsComeFromTheEnvironment) {
    // The parent re-runs this binary filtered to this one test, with the threshold variables set.
    // " 3 " checks that surrounding spaces are tolerated.
    if (std::getenv("KORVANE_REVIEW_ENV_CHILD") == nullptr) {
        korvane::process::SpawnOptions options;
        options.argv = {"/proc/self/exe", "--gtest_filter=ReviewTurn.ToolLoopThresholdsComeFromTheEnvironment",
                        "--gtest_brief=1"};
        options.env = {{"KORVANE_REVIEW_ENV_CHILD", "1"},
                       {"NIMBRELL_TOOL_LOOP_STOP_THRESHOLD", " 3 "},
                       {"NIMBRELL_TOOL_LOOP_WARNING_THRESHOLD", "2"}};
        auto const child = korvane::process::run_sync(options, {});
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->status.success()) << child->out << child->err;
        // The brief output's "1 test" proves the filter matched and the child actually ran the
        // test.
        EXPECT_NE(child->out.find("1 test"), std::string::npos) << child->out;
        return;
    }
    // The thresholds are read from the environment when the config is built, so this only holds in
    // the child.
    ReviewConfig const cfg = config();
    ToolLoopThresholds expected;
    expected.warn_at = 2;
    expected.stop_at = 3;
    ASSERT_EQ(cfg.tool_loop_thresholds, expected);

    std::string const same = R"json({"file_path":"src/a.rs"})json";
    std::vector<testing::ScriptedRound> rounds;
    // Three identical read_file calls reach warn_at at the second and stop_at at the third. The
    // turn then ends with ToolLoopDetected after exactly three requests.
    for (int i = 0; i < 3; ++i) rounds.push_back(testing::tool_round({{"r" + std::to_string(i), "read_file", same}}));
    auto provider = std::make_shared<testing::ScriptedProvider>(std::move(rounds));
    auto built = assemble::build_review_engine(cfg, provider);
    ASSERT_TRUE(built);
    testing::EventCollector host(runtime_, engine::start_turn(runtime_, std::move(built->engine)));
    std::vector<EngineEvent> const events = host.run_turn("review");
    auto const* complete = events.back().get_if<EngineEvent::TurnComplete>();
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->stop_reason, StopReason::ToolLoopDetected);
    EXPECT_EQ(provider->request_count(), 3u);
}

} // namespace
} // namespace nimbrell::review
