// The hook runner against real sh and python3 scripts in temporary folders.
#include "engine/capabilities/cc_hooks/hook_runner.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "testing/turn_fixture.hpp"

namespace nimbrell::cc_hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ConfiguredHook hook(std::string command, std::uint64_t timeout_ms = 10000) {
    return ConfiguredHook{std::move(command), std::nullopt, std::nullopt, timeout_ms, HookEvent::PreToolUse};
}

// Reads a whole file as bytes; a file that cannot be opened gives an empty string, which matters
// for /proc entries of processes that may already be gone.
std::string runner_slurp(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class HookRunnerTest : public ::testing::Test {
protected:
    // Writes an executable script into the temporary folder and gives its path.
    std::string script(std::string const& name, std::string const& text) {
        fs::path const path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        // owner_all makes the script executable, so sh can start it through its shebang line.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    }

    std::optional<HookOutput> run(ConfiguredHook const& h, std::string payload = "{}", std::string project = "") {
        // block_on wraps the task's result in an optional of its own; that outer one must be
        // present, and the inner optional, the run's output, is returned.
        auto ran = runtime_.block_on(run_hook_command(runtime_, h, std::move(project), std::move(payload)));
        EXPECT_TRUE(ran.has_value());
        return ran ? *ran : std::nullopt;
    }

    // Declared before runtime_, so the runtime is destroyed first and the temporary folder is
    // removed after it.
    korvane::testing::TempDir dir_;
    korvane::async::Runtime runtime_;
};

TEST_F(HookRunnerTest, TheAnswerIsTheLastNonBlankLine) {
    struct Case {
        std::string_view name;
        std::string command;
        std::optional<Decision> decision;
    };
    Decision block;
    block.decision = "block";
    Decision reasoned = block;
    reasoned.reason = "r";
    // The cases show that only the last non-blank line decides, that trimming strips the "\r" of
    // CRLF lines, and that an untruncated answer without a final line feed is still read.
    for (Case const& c : std::initializer_list<Case>{
             {"log then answer, blank lines after", R"(printf 'checking\n{"decision":"block"}\n\n   \n')", block},
             {"answer then log", R"(printf '{"decision":"block"}\ndone\n')", std::nullopt},
             {"CRLF lines from python",
              "python3 -c \"import sys; sys.stdout.buffer.write(b'start\\r\\n{\\\"decision\\\":\\\"block\\\","
              "\\\"reason\\\":\\\"r\\\"}\\r\\n\\r\\n')\"",
              reasoned},
             {"a key twice", R"(echo '{"reason":"a","reason":"b"}')", std::nullopt},
             {"a key of the wrong type", R"(echo '{"reason":7}')", std::nullopt},
             {"no final line feed", R"(printf '{"decision":"block"}')", block},
             {"nothing", "true", std::nullopt},
         }) {
        std::optional<HookOutput> const out = run(hook(c.command));
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->exit_code, 0) << c.name;
        EXPECT_EQ(read_decision(*out), c.decision) << c.name << ": " << out->stdout_text;
    }
    // The "\r" and the blank line after "[1,2]" are trimmed away before parsing.
    EXPECT_EQ(last_json_line("a\n[1,2]\r\n\n"), korvane::json::Value::parse("[1,2]"));
    // The last line is not JSON, so the valid JSON line before it gives nothing.
    EXPECT_EQ(last_json_line("{\"a\":1}\nnot json\n"), std::nullopt);
}

TEST_F(HookRunnerTest, ExitCodeTwoRefusesWithItsMessageUnlessTheHookCouldNotRun) {
    struct Case {
        std::string_view name;
        std::string command;
        std::optional<std::string> refusal;
    };
    for (Case const& c : std::initializer_list<Case>{
             {"stderr line", "echo '  touches production  ' >&2; exit 2", "touches production"},
             {"stdout before stderr", "echo 'from stdout'; echo 'from stderr' >&2; exit 2", "from stdout"},
             {"silent", "exit 2", std::nullopt},
             {"missing python module", "python3 -c 'import no_such_module_for_hooks'; exit 2", std::nullopt},
             {"missing command under bash", "bash -c no_such_command_for_hooks; exit 2", std::nullopt},
             {"python script that cannot open its file", "python3 /no/such/hook.py; exit 2", std::nullopt},
         }) {
        std::optional<HookOutput> const out = run(hook(c.command));
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(out->exit_code, 2) << c.name;
        EXPECT_EQ(exit_two_block_text(out->stdout_text, out->stderr_text), c.refusal)
            << c.name << ": " << out->stderr_text;
    }
}

TEST_F(HookRunnerTest, PayloadOnStdinForHooksThatReadItAndThoseThatDoNot) {
    // About 300 KB: more than a pipe holds, yet under the 1 MiB bound, so cat echoes it back
    // whole.
    std::string const payload = R"({"tool_name":"bash","big":")" + std::string(300000, 'x') + R"("})";
    std::optional<HookOutput> const echoed = run(hook("cat"), payload);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->stdout_text, payload);

    std::string const reader = script("read.py", R"(#!/usr/bin/env python3
import json, sys
print(json.load(sys.stdin)["tool_name"])
)");
    std::optional<HookOutput> const parsed = run(hook(reader), payload);
    ASSERT_TRUE(parsed);
    // print adds the line feed.
    EXPECT_EQ(parsed->stdout_text, "bash\n");

    // Exits without reading a payload larger than a pipe holds: the write fails, the run does not.
    std::optional<HookOutput> const ignoring = run(hook("echo ignored; exit 3"), payload);
    ASSERT_TRUE(ignoring);
    EXPECT_EQ(ignoring->stdout_text, "ignored\n");
    EXPECT_EQ(ignoring->exit_code, 3);
}

TEST_F(HookRunnerTest, MegabytesOfOutputStayBoundedToWholeLines) {
    // Writes 200000 lines of 100 bytes, 20,000,000 bytes, to each stream, interleaved, so both
    // must be drained for the script to finish.
    std::string const flood = script("flood.py", R"(#!/usr/bin/env python3
import sys
line = "y" * 99 + "\n"
for _ in range(200000):
    sys.stdout.write(line)
    sys.stderr.write(line)
print('{"decision":"block"}')
)");
    std::optional<HookOutput> const out = run(hook(flood));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_LE(out->stdout_text.size(), kHookOutputLimit);
    EXPECT_LE(out->stderr_text.size(), kHookOutputLimit);
    // 1,048,576 / 100 leaves 10485 whole lines, 1,048,500 bytes: above limit minus 100 (1,048,476)
    // and a multiple of 100.
    EXPECT_GT(out->stdout_text.size(), kHookOutputLimit - 100);
    EXPECT_EQ(out->stdout_text.size() % 100, 0u); // whole lines only
    // The decision printed last lies far past the bound and is dropped with the rest.
    EXPECT_EQ(read_decision(*out), std::nullopt); // the cut-off answer is never guessed at
}

TEST_F(HookRunnerTest, EnvironmentWorkingFolderAndDecoding) {
    // Prints five fields split by '|': both project variables, both plugin-root variables and the
    // physical working folder.
    std::string const show = R"(printf '%s|%s|%s|%s|%s' "$NIMBRELL_PROJECT_DIR" "$CLAUDE_PROJECT_DIR" )"
                             R"sh("$CLAUDE_PLUGIN_ROOT" "$NIMBRELL_PLUGIN_ROOT" "$(pwd -P)")sh";
    // Canonical so the path matches pwd -P even when the temporary folder sits behind symlinks.
    std::string const project = fs::canonical(dir_.path()).string();
    std::optional<HookOutput> const in_project = run(hook(show), "{}", project);
    ASSERT_TRUE(in_project);
    EXPECT_EQ(in_project->stdout_text, project + "|" + project + "|||" + project);

    ConfiguredHook plugin = hook(show);
    plugin.plugin_root = "/opt/plugins/fmt";
    std::optional<HookOutput> const from_plugin = run(plugin);
    ASSERT_TRUE(from_plugin);
    // With no project folder, the project variables are empty and the working folder stays the
    // test's own.
    EXPECT_EQ(from_plugin->stdout_text, "||/opt/plugins/fmt|/opt/plugins/fmt|" + fs::current_path().string());

    // A project folder that is not a directory is still exported, the working folder stays ours.
    std::optional<HookOutput> const gone = run(hook(show), "{}", "/no/such/project");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->stdout_text, "/no/such/project|/no/such/project|||" + fs::current_path().string());

    // Bytes that are not UTF-8 are decoded, never rejected.
    std::optional<HookOutput> const gbk =
        run(hook(R"sh(python3 -c "import sys; sys.stdout.buffer.write('中文输出'.encode('gbk'))")sh"));
    ASSERT_TRUE(gbk);
    EXPECT_EQ(gbk->stdout_text, "中文输出");
}

TEST_F(HookRunnerTest, HooksRunTogetherAndAnswerInListOrder) {
    // The first waits for the second: run one after the other, the first would reach its limit.
    fs::path const flag = dir_ / "flag";
    // The first polls for the flag file that only the second creates; both have the 10 s default
    // limit.
    ConfiguredHook const first = hook("while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; echo first");
    ConfiguredHook const second = hook("touch '" + flag.string() + "'; echo second");
    auto ran = runtime_.block_on(run_hooks_together(runtime_, {&first, &second}, "", "{}"));
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(ran->size(), 2u);
    ASSERT_TRUE((*ran)[0] && (*ran)[1]);
    EXPECT_EQ((*ran)[0]->stdout_text, "first\n");
    EXPECT_EQ((*ran)[1]->stdout_text, "second\n");
}

// Polls up to 500 times at 10 ms, about 5 s, before giving up.
bool process_gone(pid_t pid) {
    // Reaped, or a zombie waiting for its new parent: either way it runs no more.
    for (int i = 0; i < 500; ++i) {
        // Signal 0 only probes; ESRCH means the process no longer exists.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::string const stat = runner_slurp("/proc/" + std::to_string(pid) + "/stat");
        // The state field follows the last ')', since the command name in parentheses may itself
        // hold ')' or spaces; it sits two characters after it, past ") ".
        std::size_t const close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(HookRunnerTimeout, PastItsLimitARunGivesNothingAndItsWholeGroupIsKilled) {
    // A manual clock lets the limit elapse only when the test advances it.
    auto clock = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime(korvane::testing::on_clock(clock));
    korvane::testing::TempDir dir;
    fs::path const pids = dir / "pids";
    // The shell writes its own pid ($$) and the background sleep's ($!) to a temporary file and
    // renames it, so the reader never sees half a file; wait keeps the shell alive as long as the
    // sleep.
    ConfiguredHook const slow = hook("sleep 600 & echo \"$$ $!\" > '" + pids.string() + ".tmp'; mv '" + pids.string() +
                                         ".tmp' '" + pids.string() + "'; wait",
                                     5000);
    auto handle = runtime.spawn(run_hook_command(runtime, slow, "", "{}"));
    // Waits for the run to arm its one timer, since advancing earlier would move the clock before
    // the limit exists.
    ASSERT_TRUE(clock->wait_for_timers(1, 10s));
    for (int i = 0; i < 1000 && !fs::exists(pids); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream written(runner_slurp(pids));
    pid_t shell = 0, sleeper = 0;
    written >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);

    // One millisecond short of the 5000 ms limit the run is still going; the next millisecond
    // makes it due.
    clock->advance(4999ms);
    EXPECT_FALSE(handle.is_finished());
    clock->advance(1ms);
    auto result = handle.wait();
    ASSERT_TRUE(result.has_value());
    // The outer optional is present, and the run itself gave no output because it timed out.
    EXPECT_EQ(*result, std::nullopt);
    // Both the shell and its background sleep are gone, so the whole group was killed, not just
    // the shell.
    EXPECT_TRUE(process_gone(shell));
    EXPECT_TRUE(process_gone(sleeper));
}

TEST_F(HookRunnerTest, AZeroLimitIsAlreadyDue) {
    // The zero limit becomes a one-tick timeout, which fires long before the five-second sleep
    // ends and "late" could be printed.
    EXPECT_EQ(run(hook("sleep 5; echo late", 0)), std::nullopt);
}

} // namespace
} // namespace nimbrell::cc_hooks
