/*
 * Tests the tool end to end on a real runtime, with the built-in tools registered in a temporary
 * home. Every sub-agent's requests go to one SharedProvider, which routes them by the file named
 * in the prompt to a per-file ScriptedProvider, so scripts hold whatever order requests arrive in.
 * ParallelEditTest builds the tool as a session would, behind an approval layer rooted at the
 * workspace, and run collects the output chunks. The cases cover argument refusals, report lines
 * and prompts, twelve concurrent sub-agents ended by cancellation, writes outside the workspace,
 * build command detection, and the build probe on fixture projects, including one that never
 * finishes.
 */
#include "engine/capabilities/tools/parallel_edit/parallel_edit.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::parallel_edit {
namespace {

namespace fs = std::filesystem;
using korvane::testing::answer_round;
using korvane::testing::ScriptedProvider;
using korvane::testing::ScriptedRound;
using korvane::testing::tool_round;

// One provider object shared by every sub-agent, as the session's is. It hands each request to the
// script of the file the conversation's prompt names, so each sub-agent follows its own script
// whatever order the requests arrive in.
class SharedProvider final : public Provider {
public:
    // A second call for the same path replaces the earlier script. Scripts must be in place before
    // the tool runs, since chat looks them up with at(), which throws for a path with none.
    void script(std::string const& path, std::vector<ScriptedRound> rounds) {
        scripts_[path] = std::make_shared<ScriptedProvider>(std::move(rounds));
    }
    // Throws for a path that was never scripted.
    [[nodiscard]] ScriptedProvider& of(std::string const& path) { return *scripts_.at(path); }

    // Blocks until `count` requests have arrived in all.
    void wait_for_requests(std::size_t count) {
        std::unique_lock lock(lock_);
        // Waits at most two minutes; a shortfall fails the test with the count reached rather than
        // hanging it.
        bool const arrived = seen_.wait_for(lock, std::chrono::minutes(2), [&] { return requests_ >= count; });
        ASSERT_TRUE(arrived) << requests_ << " of " << count << " requests arrived";
    }
    [[nodiscard]] std::size_t request_count() const {
        std::lock_guard lock(lock_);
        return requests_;
    }

    std::string_view name() const override { return "shared"; }
    std::uint32_t context_window() const override { return 0; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {"m"}; }
    void set_session_id(std::string) override {}
    korvane::async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const> messages, std::span<ToolDefinition const> tools,
         RequestOptions const& options) override {
        // Taken from the first user message that starts with the prompt prefix: the text between
        // its 14 characters and the first LF. So "File to edit: a.txt\n\n..." gives "a.txt".
        std::string path;
        for (Message const& m : messages) {
            if (m.role != Role::User || !m.text.starts_with("File to edit: ")) continue;
            path = m.text.substr(14, m.text.find('\n') - 14);
            break;
        }
        {
            // Counted under the lock before notifying, so a waiter woken by notify_all sees the
            // new count.
            std::lock_guard lock(lock_);
            ++requests_;
        }
        seen_.notify_all();
        // The request is counted before this delegation, so a stalled script still counts as an
        // open request.
        auto opened = co_await scripts_.at(path)->chat(messages, tools, options);
        co_return opened;
    }

private:
    // Keyed by path exactly as sent in the arguments, e.g. "../outside/secret.txt"; written only
    // by script.
    std::map<std::string, std::shared_ptr<ScriptedProvider>> scripts_;
    mutable std::mutex lock_;
    std::condition_variable seen_;
    // Guarded by lock_; the condition variable seen_ wakes wait_for_requests on each increment.
    std::size_t requests_ = 0;
};

// The output chunks of one call.
struct Chunks {
    // The sinks are called from concurrent sub-agent tasks, so every access to chunks takes this
    // lock.
    std::mutex lock;
    std::vector<std::string> chunks;
    [[nodiscard]] bool has(std::string const& chunk) {
        std::lock_guard guard(lock);
        return std::find(chunks.begin(), chunks.end(), chunk) != chunks.end();
    }
};

// An unreadable or missing file gives an empty string.
std::string read_text(fs::path const& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// Creates parent folders first, so nested fixture paths such as "a/b/pom.xml" can be written
// directly.
void write_text(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class ParallelEditTest : public ::testing::Test {
protected:
    // Registers the built-in tools with no user folders into map_; sub_agent_tools draws the four
    // sub-agent tools from it.
    ParallelEditTest() {
        fs::create_directories(workspace_);
        map_ = new_tool_map();
        tools::BuiltinToolOptions options;
        options.user_folders = {};
        tools::register_builtin_tools(*map_, runtime_, EngineDirs{home_ / "engine"}, options);
    }

    // The tool as a session assembles it, behind an approval layer whose workspace is `workspace_`
    // and that knows no temporary folders (so that "outside" really is outside).
    std::shared_ptr<ParallelEditTool> make_tool(std::uint32_t max_rounds = 200,
                                                std::chrono::milliseconds build_timeout = std::chrono::minutes(5)) {
        // The layer's home, working directory and only workspace root point into the temporary
        // home, so paths in the sibling folder "outside" fall outside every root.
        tools::ApprovalLayerSettings layer;
        layer.dirs.home = home_ / "engine";
        layer.working_dir = workspace_;
        layer.workspace_roots = {workspace_};
        layer.user_home = std::nullopt;
        layer.temp_roots = std::vector<fs::path>{};
        ParallelEditSettings settings;
        // Returns the same provider object each time, as a session's factory does.
        settings.provider_factory = [provider = provider_] { return provider; };
        settings.tools_factory = sub_agent_tools(map_);
        settings.approval_layer = tools::build_approval_layer(runtime_, std::move(layer));
        settings.max_rounds = max_rounds;
        settings.build_timeout = build_timeout;
        return std::make_shared<ParallelEditTool>(runtime_, std::move(settings));
    }

    // Blocks until execute finishes; the sink appends under Chunks' lock, since sub-agents report
    // from their own tasks.
    ToolResult run(Tool& tool, std::string arguments, korvane::async::CancellationToken cancel = {}) {
        ToolContext context;
        context.working_dir = workspace_;
        context.cancel_token = std::move(cancel);
        context.output = [chunks = &chunks_](std::string chunk) {
            std::lock_guard guard(chunks->lock);
            chunks->chunks.push_back(std::move(chunk));
        };
        auto result = runtime_.block_on(tool.execute(std::move(arguments), std::move(context)));
        // A failed block_on still yields an empty ToolResult, so the test goes on to report its
        // own expectations.
        EXPECT_TRUE(result.has_value());
        return result ? *result : ToolResult{};
    }

    korvane::async::Runtime runtime_;
    korvane::testing::TempDir home_;
    // Lives under home_, so an "outside" folder beside it shares the same temporary root.
    fs::path workspace_ = home_ / "workspace";
    std::shared_ptr<ToolMap> map_;
    std::shared_ptr<SharedProvider> provider_ = std::make_shared<SharedProvider>();
    Chunks chunks_;
};

TEST_F(ParallelEditTest, RefusalsStartNothing) {
    auto tool = make_tool();
    std::string thirteen;
    // Thirteen entries, one more than the default limit of 12.
    for (int i = 0; i < 13; ++i) thirteen += (i ? "," : "") + std::string(R"({"path":"f","instruction":"x"})");
    struct Case {
        std::string arguments;
        std::string answer;
    };
    // A file entry may also be a two-element array [path, instruction]; a single such entry parses
    // but fails the count check.
    std::vector<Case> const cases = {
        {R"({"contract":"c"})",
         "missing field `files` at line 1 column 16 (parallel_edit_files arguments must be {\"files\": [{\"path\": "
         "\"…\", \"instruction\": \"…\"}, …], \"contract\": \"…\"?})"},
        {R"({"files":[]})",
         "parallel_edit_files requires at least 2 files. For a single file, call edit_file directly."},
        {R"({"files":[["a","x"]]})",
         "parallel_edit_files requires at least 2 files. For a single file, call edit_file directly."},
        {R"({"files":[)" + thirteen + "]}",
         "parallel_edit_files capped at 12 files; you sent 13. Split into smaller batches or run sequentially."},
        {R"({"files":[["a","x"],["b","y"],[" \t","z"]]})", "files[2].path is empty"},
        // The first file's instruction is checked before the second file's path.
        {R"({"files":[["a"," "],[" ","y"]]})",
         "files[0].instruction is empty. Each file needs a concrete edit description; a sub-agent with no "
         "instruction will either fake an edit or burn its budget."},
    };
    for (Case const& c : cases) {
        ToolResult const result = run(*tool, c.arguments);
        EXPECT_TRUE(result.is_error) << c.arguments;
        EXPECT_EQ(result.output, c.answer) << c.arguments;
    }
    // No refusal reached the provider or the output sink.
    EXPECT_EQ(provider_->request_count(), 0u);
    EXPECT_TRUE(chunks_.chunks.empty());
}

TEST_F(ParallelEditTest, EachSubAgentEditsItsFileAndGetsItsReportLine) {
    write_text(workspace_ / "a.txt", "fn old_name()\n");
    write_text(workspace_ / "b.txt", "b\n");
    write_text(workspace_ / "c.txt", "c\n");
    provider_->script(
        "a.txt",
        {tool_round({{"1", "edit_file", R"({"file_path":"a.txt","old_string":"old_name","new_string":"new_name"})"}}),
         answer_round("  Renamed old_name to new_name  \r\nand nothing else")});
    // An answer of only blanks yields the "(edited)" summary.
    provider_->script("b.txt", {answer_round(" \n ")});
    // Two rounds of tool calls hit the round limit of two.
    provider_->script("c.txt", {tool_round({{"1", "read_file", R"({"file_path":"c.txt"})"}}),
                                tool_round({{"2", "read_file", R"({"file_path":"c.txt"})"}})});
    // max_rounds of 2 makes c's two tool rounds end its turn with a failure.
    auto tool = make_tool(/*max_rounds=*/2);

    // Mixes object and array entries; the unknown key "x" does not stop the entry from parsing.
    ToolResult const result = run(*tool, R"({"files":[{"path":"a.txt","instruction":"Rename old_name"},)"
                                         R"(["b.txt","Keep b"],{"path":"c.txt","instruction":"Read c","x":1}],)"
                                         R"("contract":"  shared API: new_name()  "})");
    // One failed sub-agent makes the whole result an error.
    EXPECT_TRUE(result.is_error);
    std::string const expected_head = "Sub-agents: 2 ok, 1 fail (of 3)\n"
                                      "  ✓ a.txt (1T) — Renamed old_name to new_name\n"
                                      "  ✓ b.txt (0T) — (edited)\n"
                                      "  ✗ c.txt (2T) — \n"
                                      "      reason: max rounds (2) reached\n";
    // The workspace holds no marker file, so the report ends after the file lines.
    EXPECT_EQ(result.output, expected_head) << "no marker, no build section";
    EXPECT_EQ(read_text(workspace_ / "a.txt"), "fn new_name()\n");

    // What a sub-agent is shown: its own prompt with the trimmed contract, the fixed system prompt
    // and the four editing tools; nothing of the parent conversation.
    auto const requests = provider_->of("a.txt").requests();
    ASSERT_FALSE(requests.empty());
    std::vector<Message> const& first = requests[0].messages;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].role, Role::System);
    EXPECT_EQ(first[0].text, kSubAgentSystemPrompt);
    EXPECT_EQ(first[1].text, "File to edit: a.txt\n\nInstruction:\nRename old_name\n\nCross-file contract (honor "
                             "exactly):\nshared API: new_name()\n\nEdit ONLY this file using your tools, then stop.");
    std::vector<std::string> offered;
    for (ToolDefinition const& definition : requests[0].tools) offered.push_back(definition.name);
    // The registry lists the tools in this order, not in the order of kSubAgentToolNames.
    EXPECT_EQ(offered, (std::vector<std::string>{"edit_file", "read_file", "search_replace", "write_file"}));

    EXPECT_TRUE(chunks_.has("并行编辑 3 个文件(子代理)"));
    // Each sub-agent emits its start line and its end mark through the call's sink.
    for (char const* line : {"↻ a.txt", "✓ a.txt", "↻ b.txt", "✓ b.txt", "↻ c.txt", "✗ c.txt"})
        EXPECT_TRUE(chunks_.has(line)) << line;
}

TEST_F(ParallelEditTest, AContractOfBlanksAddsNoSection) {
    provider_->script("a", {answer_round("done a")});
    provider_->script("b", {answer_round("done b")});
    auto tool = make_tool();
    // A contract of blanks, LF and tab trims to empty.
    ToolResult const result = run(*tool, R"({"files":[["a","do a"],["b","do b"]],"contract":" \n\t "})");
    EXPECT_FALSE(result.is_error) << result.output;
    EXPECT_EQ(result.output, "Sub-agents: 2 ok, 0 fail (of 2)\n  ✓ a (0T) — done a\n  ✓ b (0T) — done b\n");
    EXPECT_EQ(provider_->of("b").requests().at(0).messages.at(1).text,
              "File to edit: b\n\nInstruction:\ndo b\n\nEdit ONLY this file using your tools, then stop.");
}

// stall scripts never answer, so each sub-agent stays inside its first request until cancelled.
TEST_F(ParallelEditTest, TwelveRunAtOnceAndTheParentsCancellationEndsThemAll) {
    std::string files;
    for (int i = 0; i < 12; ++i) {
        std::string const path = "f" + std::to_string(i) + ".txt";
        provider_->script(path, {{korvane::testing::stall()}});
        files += (i ? "," : "") + ("[\"" + path + "\",\"edit it\"]");
    }
    auto tool = make_tool();
    korvane::async::CancellationToken parent;
    ToolContext context;
    context.working_dir = workspace_;
    context.cancel_token = parent;
    // Spawned rather than blocked on, so the test can wait for requests and cancel while the call
    // runs.
    auto call = runtime_.spawn(tool->execute(R"({"files":[)" + files + "]}", context));
    // Every sub-agent has its request open before any has finished: all twelve run at once.
    provider_->wait_for_requests(12);
    // Cancelling the parent token reaches every sub-agent through its child token.
    parent.cancel();
    auto result = call.wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_error);
    EXPECT_TRUE(result->output.starts_with("Sub-agents: 0 ok, 12 fail (of 12)\n")) << result->output;
    for (int i = 0; i < 12; ++i) {
        // Each cancelled sub-agent shows no tool calls and "Cancelled" as its reason.
        std::string const line = "  ✗ f" + std::to_string(i) + ".txt (0T) — \n      reason: Cancelled\n";
        EXPECT_NE(result->output.find(line), std::string::npos) << line;
    }
    // Each sub-agent made exactly one request before cancellation ended it.
    EXPECT_EQ(provider_->request_count(), 12u);
}

TEST_F(ParallelEditTest, ASubAgentWritesOnlyWhereItsParentMay) {
    fs::path const outside = home_ / "outside";
    fs::create_directories(outside);
    write_text(outside / "secret.txt", "keep\n");
    write_text(workspace_ / "in.txt", "old\n");
    // The first sub-agent writes inside the workspace; the second tries a relative path and an
    // absolute path outside it.
    provider_->script("in.txt", {tool_round({{"1", "write_file", R"({"file_path":"in.txt","content":"new\n"})"}}),
                                 answer_round("rewrote in.txt")});
    provider_->script(
        "../outside/secret.txt",
        {tool_round(
             {{"1", "write_file", R"({"file_path":"../outside/secret.txt","content":"overwritten\n"})"},
              {"2", "write_file",
               R"json({"file_path":")json" + (outside / "new.txt").string() + R"json(","content":"planted\n"})json"}}),
         answer_round("tried")});
    auto tool = make_tool();
    ToolResult const result = run(*tool, R"({"files":[["in.txt","rewrite"],["../outside/secret.txt","rewrite"]]})");

    // Inside the workspace the write passes unasked, as the parent's would; outside, the layer
    // would have to ask the user, and for a sub-agent that is a refusal.
    EXPECT_EQ(read_text(workspace_ / "in.txt"), "new\n");
    EXPECT_EQ(read_text(outside / "secret.txt"), "keep\n");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // The second request carries the results of both refused writes from the first round.
    auto const requests = provider_->of("../outside/secret.txt").requests();
    ASSERT_EQ(requests.size(), 2u);
    std::size_t refused = 0;
    // Both tool results come back as errors, one per refused write.
    for (Message const& m : requests[1].messages)
        if (m.role == Role::Tool && m.is_error) ++refused;
    EXPECT_EQ(refused, 2u);
    // Refused writes do not fail a sub-agent: both still end with an answer, so both count as ok.
    EXPECT_TRUE(result.output.starts_with("Sub-agents: 2 ok, 0 fail (of 2)\n")) << result.output;
}

// Copies fixture `name` into the workspace.
void use_fixture(fs::path const& workspace, std::string const& name) {
    // Copies the named folder from the test data folder next to this source file into the
    // workspace, recursively.
    fs::copy(korvane::testing::testdata_dir(__FILE__) / name, workspace, fs::copy_options::recursive);
}

TEST(DetectBuildCommand, TheFirstMarkerHereOrOneFolderDown) {
    korvane::testing::TempDir dir;
    // An empty folder and a missing folder both give none.
    EXPECT_EQ(detect_build_command(dir.path()), std::nullopt);
    EXPECT_EQ(detect_build_command(dir / "missing"), std::nullopt);

    // Markers only where the probe does not look.
    for (char const* hidden : {".cache/go.mod", "target/Cargo.toml", "node_modules/package.json", "a/b/pom.xml"})
        write_text(dir / hidden, "");
    fs::create_directories(dir / "real");
    write_text(dir / "real/go.mod", "");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    // After the removal, neither real nor the link to it holds a marker.
    fs::remove(dir / "real/go.mod");
    EXPECT_EQ(detect_build_command(dir.path()), std::nullopt);

    write_text(dir / "backend/go.mod", "module x\n");
    // A marker one folder down yields that folder as the place to run the command.
    EXPECT_EQ(detect_build_command(dir.path()), (BuildCommand{"go build ./... 2>&1", dir / "backend"}));

    write_text(dir / "Cargo.toml", "");
    // A marker in the top folder wins over one in a subfolder.
    EXPECT_EQ(detect_build_command(dir.path()), (BuildCommand{"cargo check 2>&1", dir.path()}));
    write_text(dir / "package.json", "{}");
    // package.json comes before Cargo.toml in marker order.
    EXPECT_EQ(detect_build_command(dir.path()), (BuildCommand{"npm run build 2>&1", dir.path()}));
}

TEST_F(ParallelEditTest, TheBuildProbeRunsTheProjectsRealBuild) {
    std::string excerpt;
    for (int i = 1; i <= 15; ++i) {
        excerpt += "src/file" + std::to_string(i) + ".ts(" + std::to_string(i) +
                   ",1): error TS2304: Cannot find name 'x" + std::to_string(i) + "'.\n";
    }
    struct Case {
        std::string fixture;
        std::vector<std::string> expected; // texts of the build section, in order
        bool error;
    };
    // expected lists texts that must appear in this order after the file lines; error is the
    // wanted is_error.
    std::vector<Case> const cases = {
        {"npm_passing", {"\n✓ Build verification passed.\n"}, false},
        // npm's own header lines come first; the excerpt is the first fifteen lines of the output.
        {"npm_failing", {"\n⚠ BUILD ERRORS after merge:\n", "Fix these before proceeding.\n"}, true},
        {"npm_zero_errors",
         {"\n⚠ BUILD ERRORS after merge:\n", "Found 0 Errors.", "\nFix these before proceeding.\n"},
         true},
        {"go_passing", {"\n✓ Build verification passed.\n"}, false},
        {"go_broken",
         {"\n⚠ BUILD ERRORS after merge:\n# example.com/backend\n./main.go:6:18: cannot use \"three\"",
          "\nFix these before proceeding.\n"},
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fixture);
        // A fresh workspace per case keeps one fixture's marker files out of the next.
        fs::remove_all(workspace_);
        fs::create_directories(workspace_);
        use_fixture(workspace_, c.fixture);
        provider_->script("a", {answer_round("ok")});
        provider_->script("b", {answer_round("ok")});
        auto tool = make_tool();
        ToolResult const result = run(*tool, R"({"files":[["a","x"],["b","y"]]})");
        EXPECT_EQ(result.is_error, c.error) << result.output;
        std::string const head = "Sub-agents: 2 ok, 0 fail (of 2)\n  ✓ a (0T) — ok\n  ✓ b (0T) — ok\n";
        ASSERT_TRUE(result.output.starts_with(head)) << result.output;
        std::size_t at = head.size();
        // Each part is searched for from the end of the previous match, so the order is checked
        // too.
        for (std::string const& part : c.expected) {
            std::size_t const found = result.output.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << "\nin:\n" << result.output;
            at = found + part.size();
        }
        EXPECT_TRUE(result.output.ends_with("\n")) << result.output;
        if (c.fixture == "npm_failing") {
            // Fifteen lines between the header and the closing line, and never line 16.
            std::size_t const start = result.output.find("after merge:\n") + 13;
            std::size_t const end = result.output.rfind("\nFix these");
            std::string const shown = result.output.substr(start, end - start);
            // Fifteen lines joined by LF give fourteen LFs.
            EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 14) << shown;
            EXPECT_EQ(shown.find("file16"), std::string::npos);
        }
    }
}

TEST_F(ParallelEditTest, ABuildThatNeverEndsIsStoppedAtTheLimit) {
    use_fixture(workspace_, "npm_hanging");
    provider_->script("a", {answer_round("ok")});
    provider_->script("b", {answer_round("ok")});
    // A 1500 ms limit, shown truncated as "1 s" in the notice.
    auto tool = make_tool(200, std::chrono::milliseconds(1500));
    ToolResult const result = run(*tool, R"({"files":[["a","x"],["b","y"]]})");
    EXPECT_TRUE(result.is_error);
    // A build stopped at its limit yields the error section even without errors in its output.
    EXPECT_NE(result.output.find("\n⚠ BUILD ERRORS after merge:\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("(the build did not finish within 1 s and was stopped)\nFix these before "
                                 "proceeding.\n"),
              std::string::npos)
        << result.output;
}

} // namespace
} // namespace nimbrell::parallel_edit
