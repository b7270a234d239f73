/*
 * Tests BashTool with a fixture that builds it on the default shell runner of a real runtime. A
 * temporary folder serves as the working directory, and the credential guard is rooted in a "home"
 * folder inside it. Each call blocks on execute. The cases cover output composition, argument
 * errors and timeout clamping with their notes, and that time-outs and cancellation kill the
 * command's whole process group. They also check that background writers do not hold a call open,
 * that processes which leave the group survive, the policy answers, and the NUL redirect rewrite.
 * Process liveness is read from /proc.
 */
#include "engine/capabilities/tools/bash/bash_tool.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::bash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether process `pid` still runs (a zombie waiting to be reaped counts as gone).
bool alive(pid_t pid) {
    // The state letter sits two characters after the last ')'; rfind is used because the command
    // name inside the parentheses may itself contain ')'. A missing stat file counts as not alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    std::size_t const close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Waits for an event outside the test's control (a process ending, a file appearing), bounded.
template <class F>
bool bash_eventually(F done) {
    // Polls up to 500 times at 10 ms, about five seconds, then checks one last time.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Yields 0 when the file is missing or holds no number, which is why callers assert a positive
// pid.
pid_t read_pid(fs::path const& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

class BashToolTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so dir and runtime already exist when tool is
    // built from them.
    BashToolTest() : tool(attach_default_shell(settings(), runtime)) {}

    ShellToolSettings settings() {
        ShellToolSettings s;
        // user_home is left unset, so only the guard's own rules apply to protected writes.
        s.guard = sensitive_path::build_credential_guard(dir / "home", ".nimbrell");
        return s;
    }
    ToolContext context() {
        ToolContext c;
        c.working_dir = dir.path();
        return c;
    }
    // A missing result is recorded as a test failure, and an empty ToolResult is returned so the
    // remaining checks still run.
    ToolResult call(std::string const& arguments) {
        auto result = runtime.block_on(tool.execute(arguments, context()));
        EXPECT_TRUE(result);
        return result ? *result : ToolResult{};
    }
    // Building the JSON through dump escapes quotes and backslashes in the command.
    static std::string args(std::string const& command) {
        korvane::json::Value value = korvane::json::Value::object();
        value["command"] = command;
        return value.dump();
    }

    korvane::testing::TempDir dir;
    korvane::async::Runtime runtime;
    BashTool tool;
};

// Every case expects is_error false, including non-zero exits and a death by signal. The "\r" case
// checks that carriage-return progress keeps only the last segment ("10%\r100%" becomes "100%").
// The environment case checks the variables the runner sets for non-interactive use.
TEST_F(BashToolTest, OutputExitCodesAndStderr) {
    struct {
        std::string command;
        std::string output;
    } const cases[] = {
        {"echo hi", "hi\n"},
        {"true", "(no output)"},
        {"exit 3", "[exit code 3]"},
        {"printf partial; exit 2", "partial\n[exit code 2]"},
        {"echo a; echo b >&2", "a\n[stderr]\nb\n"},
        {"echo a; echo '   ' >&2", "a\n"},
        {"echo oops >&2; exit 1", "[stderr]\noops\n[exit code 1]"},
        {"kill -9 $$", "[process terminated by signal]"},
        {"printf '\\033[31mred\\033[0m\\n10%%\\r100%%\\n'", "red\n100%\n"},
        {"pwd", dir.path().string() + "\n"},
        {"echo $TERM $PAGER $GIT_PAGER $GIT_TERMINAL_PROMPT $PYTHONIOENCODING", "dumb cat cat 0 utf-8\n"},
        // The Windows spelling of the null device reaches /dev/null; no file "NUL" appears.
        {"ls /nonexistent 2>NUL; test -e NUL && echo file || echo none", "none\n"},
        // Output in a legacy Chinese code page is decoded.
        {"printf '\\xb1\\xe0\\xd2\\xeb\\xca\\xa7\\xb0\\xdc\\n'", "\xE7\xBC\x96\xE8\xAF\x91\xE5\xA4\xB1\xE8\xB4\xA5\n"},
    };
    for (auto const& c : cases) {
        ToolResult const result = call(args(c.command));
        EXPECT_EQ(result.output, c.output) << c.command;
        EXPECT_FALSE(result.is_error) << c.command;
    }
}

// A zero timeout becomes 1 s, so "sleep 30" times out. Since 1 is not the maximum, the "pass a
// larger `timeout`" text is used, and the clamp note still follows the error.
TEST_F(BashToolTest, ArgumentsTimeoutsAndTheirNotes) {
    ToolResult const missing = call(R"({"timeout":5})");
    EXPECT_TRUE(missing.is_error);
    EXPECT_EQ(missing.output, "bash: invalid arguments: missing field `command` at line 1 column 13. Expected "
                              "{\"command\":\"<shell command>\"}.");
    EXPECT_TRUE(call(R"({"command":5})").is_error);

    ToolResult const clamped = call(R"({"command":"echo ok","timeout":900})");
    EXPECT_FALSE(clamped.is_error);
    EXPECT_EQ(clamped.output,
              "ok\n\n\n(note: `timeout` clamped to 300s \u2014 this tool allows 1\u2013300s; you requested 900s.)");

    ToolResult const timed_out = call(R"({"command":"sleep 30","timeout":0})");
    EXPECT_TRUE(timed_out.is_error);
    EXPECT_EQ(timed_out.output,
              "bash: timed out after 1s \u2014 pass a larger `timeout` (up to 300s) if this command legitimately "
              "needs longer, or run it with `bash_start` to background it.\n\n(note: `timeout` clamped to 1s "
              "\u2014 this tool allows 1\u2013300s; you requested 0s.)");
}

// The first grandchild ignores SIGTERM, and the second is started from a subshell that exits at
// once. Both pids are written to files so the test can see whether they died.
TEST_F(BashToolTest, TimeOutAndCancellationKillTheWholeGroup) {
    // A grandchild that ignores SIGTERM and one that double-forks stay in the command's group.
    std::string const script = "bash -c 'trap \"\" TERM; echo $$ > " + (dir / "stubborn").string() +
                               "; sleep 300' & (sleep 300 & echo $! > " + (dir / "orphan").string() + ") ; sleep 300";
    ToolResult const timed_out = call(R"({"command":)" + korvane::json::Value(script).dump() + R"(,"timeout":1})");
    EXPECT_TRUE(timed_out.output.starts_with("bash: timed out after 1s")) << timed_out.output;
    pid_t const stubborn = read_pid(dir / "stubborn");
    pid_t const orphan = read_pid(dir / "orphan");
    ASSERT_GT(stubborn, 0);
    ASSERT_GT(orphan, 0);
    // Both being gone shows the time-out reached the whole group, including a process that ignores
    // SIGTERM.
    EXPECT_TRUE(bash_eventually([&] { return !alive(stubborn) && !alive(orphan); }));

    // The stale pid file is removed so the poll below sees only the pid from the second run.
    fs::remove(dir / "stubborn");
    korvane::async::CancellationToken cancel;
    ToolContext ctx = context();
    ctx.cancel_token = cancel;
    auto running = runtime.spawn(tool.execute(args(script), ctx));
    // Cancelling only after the pid file appears ensures the command is really running when the
    // token fires.
    ASSERT_TRUE(bash_eventually([&] { return read_pid(dir / "stubborn") > 0; }));
    pid_t const second = read_pid(dir / "stubborn");
    cancel.cancel();
    auto joined = runtime.block_on(running.join());
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ((*joined)->output, "bash: cancelled before completion.");
    EXPECT_TRUE((*joined)->is_error);
    EXPECT_TRUE(bash_eventually([&] { return !alive(second); }));
}

TEST_F(BashToolTest, ABackgroundWriterHoldingThePipesEndsCollectionSoonAfterTheExit) {
    // The writers keep the pipes busy; without a bound after the exit the call would wait for its
    // whole limit and also collect "late", written 4 s after the command ended.
    // "started" is printed before the writers start, so it always comes first.
    ToolResult const started = call(args("echo $$ > '" + (dir / "group").string() +
                                         "'; echo started; (sleep 4; echo late) & "
                                         "(while :; do echo tick; sleep 0.05; done) &"));
    // $$ is the command shell's pid; it is used as a process group id below.
    pid_t const group = read_pid(dir / "group");
    ASSERT_GT(group, 0);
    ::kill(-group, SIGKILL);
    EXPECT_FALSE(started.is_error) << started.output;
    EXPECT_TRUE(started.output.starts_with("started\n")) << started.output;
    // "late" is written four seconds after the command ended, so its absence shows collection
    // stopped soon after the exit.
    EXPECT_EQ(started.output.find("late"), std::string::npos);
}

TEST_F(BashToolTest, WhatLeavesTheGroupOrOutlivesTheCommandSurvives) {
    // A server started in the background keeps running once the command has exited.
    ToolResult const started = call(args("sleep 60 >/dev/null 2>&1 & echo $!"));
    // stoi reads the leading digits and stops at the trailing newline.
    pid_t const server = std::stoi(started.output);
    EXPECT_TRUE(alive(server));
    ::kill(server, SIGKILL);

    // A process in a session of its own is out of the group's reach, even on a time-out.
    ToolResult const escaped = call(R"({"command":"setsid sleep 60 >/dev/null 2>&1 & echo $! > )" +
                                    (dir / "setsid").string() + R"(; sleep 30","timeout":1})");
    EXPECT_TRUE(escaped.is_error);
    pid_t const loose = read_pid(dir / "setsid");
    ASSERT_GT(loose, 0);
    EXPECT_TRUE(alive(loose));
    ::kill(loose, SIGKILL);
}

TEST_F(BashToolTest, PolicyAnswers) {
    EXPECT_TRUE(tool.requires_approval(args("rm -rf src")));
    EXPECT_TRUE(tool.requires_approval("not json"));
    EXPECT_FALSE(tool.requires_approval(args("ls -la")));
    EXPECT_TRUE(tool.parallel_safe(args("grep -rn x src | head")));
    EXPECT_FALSE(tool.parallel_safe(args("git status")));
    // The tool as a whole reports not read-only, while parallel_safe answers per call.
    EXPECT_FALSE(tool.is_read_only());
    EXPECT_EQ(tool.approval_text("not json"), "not json");
    EXPECT_EQ(tool.approval_text(args("ls   -la")), "");
    EXPECT_EQ(tool.approval_text(args("cat   .env  # read it")), "cat .env");
    EXPECT_EQ(tool.approval_group(args("ls")), "bash");
    EXPECT_EQ(tool.approval_group(args("cat .env")), std::nullopt);
    EXPECT_EQ(tool.approval_group(args("echo x > /etc/hosts")), std::nullopt);
}

// Only a redirection target spelled "nul" in any case, outside quotes, is rewritten. "nulls",
// "nul.txt", "echo nul" and the heredoc case are left unchanged.
TEST(ShellRunner, NulRedirectRewrite) {
    struct {
        char const* in;
        char const* out;
    } const cases[] = {
        {"cmd 2>NUL", "cmd 2>/dev/null"},
        {"cmd >nul && x", "cmd >/dev/null && x"},
        {"cmd >>nul", "cmd >>/dev/null"},
        {"cmd >|nul", "cmd >|/dev/null"},
        {"cmd > nul;x", "cmd > /dev/null;x"},
        {"cmd \"> nul\"", "cmd \"> nul\""},
        {"cmd '> nul'", "cmd '> nul'"},
        {"cmd > nulls", "cmd > nulls"},
        {"cmd > nul.txt", "cmd > nul.txt"},
        {"cat <<EOF > nul\nEOF", "cat <<EOF > nul\nEOF"},
        {"echo nul", "echo nul"},
    };
    for (auto const& c : cases) EXPECT_EQ(rewrite_nul_redirects(c.in), c.out) << c.in;
}

} // namespace
} // namespace nimbrell::bash
