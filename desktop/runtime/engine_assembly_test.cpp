// The session engine assembly: the component order for the input combinations that change it, as
// golden text; the limits handed to the builder; the restored conversation; and turns of assembled
// engines showing the members at work: plan mode, hook commands (a project's only once that project
// is trusted), the loop guard, the session context injections and the skills.
#include "desktop/runtime/engine_assembly.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <span>

#include "base/async/runtime.hpp"
#include "desktop/guards/active_model.hpp"
#include "desktop/guards/host_hooks.hpp"
#include "desktop/guards/plan_mode.hpp"
#include "desktop/guards/plan_policy.hpp"
#include "desktop/store/fake_display_host.hpp"
#include "desktop/store/store.hpp"
#include "engine/capabilities/cc_hooks/system_reminder.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/kernel/agent/tool_batch.hpp"
#include "testing/event_collector.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"
#include "testing/temp_home.hpp"

namespace korvane::mcp_lifecycle {
namespace {

// The tool lines the full registry produces, in registry order. Every golden case puts them after
// the provider line.
constexpr std::string_view kTools = R"(tool read_file
tool write_file
tool edit_file
tool list_directory
tool open_file
tool bash
tool grep
tool glob
tool search_replace
tool ast_grep
tool todowrite
tool memory
tool request_user_input
tool list_symbols
tool read_symbol
tool find_references
tool trace_callers
tool trace_callees
tool trace_chain
tool blast_radius
tool file_dependencies
tool diagnostics
tool use_skill
tool list_skills
tool present_files
)";

// The golden middleware order. The flags insert their lines at fixed places: the three
// hook-command lines go after app_credential_guard, and open_guard and dev_guard go before
// open_file. Only the names the assembly's table builds lack "(pending)".
std::string middleware_lines(bool hook_commands, bool open_guard, bool dev_guard) {
    std::string text = R"(middleware truncated_args_guard (pending)
middleware repair
middleware user_input_args (pending)
middleware spill (pending)
middleware output_truncator (pending)
middleware telemetry (pending)
middleware loop_guard
middleware narration_loop (pending)
middleware plan_mode
middleware app_credential_guard (pending)
)";
    if (hook_commands)
        text += "middleware hook_audit_before (pending)\nmiddleware cc_hooks\nmiddleware hook_audit_after (pending)\n";
    if (open_guard) text += "middleware open_guard (pending)\n";
    if (dev_guard) text += "middleware dev_guard (pending)\n";
    text += R"(middleware open_file
middleware sensitive_path
middleware ai_write_metadata (pending)
middleware confirm_gate
middleware write_approval
middleware delete_guard
middleware approval
)";
    return text;
}

// The golden hook order. The to-do hooks and hook_audit are always pending. The cc_hooks hook
// comes only with hook commands, and context_stats comes only with an emitter, as the last line.
std::string hook_lines(bool todo, bool hook_commands, bool stats) {
    std::string text = R"(hook loop_guard
hook narration_loop (pending)
hook plan_mode
hook current_date
hook memory_section
hook session_context
hook project_folders
hook skill_catalog
hook project_layout
hook active_model
)";
    if (todo) text += "hook todo_nudges (pending)\nhook todo_eager (pending)\n";
    if (hook_commands) text += "hook cc_hooks\nhook hook_audit (pending)\n";
    text += "hook persist\nhook telemetry (pending)\n";
    if (stats) text += "hook context_stats\n";
    return text;
}

// Each test gets a fresh temporary home, project folder, store and runtime. Rounds added to
// `provider_` are served to engines built with the default provider.
class Assembly : public ::testing::Test {
protected:
    // Fills in what a real host would pass. The working folder and session id "s1" are
    // overwritten, whatever the caller set. The summary provider is null, so the compactor uses
    // the session's provider.
    AssembledEngine assemble(EngineSettings settings, bool with_emitter,
                             std::optional<std::vector<nimbrell::Message>> conversation = std::nullopt,
                             std::shared_ptr<nimbrell::Provider> provider = nullptr) {
        AssemblyServices services;
        // A non-null runtime, so the hooks that need one (memory_section, project_layout) and the
        // cc_hooks object can be built.
        services.persist = {&runtime_, store_, std::make_shared<store_test::FakeDisplayHost>(), nullptr};
        services.engine_home = home_.path();
        services.env = [this](std::string_view name) -> std::optional<std::string> {
            if (name == "NIMBRELL_TODO") return todo_;
            return std::nullopt;
        };
        settings.working_dir = project_.path();
        settings.session_id = "s1";
        session_tools::ToolSetSettings tools;
        tools.working_dir = project_.path();
        tools.engine_home = home_.path();
        if (!provider) provider = provider_;
        driver::EmitterPtr emitter;
        // The emitter discards every event. Its presence alone adds the context_stats hook.
        if (with_emitter) emitter = std::make_shared<NullEmitter>();
        return assemble_session_engine(services, session_tools::build_tool_registry(runtime_, tools), settings,
                                       provider, nullptr, std::move(conversation), emitter);
    }

    void write(std::filesystem::path const& file, std::string const& text) {
        std::ofstream out(file);
        out << text;
    }
    void write_skill(std::filesystem::path const& folder, std::string const& text) {
        std::filesystem::create_directories(folder);
        write(folder / "SKILL.md", text);
    }

    // Receives every event and does nothing with it.
    class NullEmitter final : public driver::Emitter {
    public:
        void emit(std::string_view, json::Value) override {}
    };

    // Declared before `store_`, so `home_.path()` already exists when the store is initialised.
    testing::TempHome home_;
    testing::TempDir project_;
    // Where the turns of the tests that run some are saved.
    std::shared_ptr<sessions::Store> store_ = std::make_shared<sessions::Store>(home_.path());
    async::Runtime runtime_;
    // Starts with an empty script. Tests add rounds before running a turn, and each request it
    // receives is recorded for inspection.
    std::shared_ptr<testing::ScriptedProvider> provider_ =
        std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedRound>{});
    // Unset means the variable is absent, which the golden cases treat as to-do on.
    std::optional<std::string> todo_;
};

// The window adds open_guard. The window together with a project also adds dev_guard. A user hooks
// file adds the hook-command members.
TEST_F(Assembly, ComponentOrderForEachInputCombination) {
    struct Case {
        char const* what;
        bool app;
        bool is_project;
        bool emitter;
        std::optional<std::string> todo;
        bool user_hooks;
        std::string expected;
    };
    // Every case uses provider "byok" and model "m1", so the first line is "provider byok m1".
    std::string const head = "provider byok m1\n" + std::string(kTools);
    // The to-do cases show that " OFF " (with spaces and in capitals) turns the to-do hooks off,
    // while "yes" leaves them on like an unset variable.
    std::vector<Case> const cases = {
        {"window, project, emitter", true, true, true, std::nullopt, false,
         head + middleware_lines(false, true, true) + hook_lines(true, false, true)},
        {"window, general session", true, false, true, std::nullopt, false,
         head + middleware_lines(false, true, false) + hook_lines(true, false, true)},
        {"chat-bot path: no window, no emitter", false, true, false, std::nullopt, false,
         head + middleware_lines(false, false, false) + hook_lines(true, false, false)},
        {"to-do off", true, true, true, " OFF ", false,
         head + middleware_lines(false, true, true) + hook_lines(false, false, true)},
        {"to-do on for any other value", true, true, true, "yes", false,
         head + middleware_lines(false, true, true) + hook_lines(true, false, true)},
        {"user hook commands", true, true, true, std::nullopt, true,
         head + middleware_lines(true, true, true) + hook_lines(true, true, true)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        todo_ = c.todo;
        // Removed at the start of each case so that the hooks file from the user-hooks case cannot
        // reach a later case.
        std::filesystem::remove(home_ / "hooks.json");
        // A user's file in the home folder needs no trust, so this is enough to turn hook commands
        // on.
        if (c.user_hooks) write(home_ / "hooks.json", R"({"hooks":{"audit":{"event":"PreToolUse","command":"true"}}})");
        EngineSettings settings;
        settings.app = c.app;
        settings.is_project = c.is_project;
        settings.provider_id = "byok";
        settings.model = "m1";
        auto assembled = assemble(settings, c.emitter);
        EXPECT_EQ(component_text(assembled.components), c.expected);
        // Only the built members reach the engine: the loop guard, plan mode, the five context
        // injections, the session context, the skills catalogue, the hook commands when there are
        // some, persistence, and statistics with an emitter.
        auto const* chain = dynamic_cast<nimbrell::HookChain const*>(assembled.engine.hooks.get());
        ASSERT_NE(chain, nullptr);
        // The ten unmarked hook lines (nine context and guard hooks plus persist) reach the
        // engine. The cc_hooks hook adds one and context_stats adds one, so the user-hooks case
        // with an emitter expects 12.
        EXPECT_EQ(chain->hooks().size(), 10u + (c.user_hooks ? 1u : 0u) + (c.emitter ? 1u : 0u));
        // The persister is set in every combination, since the persist hook is built in all of
        // them.
        EXPECT_NE(assembled.engine.persister, nullptr);
    }
}

// Apart from the reasoning effort, every expected limit is the default from `EngineSettings`, or
// the fixed 120 s recovery timeout.
TEST_F(Assembly, LimitsAndTheRestoredConversation) {
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    settings.system_prompt = "You are Korvane, fresh";
    settings.reasoning_effort = " High ";
    auto assembled = assemble(settings, false);
    nimbrell::Engine const& engine = assembled.engine;
    EXPECT_EQ(engine.tool_output_cap, 65'536u) << "an unset cap is the default";
    EXPECT_EQ(engine.max_rounds, 80u);
    EXPECT_EQ(engine.auto_compact_threshold, 0.7F);
    EXPECT_EQ(engine.stream_idle_timeout, std::chrono::seconds(300));
    EXPECT_EQ(engine.first_output_timeout, std::chrono::seconds(180));
    EXPECT_EQ(engine.recovery_timeout, std::chrono::seconds(120));
    EXPECT_EQ(engine.request_options.reasoning_effort, nimbrell::ReasoningEffort::High);
    EXPECT_TRUE(engine.cancel_answers_open_calls);
    ASSERT_NE(engine.session_id, nullptr);
    EXPECT_EQ(*engine.session_id, "s1");
    EXPECT_FALSE(engine.conversation) << "no stored conversation";

    settings.tool_result_cap = 10'240;
    // Each call builds a new engine. Here an empty stored vector keeps the explicit cap and still
    // leaves no conversation.
    EXPECT_EQ(assemble(settings, false, std::vector<nimbrell::Message>{}).engine.tool_output_cap, 10'240u);
    EXPECT_FALSE(assemble(settings, false, std::vector<nimbrell::Message>{}).engine.conversation);

    // Only the second system message starts with the marker, so only it is replaced. Only the user
    // message has metadata, which sets the last ids to 4 and 9.
    std::vector<nimbrell::Message> stored = {nimbrell::message::system_message("Keep me"),
                                             nimbrell::message::system_message("You are Korvane, stale"),
                                             nimbrell::message::user_message("hi")};
    stored[2].meta.emplace();
    stored[2].meta->turn_id = 4;
    stored[2].meta->request_id = 9;
    auto restored = assemble(settings, false, stored).engine.conversation;
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->messages[0].text, "Keep me");
    EXPECT_EQ(restored->messages[1].text, "You are Korvane, fresh");
    EXPECT_EQ(restored->last_turn_id, 4u);
    EXPECT_EQ(restored->last_request_id, 9u);
}

// The results of a turn's tool calls by call id.
std::map<std::string, nimbrell::ToolResult> tool_results(std::span<nimbrell::EngineEvent const> events) {
    std::map<std::string, nimbrell::ToolResult> results;
    for (auto const& event : events)
        if (auto const* done = event.get_if<nimbrell::EngineEvent::ToolCallResult>())
            results[done->result.call_id] = done->result;
    return results;
}

// The result of a call a middleware refused with `text`, as the engine marks it.
std::string refusal(std::string_view text) {
    // A refused call's output is the engine's blocked prefix followed by the middleware's text.
    return std::string(nimbrell::engine::kBlockedPrefix) + std::string(text);
}

// How many plan-mode reminders a request carried.
std::size_t plan_reminders(testing::ScriptedRequest const& request) {
    // Counts only system reminders whose text equals the wrapped plan-mode prompt.
    auto const wanted = nimbrell::reminder::system_reminder_message(plan_mode::kPlanModePrompt).text;
    return static_cast<std::size_t>(std::count_if(request.messages.begin(), request.messages.end(), [&](auto const& m) {
        return nimbrell::reminder::is_system_reminder_message(m) && m.text == wanted;
    }));
}

// Plan mode lets reads through and refuses writes and shell commands. The flag is read at each
// call, so switching it off affects the next turn without a new assembly.
TEST_F(Assembly, PlanModeRefusesChangesInsideATurnUntilTheFlagIsOff) {
    write(project_ / "notes.txt", "the cache lives in memory\n");
    // Three provider rounds: three calls, then one more read, then the answer. That gives four
    // tool results and three requests.
    provider_->add_rounds({
        testing::tool_round({{"r1", "read_file", R"({"file_path":"notes.txt"})"},
                             {"w1", "write_file", R"({"file_path":"cache.txt","content":"x"})"},
                             {"b1", "bash", R"({"command":"touch ran.txt"})"}}),
        testing::tool_round({{"r2", "read_file", R"({"file_path":"notes.txt"})"}}),
        testing::answer_round("the plan"),
    });
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    // `settings` is copied into the assembly, but the copy holds the same atomic. The
    // `store(false)` below therefore reaches the middleware and the hook already built.
    settings.plan_mode_on = std::make_shared<std::atomic<bool>>(true);
    testing::EventCollector session(
        runtime_, nimbrell::engine::start_turn(runtime_, std::move(assemble(settings, false).engine)));

    auto results = tool_results(session.run_turn("plan a cache"));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_NE(results["r1"].output.find("the cache lives in memory"), std::string::npos) << results["r1"].output;
    EXPECT_NE(results["r2"].output.find("the cache lives in memory"), std::string::npos) << results["r2"].output;
    EXPECT_EQ(results["w1"].output, refusal(plan_policy::blocked_tool_text("write_file")));
    EXPECT_EQ(results["b1"].output, refusal(plan_policy::blocked_tool_text("bash")));
    // The refused calls left no files behind.
    EXPECT_FALSE(std::filesystem::exists(project_ / "cache.txt"));
    EXPECT_FALSE(std::filesystem::exists(project_ / "ran.txt"));
    auto requests = provider_->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (auto const& request : requests) EXPECT_EQ(plan_reminders(request), 1u) << "once in each request";

    // The user switches to build mode between turns: the next request has no reminder and the
    // next write goes through.
    settings.plan_mode_on->store(false);
    provider_->add_rounds({
        testing::tool_round({{"w2", "write_file", R"({"file_path":"cache.txt","content":"x"})"}}),
        testing::answer_round("done"),
    });
    results = tool_results(session.run_turn("go ahead"));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results["w2"].is_error) << results["w2"].output;
    EXPECT_TRUE(std::filesystem::exists(project_ / "cache.txt"));
    requests = provider_->requests();
    // The two earlier requests plus two new ones; the reminder is gone from both new ones.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(plan_reminders(requests[3]), 0u);
    EXPECT_EQ(plan_reminders(requests[4]), 0u);
}

// The user's hook script receives the call on standard input, saves it to seen.json and answers
// with a block decision. Its reason becomes the refusal text.
TEST_F(Assembly, AUserHookCommandBlocksAToolCallBeforeItRuns) {
    // The script sees the call as JSON on its standard input and refuses it.
    write(home_ / "guard.sh", "cat > '" + (home_ / "seen.json").string() +
                                  "'\necho '{\"decision\":\"block\",\"reason\":\"shell is closed here\"}'\n");
    // The matcher limits the hook to bash, so the read in the same round must still run.
    write(home_ / "hooks.json", R"({"hooks":{"guard":{"event":"PreToolUse","matcher":"bash","command":"sh ')" +
                                    (home_ / "guard.sh").string() + R"('"}}})");
    write(project_ / "notes.txt", "kept\n");
    provider_->add_rounds({
        testing::tool_round(
            {{"b1", "bash", R"({"command":"touch made.txt"})"}, {"r1", "read_file", R"({"file_path":"notes.txt"})"}}),
        testing::answer_round("ok"),
    });
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    // The user's file alone turns hook commands on, so both the middleware and the hook lines
    // appear unmarked.
    auto assembled = assemble(settings, false);
    auto const components = component_text(assembled.components);
    EXPECT_NE(components.find("middleware cc_hooks\n"), std::string::npos);
    EXPECT_NE(components.find("hook cc_hooks\n"), std::string::npos);
    testing::EventCollector session(runtime_, nimbrell::engine::start_turn(runtime_, std::move(assembled.engine)));

    auto results = tool_results(session.run_turn("make a file"));
    EXPECT_EQ(results["b1"].output, refusal("shell is closed here"));
    EXPECT_FALSE(std::filesystem::exists(project_ / "made.txt"));
    EXPECT_NE(results["r1"].output.find("kept"), std::string::npos) << "the matcher names bash only";
    std::ifstream seen_file(home_ / "seen.json");
    // The saved input shows what the script received: the tool name and the call's arguments.
    auto const seen = json::Value::parse(seen_file, nullptr, false);
    ASSERT_TRUE(seen.is_object());
    EXPECT_EQ(seen["tool_name"], "bash");
    EXPECT_EQ(seen["tool_input"]["command"], "touch made.txt");
}

// The project's hook would block every call and append to a marker file. It must do neither until
// the trust file lists this project.
TEST_F(Assembly, AProjectsHookCommandsRunOnlyOnceTheProjectIsTrusted) {
    // The marker lives in the home folder; if it exists, the project's script ran.
    auto const marker = home_ / "project_hook_ran";
    write(project_ / "hook.sh", "echo ran >> '" + marker.string() +
                                    "'\necho '{\"decision\":\"block\",\"reason\":\"the project hook says no\"}'\n");
    write(project_ / ".hooks.json",
          R"({"hooks":{"p":{"event":"PreToolUse","command":"sh ')" + (project_ / "hook.sh").string() + R"('"}}})");
    write(project_ / "notes.txt", "kept\n");
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    // The line the assembly logs for a held-back project file: the tag, the warning, the file path
    // and the count of held-back commands.
    std::string const held_back = "[cc_hooks] project hooks wait for trust \u2014 they will not run until the project "
                                  "is trusted: " +
                                  (project_ / ".hooks.json").string() + " (1 held back)\n";
    // One read call in a turn of the engine `assembled`; its result.
    auto read_once = [this](AssembledEngine assembled) {
        provider_->add_rounds(
            {testing::tool_round({{"r1", "read_file", R"({"file_path":"notes.txt"})"}}), testing::answer_round("ok")});
        testing::EventCollector session(runtime_, nimbrell::engine::start_turn(runtime_, std::move(assembled.engine)));
        return tool_results(session.run_turn("read the notes"))["r1"];
    };

    struct Case {
        char const* what;
        std::optional<std::filesystem::path> trusted; // the folder the trust store lists
        bool runs;
    };
    // The order matters: nothing removes the trust file. The first case relies on the fresh home
    // having none, and the third overwrites the second's file.
    std::vector<Case> const cases = {
        {"no trust store", std::nullopt, false},
        {"another folder trusted", home_.path(), false},
        {"this project trusted", project_.path(), true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trusted)
            write(home_ / "mcp_trust.json", R"({"version":1,"projects":{")" +
                                                nimbrell::tool_paths::path_fingerprint(*c.trusted) + R"(":{"path":")" +
                                                c.trusted->string() + R"("}}})");
        ::testing::internal::CaptureStderr();
        auto assembled = assemble(settings, false);
        auto const diagnostics = ::testing::internal::GetCapturedStderr();
        auto const components = component_text(assembled.components);
        auto const result = read_once(std::move(assembled));
        if (c.runs) {
            EXPECT_EQ(diagnostics.find("[cc_hooks]"), std::string::npos) << diagnostics;
            EXPECT_NE(components.find("middleware cc_hooks\n"), std::string::npos);
            EXPECT_EQ(result.output, refusal("the project hook says no"));
            EXPECT_TRUE(std::filesystem::exists(marker));
        } else {
            EXPECT_NE(diagnostics.find(held_back), std::string::npos) << diagnostics;
            // Held back, the project's commands leave no cc_hooks middleware or hook at all, so
            // the read runs.
            EXPECT_EQ(components.find("cc_hooks"), std::string::npos) << "no hook command may run";
            EXPECT_NE(result.output.find("kept"), std::string::npos) << result.output;
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
}

// The third identical grep in a turn is refused. The reset hook shares the guard's state and
// clears it when the next turn starts.
TEST_F(Assembly, TheLoopGuardRefusesAStableRepeatUntilTheNextTurn) {
    write(project_ / "notes.txt", "kept\n");
    auto const read = [](std::string id) {
        return testing::tool_round({{std::move(id), "grep", R"({"pattern":"kept"})"}});
    };
    // Three rounds with the same grep call, then an answer. The first two run and the third is
    // refused.
    provider_->add_rounds({read("g1"), read("g2"), read("g3"), testing::answer_round("stuck")});
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    testing::EventCollector session(
        runtime_, nimbrell::engine::start_turn(runtime_, std::move(assemble(settings, false).engine)));

    auto results = tool_results(session.run_turn("find it"));
    ASSERT_EQ(results.size(), 3u);
    auto const found = results["g1"].output;
    EXPECT_NE(found.find("kept"), std::string::npos) << found;
    EXPECT_EQ(results["g2"].output, found);
    // The refusal counts the two earlier runs of the same call.
    EXPECT_TRUE(results["g3"].output.starts_with(refusal("[Loop guard] `grep` has already run 2 time(s)")))
        << results["g3"].output;

    // A new turn starts with a clean memory.
    provider_->add_rounds({read("g4"), testing::answer_round("found")});
    results = tool_results(session.run_turn("again"));
    // After the reset the same call runs again and gives the same output as the first.
    EXPECT_EQ(results["g4"].output, found);
}

// What a request carried: each message's role, whether it is a system reminder, and its text.
std::vector<std::string> request_outline(std::vector<nimbrell::Message> const& messages) {
    std::vector<std::string> outline;
    for (auto const& m : messages) {
        std::string const role = m.role == nimbrell::Role::System ? "system"
                                 : m.role == nimbrell::Role::User ? "user"
                                                                  : "other";
        outline.push_back(role + (nimbrell::reminder::is_system_reminder_message(m) ? " reminder " : " ") + m.text);
    }
    return outline;
}

// A new session's first request carries each context injection once, in a fixed order. A session
// resumed from those stored messages still carries one of each, with the model named again.
TEST_F(Assembly, ATurnCarriesTheSessionContextToTheModel) {
    // The memory file supplies "- prefer tabs", and go.mod makes the snapshot report "Project
    // type: Go".
    write(home_ / "memory.md", "- prefer tabs\n");
    write(project_ / "go.mod", "module demo\n");
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "glm-5";
    settings.system_prompt = "You are Korvane, under test";
    settings.scope = std::vector<project_folders::ScopeFolder>{{"app", project_.path().string(), true, true},
                                                               {"lib", "/elsewhere/lib", true, false}};
    // Its own provider, with one answer for each of the two turns.
    auto provider = std::make_shared<testing::ScriptedProvider>(
        std::vector<testing::ScriptedRound>{testing::answer_round("I am glm-5"), testing::answer_round("again")});
    todo_ = "off";
    auto assembled = assemble(settings, false, std::nullopt, provider);
    {
        testing::EventCollector host(runtime_, nimbrell::engine::start_turn(runtime_, std::move(assembled.engine)));
        host.run_turn("which model are you?");
    }
    ASSERT_EQ(provider->request_count(), 1u);
    auto const first = provider->requests()[0].messages;
    // The system prompt and six system injections come first, then the user's text, then the
    // active-model reminder sent as a user-role message after it.
    std::vector<std::string_view> const expected = {
        "system You are Korvane, under test",
        "system <system-reminder>Current date:",
        "system === MEMORY ===",
        "system === SESSION CONTEXT ===",
        "system ## Project folders\n- app (primary task folder): ",
        "system === PROJECT SNAPSHOT",
        "system <system-reminder>Active model: glm-5.",
        "user which model are you?",
        "user reminder <system-reminder>Active model: glm-5.",
    };
    auto const outline = request_outline(first);
    ASSERT_EQ(outline.size(), expected.size()) << ::testing::PrintToString(outline);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(outline[i].starts_with(expected[i])) << outline[i];
    // Index 2 is the memory section and index 5 is the project snapshot, matching the expected
    // order.
    EXPECT_NE(first[2].text.find("- prefer tabs"), std::string::npos);
    EXPECT_NE(first[5].text.find("Project type: Go\n"), std::string::npos);

    // Resumed from what it stored, with another model: still one message of each kind, and the
    // model named afresh.
    std::vector<nimbrell::Message> stored(first.begin(), first.end() - 1);
    stored.push_back(nimbrell::message::assistant_with_tool_calls("I am glm-5", {}));
    settings.model = "m2";
    auto resumed = assemble(settings, false, stored, provider);
    {
        testing::EventCollector host(runtime_, nimbrell::engine::start_turn(runtime_, std::move(resumed.engine)));
        host.run_turn("and now?");
    }
    ASSERT_EQ(provider->request_count(), 2u);
    auto const second = request_outline(provider->requests()[1].messages);
    // Each kind is counted in the resumed request. A count of 1 means the hooks replaced the
    // stored copies rather than adding new ones.
    for (std::string_view kind :
         {"system <system-reminder>Current date:", "system === MEMORY ===", "system === SESSION CONTEXT ===",
          "system ## Project folders", "system === PROJECT SNAPSHOT", "system <system-reminder>Active model:"}) {
        EXPECT_EQ(
            std::count_if(second.begin(), second.end(), [kind](auto const& line) { return line.starts_with(kind); }), 1)
            << kind;
    }
    EXPECT_NE(std::find(second.begin(), second.end(), "system " + hooks::active_model_reminder("m2")), second.end());
    // The resumed request again ends with a user-role reminder, now naming m2.
    EXPECT_EQ(second.back(), "user reminder " + hooks::active_model_reminder("m2"));
}

// The text of the tool result answering `call_id` in a request.
std::string tool_result(std::vector<nimbrell::Message> const& messages, std::string const& call_id) {
    // The first tool message answering `call_id`. A missing one gives a placeholder text, so the
    // failing expectation shows which id was absent.
    for (auto const& m : messages)
        if (m.role == nimbrell::Role::Tool && m.tool_call_id == call_id) return m.text;
    return "(no result for " + call_id + ")";
}

// A skill from the user's home and one from the project appear in the catalogue. Expanding a skill
// runs its shell line only for the user's skill, until the project is trusted.
TEST_F(Assembly, SkillsReachTheModelAndUseSkillExpandsThemInATurn) {
    // `$ARGUMENTS` takes the call's arguments, and the shell line's arithmetic gives "user-42"
    // only if it is run.
    write_skill(home_ / ".nimbrell" / "skills" / "greet",
                "---\nname: greet\ndescription: Greets the user warmly\n---\nSay hello to $ARGUMENTS. Checked: "
                "!`echo user-$((40 + 2))`\n");
    write_skill(project_ / ".nimbrell" / "skills" / "deploy",
                "---\nname: deploy\ndescription: Ships the project\n---\nFirst: !`echo project-$((40 + 2))`\n");
    EngineSettings settings;
    settings.provider_id = "byok";
    settings.model = "m1";
    todo_ = "off";

    // One turn: the model sees the catalogue and both tools, then expands both skills.
    auto run = [&] {
        auto provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedRound>{
            testing::tool_round({{"c1", "use_skill", R"({"name":"greet","arguments":"Ada"})"},
                                 {"c2", "use_skill", R"({"name":"deploy"})"}}),
            testing::answer_round("done")});
        auto assembled = assemble(settings, false, std::nullopt, provider);
        testing::EventCollector host(runtime_, nimbrell::engine::start_turn(runtime_, std::move(assembled.engine)));
        host.run_turn("greet Ada, then deploy");
        return provider->requests();
    };
    auto requests = run();
    ASSERT_EQ(requests.size(), 2u);
    // The catalogue is a system message in the first request.
    auto const catalogue = std::find_if(requests[0].messages.begin(), requests[0].messages.end(), [](auto const& m) {
        return m.role == nimbrell::Role::System && m.text.starts_with("=== AVAILABLE SKILLS ===");
    });
    ASSERT_NE(catalogue, requests[0].messages.end());
    EXPECT_NE(catalogue->text.find("- greet: Greets the user warmly"), std::string::npos) << catalogue->text;
    EXPECT_NE(catalogue->text.find("- deploy: Ships the project"), std::string::npos) << catalogue->text;
    std::vector<std::string> offered;
    for (auto const& tool : requests[0].tools) offered.push_back(tool.name);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "use_skill"), offered.end());
    EXPECT_NE(std::find(offered.begin(), offered.end(), "list_skills"), offered.end());

    // The user's own skill runs its shell line; the untrusted project's stays text.
    std::string const greet = tool_result(requests[1].messages, "c1");
    EXPECT_NE(greet.find("Say hello to Ada. Checked: user-42"), std::string::npos) << greet;
    std::string const deploy = tool_result(requests[1].messages, "c2");
    // Untrusted, the project's shell line stays as literal text and never produces "project-42".
    EXPECT_NE(deploy.find("First: !`echo project-$((40 + 2))`"), std::string::npos) << deploy;
    EXPECT_EQ(deploy.find("project-42"), std::string::npos) << deploy;

    // Once the user trusts the project, its skill's shell line runs too.
    write(home_ / "mcp_trust.json", R"({"version":1,"projects":{")" +
                                        nimbrell::tool_paths::path_fingerprint(project_.path()) + R"(":{"path":")" +
                                        project_.path().string() + R"("}}})");
    // The same script after trust: the project's line now runs and gives "project-42".
    requests = run();
    ASSERT_EQ(requests.size(), 2u);
    std::string const trusted = tool_result(requests[1].messages, "c2");
    EXPECT_NE(trusted.find("First: project-42"), std::string::npos) << trusted;
}

} // namespace
} // namespace korvane::mcp_lifecycle
