// Background shell jobs: `bash_start` starts a command without a time limit and answers with a
// job id at once, `bash_poll` returns what the job wrote since the last poll and how it stands,
// `bash_kill` stops the job's process group. A job runs through the same runner as `bash`.
//
// A pump task gathers a job's output (both streams in arrival order) into a buffer that keeps the
// newest 256 KiB; a supervisor task records how the job ended. When the command exits while
// processes it started still hold its pipes, the job reads "exited" and "still writing" until they
// let go or `bash_kill` stops them. The job table is shared by every engine of the process (ids
// "bg-<n>" are never reused, at most 64 jobs at a time); an entry stays until a poll collects the
// job's end. Jobs end, killed, when the tool that started them goes (its engine is torn down).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/async/cancellation.hpp"
#include "engine/capabilities/tools/bash/bash_tool.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class TaskGroup;
}

namespace nimbrell::bash {

// The most jobs the table holds, finished but uncollected ones included.
inline constexpr std::size_t max_background_jobs = 64;
// The most output bytes a job keeps between two polls.
inline constexpr std::size_t job_buffer_bytes = 262'144;

// What a job's pump and supervisor share with polls; each half behind its own lock.
struct JobShared {
    std::mutex output_lock;
    std::string bytes;       // the newest output, at most job_buffer_bytes
    std::uint64_t total = 0; // every byte ever received

    std::mutex status_lock;
    int state = 0; // 0 running, 1 exited, 2 killed
    int code = 0;
    bool still_writing = false;
    bool supervising = true; // false once the supervisor has ended
};

// One job as the table keeps it.
struct JobEntry {
    std::string command;
    std::shared_ptr<JobShared> shared;
    korvane::async::CancellationToken stop; // a stop request
    std::shared_ptr<ShellRunner> runner;    // decodes the output at poll time
    std::uint64_t read_cursor = 0;
};

// The jobs of the process, by id.
class JobTable {
public:
    // The table every engine of this process shares: the limit and the ids are the process's.
    static std::shared_ptr<JobTable> const& process();

    std::mutex lock; // held only to test the limit, insert, look up, move the cursor or remove
    std::map<std::string, JobEntry, std::less<>> jobs;
    std::uint64_t next_id = 1;
};

class BashStartTool final : public Tool {
public:
    BashStartTool(korvane::async::Runtime& runtime, ShellToolSettings settings,
                  std::shared_ptr<JobTable> table = JobTable::process());
    ~BashStartTool() override;

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<ShellToolSettings const> settings_;
    std::shared_ptr<JobTable> table_;
    std::unique_ptr<korvane::async::TaskGroup> supervisors_;
};

class BashPollTool final : public Tool {
public:
    explicit BashPollTool(std::shared_ptr<JobTable> table = JobTable::process()) : table_(std::move(table)) {}

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool is_read_only() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<JobTable> table_;
};

class BashKillTool final : public Tool {
public:
    explicit BashKillTool(std::shared_ptr<JobTable> table = JobTable::process()) : table_(std::move(table)) {}

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<JobTable> table_;
};

} // namespace nimbrell::bash
