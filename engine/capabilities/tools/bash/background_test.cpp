/*
 * Tests the background-job tools with real shell commands run through the default shell runner.
 * The three tools share a private JobTable, so ids start at "bg-1" and the process-wide table is
 * not touched. Jobs end asynchronously on the runtime, so tests wait with `eventually` and look at
 * the table directly through `job_is` rather than polling, since a poll would collect a finished
 * job.
 */
#include "engine/capabilities/tools/bash/background.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::bash {
namespace {

using namespace std::chrono_literals;

// Waits for an event outside the test's control (a job's process ending), bounded.
template <class F>
bool eventually(F done) {
    // Up to 1000 checks 10 ms apart, about ten seconds, then one last check.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class BackgroundJobsTest : public ::testing::Test {
protected:
    // `dir`, `runtime` and `table` are declared before the tools, so they are built first and can
    // be used here; the tools are destroyed first, so BashStartTool's destructor cancels its jobs
    // while the runtime still exists.
    BackgroundJobsTest()
        : start(runtime, attach_default_shell(ShellToolSettings{}, runtime), table), poll(table), kill(table) {}

    ToolResult call(Tool& tool, std::string const& arguments) {
        ToolContext context;
        context.working_dir = dir.path();
        auto result = runtime.block_on(tool.execute(arguments, context));
        EXPECT_TRUE(result);
        return result ? *result : ToolResult{};
    }
    // Takes the id from "Started background job bg-1. Collect ..." as the text after the prefix up
    // to the first period.
    std::string started(std::string const& command) {
        korvane::json::Value value = korvane::json::Value::object();
        value["command"] = command;
        ToolResult const result = call(start, value.dump());
        EXPECT_FALSE(result.is_error) << result.output;
        std::string const prefix = "Started background job ";
        std::string id = result.output.substr(prefix.size());
        return id.substr(0, id.find('.'));
    }
    std::string job(std::string const& id) { return R"({"job_id":")" + id + R"("})"; }
    // Whether the job's state satisfies `test`, without polling it (which could collect it).
    bool job_is(std::string const& id, int state, bool still_writing) {
        std::lock_guard guard(table->lock);
        auto found = table->jobs.find(id);
        if (found == table->jobs.end()) return false;
        std::lock_guard status(found->second.shared->status_lock);
        return found->second.shared->state == state && found->second.shared->still_writing == still_writing &&
               (state == 0 || still_writing || !found->second.shared->supervising);
    }

    korvane::testing::TempDir dir;
    korvane::async::Runtime runtime;
    std::shared_ptr<JobTable> table = std::make_shared<JobTable>();
    BashStartTool start;
    BashPollTool poll;
    BashKillTool kill;
};

TEST_F(BackgroundJobsTest, StartPollCollect) {
    // "exit 4" runs after both echoes, so the job exits with code 4 and both lines are buffered.
    std::string const first = started("echo hello; echo oops && exit 4");
    EXPECT_EQ(first, "bg-1");
    ASSERT_TRUE(eventually([&] { return job_is(first, 1, false); }));
    // Finished but not yet collected: nothing left to stop.
    EXPECT_EQ(call(kill, job(first)).output,
              "Background job bg-1 (`echo hello; echo oops && exit 4`) had already finished (exited (code 4)); "
              "nothing was running to stop. Poll it once more to collect its output.");
    EXPECT_EQ(call(poll, job(first)).output, "hello\noops\nstatus: exited (code 4)");
    ToolResult const gone = call(poll, job(first));
    EXPECT_TRUE(gone.is_error);
    EXPECT_EQ(gone.output, "bash_poll: no background job 'bg-1' (already finished-and-collected, or never started)");
    EXPECT_EQ(call(kill, job(first)).output, "bash_kill: no background job 'bg-1'");
    // Ids are never reused, also after a collection.
    EXPECT_EQ(started("true"), "bg-2");

    EXPECT_EQ(call(start, "{}").output, "bash_start: invalid arguments: missing field `command` at line 1 column 2. "
                                        "Expected {\"command\":\"<shell command>\"}.");
    // A job id that is a number, not a string, is refused.
    EXPECT_TRUE(call(poll, R"({"job_id":3})").is_error);
    EXPECT_TRUE(start.requires_approval(R"({"command":"sudo make install"})"));
    EXPECT_FALSE(start.requires_approval(R"({"command":"make"})"));
    EXPECT_TRUE(poll.is_read_only());
}

TEST_F(BackgroundJobsTest, TheBufferKeepsTheNewestBytes) {
    // 300000 'a' bytes plus "END" make 300003; the buffer keeps the last 262144, which are 262141
    // 'a' bytes and "END", and the cursor at 0 lies before the kept part, so the dropped note is
    // shown.
    std::string const id = started("head -c 300000 /dev/zero | tr '\\0' a; printf END");
    ASSERT_TRUE(eventually([&] { return job_is(id, 1, false); }));
    std::string const output = call(poll, job(id)).output;
    std::string const expected = "[earlier output dropped \u2014 buffer is capped]\n" + std::string(262'141, 'a') +
                                 "END\nstatus: exited (code 0)";
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected);
}

TEST_F(BackgroundJobsTest, RunningPollsThenKill) {
    std::string const pid_file = (dir / "pid").string();
    std::string const id = started("echo $$ > " + pid_file + "; echo first; sleep 300");
    ASSERT_TRUE(eventually([&] { return std::ifstream(pid_file).peek() != EOF; }));
    // Waits until the pump has stored output, so the first poll is sure to see "first"; the second
    // poll has nothing new.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(table->lock);
        return table->jobs.at(id).shared->total > 0;
    }));
    EXPECT_EQ(call(poll, job(id)).output, "first\nstatus: running");
    EXPECT_EQ(call(poll, job(id)).output, "status: running");
    EXPECT_EQ(call(kill, job(id)).output, "Signalled background job " + id + " (`echo $$ > " + pid_file +
                                              "; echo first; sleep 300`) to stop. Poll it once more to collect "
                                              "final output.");
    ASSERT_TRUE(eventually([&] { return job_is(id, 2, false); }));
    EXPECT_EQ(call(poll, job(id)).output, "status: killed");
    EXPECT_TRUE(call(poll, job(id)).is_error);
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    // The shell's pid from the file must disappear after the kill; kill with signal 0 only checks
    // that the process exists.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST_F(BackgroundJobsTest, ChildrenStillWritingAfterTheExit) {
    // The background loop keeps the job's pipes open after the shell exits, so the job reads
    // exited and still writing until bash_kill stops it.
    std::string const id = started("echo parent done; (while true; do echo tick; sleep 0.05; done) &");
    ASSERT_TRUE(eventually([&] { return job_is(id, 1, true); }));
    std::string const still = call(poll, job(id)).output;
    EXPECT_TRUE(still.starts_with("parent done\n")) << still;
    EXPECT_TRUE(still.ends_with("status: exited (code 0); what it started is still running and writing here "
                                "\u2014 keep polling, or stop it with bash_kill"))
        << still;
    EXPECT_TRUE(call(kill, job(id)).output.starts_with("Signalled background job " + id));
    ASSERT_TRUE(eventually([&] { return job_is(id, 2, false); }));
    EXPECT_TRUE(call(poll, job(id)).output.ends_with("status: killed"));
}

TEST_F(BackgroundJobsTest, TheJobLimit) {
    {
        std::lock_guard guard(table->lock);
        // Fills the table with 64 finished, uncollected jobs whose supervisors are marked done,
        // reaching max_background_jobs.
        for (int i = 0; i < 64; ++i) {
            auto shared = std::make_shared<JobShared>();
            shared->state = 1;
            shared->supervising = false;
            table->jobs.emplace("old-" + std::to_string(i),
                                JobEntry{"true", shared, {}, std::make_shared<DefaultShellRunner>(runtime), 0});
        }
    }
    ToolResult const refused = call(start, R"({"command":"true"})");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output,
              "bash_start: too many background jobs (limit 64); poll or kill existing ones before starting more.");
    // Polling one collects it, which frees a slot, so the next start succeeds.
    EXPECT_EQ(call(poll, job("old-0")).output, "status: exited (code 0)");
    EXPECT_FALSE(call(start, R"({"command":"true"})").is_error);
}

} // namespace
} // namespace nimbrell::bash
