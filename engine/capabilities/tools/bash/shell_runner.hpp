// How the shell tools run a command: the runner turns a command text into a bash process, and the
// started command delivers the process's output as chunks in arrival order, its exit, and a stop
// that kills its whole process group.
//
// A command runs as `bash -c <text>` in a process group of its own, with stdin on /dev/null and a
// fixed environment for non-interactive use (TERM=dumb, pagers off, no git prompts, Python in
// UTF-8). Two reader tasks per command read its pipes while it runs, so it never blocks on a full
// pipe. Dropping a started command before its exit was seen kills the group; once the exit was
// seen, what the command left running in the background survives it (a server started with "&").
// A process that leaves the group (setsid, a double fork into its own session) is out of reach of
// the group kill: only the group is ours to stop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"

namespace korvane::async {
class Runtime;
class TaskGroup;
} // namespace korvane::async

namespace nimbrell::bash {

// The pipe a chunk came from.
enum class Stream : std::uint8_t { Stdout, Stderr };

// The bytes of one read from one pipe.
struct OutputChunk {
    Stream stream = Stream::Stdout;
    std::string bytes;
};

// How a process ended: its exit code, or the signal that ended it (code none).
struct ExitState {
    std::optional<int> code;
    int signal = 0;
    friend bool operator==(ExitState const&, ExitState const&) = default;
};

// Everything a finished command wrote, and how it ended.
struct CompletedRun {
    std::string out;
    std::string err;
    ExitState status;
};

// A wait whose limit passed before the process exited.
struct TimedOut {};

class RunningCommand {
public:
    struct State;
    RunningCommand(korvane::async::Runtime& runtime, std::shared_ptr<State> state,
                   std::unique_ptr<korvane::async::TaskGroup> tasks);
    ~RunningCommand();
    RunningCommand(RunningCommand const&) = delete;
    RunningCommand& operator=(RunningCommand const&) = delete;

    // The shell's process id (the leader of the command's group).
    [[nodiscard]] pid_t pid() const;

    // The next chunk from either pipe in arrival order; none once both pipes are at their end.
    // Cancellable without losing a chunk.
    [[nodiscard]] korvane::async::Task<std::optional<OutputChunk>> next_chunk();
    // The exit; waits for it. Cancellable.
    [[nodiscard]] korvane::async::Task<ExitState> wait_exit();
    // Whether the exit has been seen.
    [[nodiscard]] bool exited() const;
    // Kills the command's whole process group (SIGKILL); harmless once it is empty.
    void stop();

    // Collects the output until the exit and then until the pipes end, stay silent for 250 ms or
    // 2 s have passed since the exit, within `limit` counted from now (none: no limit). TimedOut
    // when the process has not exited by then; what was collected is dropped.
    [[nodiscard]] korvane::async::Task<std::variant<CompletedRun, TimedOut>>
    wait_limited(std::optional<korvane::async::Clock::duration> limit);

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<State> state_;
    std::unique_ptr<korvane::async::TaskGroup> tasks_; // the pipe readers and the exit watcher
};

// What the tools hand the runner besides the command text.
struct RunRequest {
    std::vector<std::pair<std::string, std::string>> extra_env; // set after the fixed environment
    std::optional<std::filesystem::path> working_dir;
};

// The command was not started; the message is the whole result text.
struct Refused {
    std::string message;
};
// Starting the shell failed: "failed to spawn shell: <reason>".
struct SpawnFailed {
    std::string text;
};
using RunOutcome = std::variant<Refused, SpawnFailed, std::unique_ptr<RunningCommand>>;

// How a command text becomes a running process; a host may put its own in place.
class ShellRunner {
public:
    virtual ~ShellRunner() = default;
    // Starts `command`.
    [[nodiscard]] virtual korvane::async::Task<RunOutcome> run(std::string command, RunRequest request) = 0;
    // The text handed to the shell for `command`.
    [[nodiscard]] virtual std::string prepare(std::string_view command) const = 0;
    // "<shell> on this machine".
    [[nodiscard]] virtual std::string describe() const = 0;
    // The text of output bytes.
    [[nodiscard]] virtual std::string decode(std::string_view bytes) const = 0;
};

// The runner of the shell tools: the bash of `discover_git_bash()`.
class DefaultShellRunner final : public ShellRunner {
public:
    explicit DefaultShellRunner(korvane::async::Runtime& runtime) : runtime_(&runtime) {}
    [[nodiscard]] korvane::async::Task<RunOutcome> run(std::string command, RunRequest request) override;
    [[nodiscard]] std::string prepare(std::string_view command) const override;
    [[nodiscard]] std::string describe() const override;
    [[nodiscard]] std::string decode(std::string_view bytes) const override;

private:
    korvane::async::Runtime* runtime_;
};

// `command` with redirections to "nul" written the Windows way (">nul", "2>NUL", ">>nul") turned
// into "/dev/null"; quoted text and commands with a heredoc ("<<") are left alone.
[[nodiscard]] std::string rewrite_nul_redirects(std::string_view command);

} // namespace nimbrell::bash
