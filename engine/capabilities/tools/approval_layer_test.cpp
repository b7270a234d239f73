// The approval layer inside real engine turns: the built-in tools, the four middlewares in their
// order, a scripted provider calling the tools and a test host answering the "approval" requests.
// The kernel reports a refused call to the model as "blocked: <the gate's message>".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/kernel/host_payload_json.hpp"
#include "testing/temp_dir.hpp"
#include "testing/turn_fixture.hpp"

namespace nimbrell {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;
using korvane::testing::answer_round;
using korvane::testing::tool_round;

// Four host replies: a single allow, an always allow, an allow that asks to remember with an all
// scope, and a denial; the tests below show what each one grants.
Value const allow{{"decision", "allow"}, {"remember", false}};
Value const allow_always{{"decision", "allow_always"}, {"remember", false}};
Value const allow_all{{"decision", "allow"}, {"remember", true}, {"grant_scope", "all"}};
Value const deny{{"decision", "deny"}, {"remember", false}};

// Records what it was asked to open instead of starting a program.
class RecordingOpener final : public open_file::DesktopOpener {
public:
    std::string describe() const override { return "this machine's desktop via `recording`"; }
    // Never starts a program: it records the address or path text and reports success, so the
    // opened list shows which calls got past the gates.
    korvane::async::Task<ToolResult> open(open_file::OpenTarget target) override {
        std::string shown;
        if (auto const* url = std::get_if<open_file::UrlTarget>(&target)) {
            shown = url->url;
        } else {
            shown = std::get<open_file::PathTarget>(target).path.string();
        }
        {
            // The test thread reads the list through opened(), so both sides take the lock.
            std::lock_guard const held(lock_);
            opened_.push_back(shown);
        }
        ToolResult result;
        result.output = "Opened " + shown;
        co_return result;
    }
    std::vector<std::string> opened() const {
        std::lock_guard const held(lock_);
        // Returns a copy so the caller never reads the vector while an open call appends to it.
        return opened_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> opened_;
};

void write_text(fs::path const& path, std::string const& text) {
    // Parent folders are created first; the stream is a temporary, flushed and closed at the end
    // of the statement.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Arguments for write_file, with content defaulting to a single character.
std::string write_args(fs::path const& path, std::string const& content = "x") {
    return Value{{"file_path", path.string()}, {"content", content}}.dump();
}

std::string path_args(fs::path const& path) {
    return Value{{"file_path", path.string()}}.dump();
}

// What one turn showed the host.
struct TurnSeen {
    std::vector<std::string> asked; // the tool of every approval request, in order
    ToolResult result;              // the one call's result
};

class ApprovalLayerTest : public korvane::testing::TurnFixture {
protected:
    void SetUp() override {
        // Every folder is made canonical so the paths tests build compare equal to what the gates
        // resolve, even when a temporary directory sits behind a link.
        workspace_ = fs::canonical(project_.path());
        fs::create_directories(workspace_ / "src");
        scratch_ = fs::canonical(scratch_dir_.path());
        outside_ = fs::canonical(outside_dir_.path());
    }

    // Builds the engine: the built-in tools and the approval layer, plus `extra` tools.
    void build(std::vector<std::shared_ptr<Tool>> extra = {}, bool allow_web_addresses = false) {
        // The engine home is its own temporary folder, apart from the project, scratch and outside
        // folders.
        EngineDirs dirs;
        dirs.home = fs::canonical(engine_home_.path());
        tools::BuiltinToolOptions options;
        options.switches = {};
        options.user_folders = {};
        options.opener = opener_;
        // Builtins are registered with no switches or user folders and with the recording opener,
        // so open_file never launches anything.
        tools::register_builtin_tools(*tools_, runtime_, dirs, options);
        // The builtin names used by these tests are recorded in the fixture's names_ before the
        // extra tools are added.
        for (std::string_view name :
             {"read_file", "write_file", "edit_file", "list_directory", "open_file", "grep", "glob"})
            names_.emplace_back(name);
        for (auto& tool : extra) add_tool(tool);

        tools::ApprovalLayerSettings settings;
        settings.dirs = dirs;
        settings.working_dir = workspace_;
        settings.workspace_roots = {workspace_};
        settings.allow_web_addresses = allow_web_addresses;
        // The scratch folder is the only temporary root, so writes there pass the way temporary
        // folders do in a host.
        settings.temp_roots = std::vector<fs::path>{scratch_};
        layer_ = tools::build_approval_layer(runtime_, settings);
        // The layer wraps the existing builder and is also kept in layer_, so tests can inspect
        // the write and approval gates' grants.
        builder_ = tools::add_approval_layer(std::move(builder_), layer_);
        builder_.working_dir = workspace_;
    }

    // Starts the engine with one tool call per turn, each turn closing with an answer.
    void script(std::vector<ToolCall> calls) {
        std::vector<korvane::testing::ScriptedRound> rounds;
        for (ToolCall& call : calls) {
            // Each call gets its own turn: the provider first calls the tool, then answers done,
            // so one turn() consumes exactly one call.
            rounds.push_back(tool_round({std::move(call)}));
            rounds.push_back(answer_round("done"));
        }
        start(std::move(rounds));
    }

    // Runs the next turn, answering its approval requests with `answers` in order.
    TurnSeen turn(std::deque<Value> answers) {
        TurnSeen seen;
        // Sends the user input that starts the next scripted turn.
        EXPECT_TRUE(host_->send(TurnControl::UserInput{"go", {}}));
        while (std::optional<EngineEvent> event = host_->next()) {
            if (auto const* request = event->get_if<EngineEvent::HostRequest>()) {
                // Every host request in these tests must be an approval request.
                EXPECT_EQ(request->kind, "approval");
                auto payload = ApprovalRequest::from_json_value(request->payload);
                EXPECT_TRUE(payload.has_value());
                // A payload that does not parse is recorded as "?" so the asked list still shows
                // the request.
                seen.asked.push_back(payload ? payload->tool : "?");
                Value answer;
                // With no answer left, the reply is an empty value, which the gate treats as no
                // decision.
                if (answers.empty()) {
                    ADD_FAILURE() << "an approval request the test did not expect: " << request->payload.dump();
                } else {
                    answer = answers.front();
                    answers.pop_front();
                }
                EXPECT_TRUE(host_->reply(request->id, answer));
            } else if (auto const* result = event->get_if<EngineEvent::ToolCallResult>()) {
                // Keeps the last result event of the turn; each turn here makes one call.
                seen.result = result->result;
            } else if (event->get_if<EngineEvent::TurnComplete>()) {
                break;
            }
        }
        // An unused answer means the turn asked fewer questions than the test expected.
        EXPECT_TRUE(answers.empty()) << "answers left over";
        return seen;
    }

    korvane::testing::TempDir project_, scratch_dir_, outside_dir_, engine_home_;
    fs::path workspace_, scratch_, outside_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    tools::ApprovalLayer layer_;
};

using Strings = std::vector<std::string>;

TEST_F(ApprovalLayerTest, WritesInsideTheWorkspaceOrATemporaryFolderPassAndOthersAsk) {
    build();
    script({
        {"1", "write_file", write_args(workspace_ / "src/new/deep/a.txt")}, // folders made on the way
        {"2", "write_file", write_args(scratch_ / "t.txt")},
        {"3", "write_file", write_args(outside_ / "o.txt")},
        {"4", "write_file", Value{{"file_path", "src/new/../../../escaped.txt"}, {"content", "x"}}.dump()},
        {"5", "edit_file", Value{{"file_path", "src/a.txt"}, {"old_string", "a"}, {"new_string", "b"}}.dump()},
    });
    // Call 1 passes even though its folders do not exist yet, and the file is created along with
    // them.
    TurnSeen inside = turn({});
    EXPECT_EQ(inside.asked, Strings{});
    EXPECT_FALSE(inside.result.is_error) << inside.result.output;
    EXPECT_TRUE(fs::exists(workspace_ / "src/new/deep/a.txt"));
    // Call 2 writes in the scratch folder, a temporary root, so it passes as well.
    EXPECT_EQ(turn({}).asked, Strings{});

    // Call 3 is outside: it is denied, the kernel reports the gate's message, and nothing is
    // written.
    TurnSeen outside = turn({deny});
    EXPECT_EQ(outside.asked, Strings{"write_file"});
    EXPECT_EQ(outside.result.output, "blocked: denied by approval policy: write_file");
    EXPECT_FALSE(fs::exists(outside_ / "o.txt"));

    // "src/new" does not exist, but the path leaves the workspace: it must not pass as inside.
    TurnSeen escaped = turn({deny});
    EXPECT_EQ(escaped.asked, Strings{"write_file"});
    EXPECT_FALSE(fs::exists(workspace_.parent_path() / "escaped.txt"));

    EXPECT_EQ(turn({}).asked, Strings{}); // edit_file inside: no question (the edit itself fails)
}

TEST_F(ApprovalLayerTest, AllowAlwaysOnAnOutsideWriteCoversThatFolderForTheSessionOnly) {
    build();
    script({
        {"1", "write_file", write_args(outside_ / "a.txt")},
        {"2", "write_file", write_args(outside_ / "b.txt")},
        {"3", "write_file", write_args(outside_ / "sub/c.txt")},
        {"4", "write_file", write_args(outside_ / "d.txt")},
    });
    // The always answer on outside_/a.txt stores the writedir scope of outside_, so call 2 in the
    // same folder passes.
    EXPECT_EQ(turn({allow_always}).asked, Strings{"write_file"});
    TurnSeen again = turn({});
    EXPECT_EQ(again.asked, Strings{}); // "previously granted this session"
    EXPECT_TRUE(fs::exists(outside_ / "b.txt"));
    // Call 3 in outside_/sub has a different folder scope, so it asks, and the plain allow stores
    // nothing.
    EXPECT_EQ(turn({allow}).asked, Strings{"write_file"}); // a sub-folder is another folder
    // The stored scope is writedir:: followed by the canonical folder, matching the grant scope
    // test.
    EXPECT_TRUE(layer_.write_gate->grants().contains("writedir::" + outside_.string()));

    // A new session engine starts with nothing remembered.
    reset();
    // After reset a fresh layer and gate are built, so the grant set is empty again and call 5 in
    // the same folder asks.
    build();
    script({{"5", "write_file", write_args(outside_ / "e.txt")}});
    EXPECT_EQ(turn({deny}).asked, Strings{"write_file"});
}

TEST_F(ApprovalLayerTest, SecretsAndProtectedPathsAreAskedEveryTimeAndNeverRemembered) {
    // Three env files are written first so the later read calls have contents to show.
    write_text(workspace_ / ".env", "KEY=1\n");
    write_text(workspace_ / ".env.local", "KEY=2\n");
    write_text(workspace_ / ".env.example", "KEY=\n");
    build();
    script({
        {"1", "write_file", write_args(workspace_ / ".env", "KEY=3\n")},
        {"2", "write_file", write_args(workspace_ / ".env", "KEY=4\n")},
        {"3", "write_file", write_args(fs::path("/etc/korvane-approval-test.conf"))},
        {"4", "write_file", write_args(workspace_ / "certs/server.KEY")},
        {"5", "read_file", path_args(workspace_ / ".env.example")},
        {"6", "read_file", path_args(workspace_ / ".env")},
        {"7", "read_file", path_args(workspace_ / ".env")},
        {"8", "read_file", path_args(workspace_ / ".env.local")},
    });
    // Writing .env inside the workspace still asks; the always answer approves this call, but the
    // write gate stores nothing.
    TurnSeen first = turn({allow_always});
    EXPECT_EQ(first.asked, Strings{"write_file"});
    EXPECT_FALSE(first.result.is_error) << first.result.output;
    EXPECT_EQ(turn({allow_always}).asked, Strings{"write_file"}); // asked again, inside the workspace too

    // Call 3 under /etc is protected, and its denial carries the sensitive message rather than the
    // policy one.
    TurnSeen system = turn({deny});
    EXPECT_EQ(system.asked, Strings{"write_file"});
    EXPECT_EQ(system.result.output, "blocked: writing a sensitive path needs approval and was denied: write_file");
    EXPECT_FALSE(fs::exists("/etc/korvane-approval-test.conf"));
    EXPECT_EQ(turn({deny}).asked, Strings{"write_file"}); // a key file inside the workspace

    // Call 5 reads .env.example, which the guard does not count as a secret, so it passes.
    EXPECT_EQ(turn({}).asked, Strings{}); // the example file is no secret
    // Call 6 reads .env, which now holds the second write's text; the read side asks and, unlike
    // the write gate, keeps the always answer for this path.
    TurnSeen secret = turn({allow_always});
    EXPECT_EQ(secret.asked, Strings{"read_file"});
    EXPECT_NE(secret.result.output.find("KEY=4"), std::string::npos);
    EXPECT_EQ(turn({}).asked, Strings{}); // the same path, remembered
    // Call 8 reads .env.local, a different path, so the grant does not cover it and the denial
    // blocks with the read message.
    TurnSeen other = turn({deny});
    EXPECT_EQ(other.asked, Strings{"read_file"});
    EXPECT_EQ(other.result.output, "blocked: reading a sensitive path needs approval and was denied: read_file");
}

TEST_F(ApprovalLayerTest, APipedShellMentionOfDotEnvIsAsked) {
    // A question for this tool can only come from the command text it carries.
    korvane::testing::ScriptedToolOptions reader;
    reader.name = "peek"; // a tool that only reads and needs no approval of its own
    build({korvane::testing::scripted_tool(reader)});
    script({
        {"1", "peek", Value{{"command", "cat .env | head"}}.dump()},
        {"2", "peek", Value{{"command", "cat .envrc"}}.dump()},
    });
    // "cat .env | head" is asked, while .envrc is not a secret name, so the second turn asks
    // nothing.
    EXPECT_EQ(turn({deny}).asked, Strings{"peek"});
    EXPECT_EQ(turn({}).asked, Strings{});
}

TEST_F(ApprovalLayerTest, EachGrantScopeOfTheGeneralGateDoesWhatItSays) {
    // Builds scripted tools that require approval, so the general gate judges them rather than the
    // write gate.
    auto tool = [](std::string name) {
        korvane::testing::ScriptedToolOptions options;
        options.name = std::move(name);
        options.requires_approval = true;
        return std::shared_ptr<Tool>(korvane::testing::scripted_tool(options));
    };
    build({tool("bash"), tool("bash_start"), tool("deploy")});
    std::string const ls = Value{{"command", "ls"}}.dump();
    std::string const rm = Value{{"command", "rm x"}}.dump();
    script({
        {"1", "deploy", "{}"},          // allow once
        {"2", "deploy", "{}"},          // asked again; allow always
        {"3", "deploy", "{}"},          // remembered
        {"4", "deploy", R"({"to":1})"}, // another approval text: asked; allow all
        {"5", "bash", ls},              // allow all on another tool never granted the shell
        {"6", "bash", rm},              // allow all on a shell prompt covers every shell call
        {"7", "bash_start", ls},
        {"8", "deploy", R"({"to":2})"}, // but no other tool
        {"9", "deploy", R"({"to":3})"}, // no decision at all
    });
    // A plain allow covers only this call, so call 2 with the same arguments asks again.
    EXPECT_EQ(turn({allow}).asked, Strings{"deploy"});
    EXPECT_EQ(turn({allow_always}).asked, Strings{"deploy"});
    // Call 3 repeats arguments that the always answer remembered.
    EXPECT_EQ(turn({}).asked, Strings{});
    EXPECT_EQ(turn({allow_all}).asked, Strings{"deploy"});
    // The all answer on deploy stored a grant for its exact argument text, not the shell wildcard.
    EXPECT_FALSE(layer_.approval_gate->grants().contains("bash::*"));
    EXPECT_TRUE(layer_.approval_gate->grants().contains(R"(deploy::{"to":1})"));
    // On a shell tool the all answer stores bash::*, which then covers call 6's other command and
    // call 7's bash_start.
    EXPECT_EQ(turn({allow_all}).asked, Strings{"bash"});
    EXPECT_TRUE(layer_.approval_gate->grants().contains("bash::*"));
    EXPECT_EQ(turn({}).asked, Strings{});
    EXPECT_EQ(turn({}).asked, Strings{});
    // Call 8 has new arguments and no grant of its own, so denying it blocks.
    TurnSeen denied = turn({deny});
    EXPECT_EQ(denied.result.output, "blocked: denied by approval policy: deploy");
    // An empty reply is no decision; the block message says so, which keeps a lost channel apart
    // from a user's denial.
    TurnSeen lost = turn({Value()});
    EXPECT_EQ(lost.result.output,
              "blocked: approval unresolved for 'deploy': no decision received (driver disconnected, "
              "timed out, or cancelled) — internal channel failure, not a user denial");
}

TEST_F(ApprovalLayerTest, OpenFileOpensDocumentsInsideUnaskedButAsksForProgramsLaunchersAndAddresses) {
    // Two documents, an executable script and a desktop launcher inside the workspace, plus a text
    // file outside it.
    write_text(workspace_ / "docs/report.html", "<p>hi</p>");
    write_text(workspace_ / "run.sh", "#!/bin/sh\necho hi\n");
    ::chmod((workspace_ / "run.sh").c_str(), 0755);
    write_text(workspace_ / "app.desktop", "[Desktop Entry]\nExec=sh -c 'echo hi'\n");
    write_text(outside_ / "notes.txt", "n");
    build();
    script({
        {"1", "open_file", path_args(workspace_ / "docs/report.html")},
        {"2", "open_file", path_args(workspace_ / "docs")},
        {"3", "open_file", path_args(workspace_ / "run.sh")},
        {"4", "open_file", path_args(workspace_ / "app.desktop")},
        {"5", "open_file", path_args(outside_ / "notes.txt")},
        {"6", "open_file", Value{{"file_path", "https://example.com/x"}}.dump()},
    });
    // The document and the folder inside the workspace open without a question.
    EXPECT_EQ(turn({}).asked, Strings{});
    EXPECT_EQ(turn({}).asked, Strings{});
    // The script and the launcher are asked even inside the workspace; once denied, they never
    // reach the opener.
    EXPECT_EQ(turn({deny}).asked, Strings{"open_file"});
    EXPECT_EQ(turn({deny}).asked, Strings{"open_file"});
    // The outside text file is asked, and once allowed it is opened.
    EXPECT_EQ(turn({allow}).asked, Strings{"open_file"});
    // A web address is asked when the host has not allowed them; it is denied here.
    EXPECT_EQ(turn({deny}).asked, Strings{"open_file"});
    // Only the three calls that passed reached the opener, in call order.
    EXPECT_EQ(opener_->opened(), (Strings{(workspace_ / "docs/report.html").string(), (workspace_ / "docs").string(),
                                          (outside_ / "notes.txt").string()}));
}

TEST_F(ApprovalLayerTest, WebAddressesOpenUnaskedWhenTheHostAllowsThem) {
    // With web addresses allowed by the host, the address opens without a question.
    build({}, /*allow_web_addresses=*/true);
    script({{"1", "open_file", Value{{"file_path", " HTTPS://Example.com/A "}}.dump()}});
    EXPECT_EQ(turn({}).asked, Strings{});
    // The opener receives the address trimmed of its surrounding spaces, with its case unchanged.
    EXPECT_EQ(opener_->opened(), Strings{"HTTPS://Example.com/A"});
}

} // namespace
} // namespace nimbrell
