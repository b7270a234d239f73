/*
 * Starts a command as `bash -c` with a fixed environment and hands its output and exit to the
 * caller through one shared `State`. `run` spawns the child on a strand, then starts two pipe
 * readers that feed one unbounded channel, plus an exit watcher that records the status and
 * cancels `exit_seen`. `RunningCommand` reads from that channel and waits on that token.
 * `wait_limited` collects chunks until the exit, then drains what follows for a short grace
 * period. The destructor kills the child if its exit was not seen and cancels the three tasks.
 */
#include "engine/capabilities/tools/bash/shell_runner.hpp"

#include <boost/asio/strand.hpp>

#include <csignal>
#include <mutex>

#include "base/async/cancellation.hpp"
#include "base/async/channel.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/process/child_process.hpp"
#include "engine/capabilities/tools/bash/console_text.hpp"
#include "engine/capabilities/tools/bash/executable_lookup.hpp"

namespace nimbrell::bash {

namespace async = korvane::async;
using namespace std::chrono_literals;

// Shared by the two readers, the exit watcher and the `RunningCommand`. `chunks` is optional
// because it is only filled in after the spawn succeeds.
struct RunningCommand::State {
    std::unique_ptr<korvane::process::Child> child;
    std::optional<async::Receiver<OutputChunk>> chunks;
    // Cancelled once the exit has been seen; `status` holds it then.
    async::CancellationToken exit_seen;
    // Guards `status`: the watcher writes it, and waiters read it after `exit_seen` fires.
    std::mutex lock;
    ExitState status;
};

namespace {

// Reads up to 65536 bytes at a time. It stops on cancellation (the race result is empty), on a
// failed read (the inner result is empty) or at end of pipe (an empty read). When it returns, its
// sender is released.
async::Task<void> read_pipe(std::shared_ptr<RunningCommand::State> state, Stream stream,
                            async::Sender<OutputChunk> sender, async::CancellationToken token) {
    while (true) {
        auto read = stream == Stream::Stdout ? state->child->read_stdout(65536) : state->child->read_stderr(65536);
        auto outcome = co_await async::race(token, std::move(read));
        if (!outcome || !*outcome || (*outcome)->empty()) break;
        if (sender.send(OutputChunk{stream, std::move(**outcome)})) break; // nobody listens any more
    }
}

async::Task<void> watch_exit(std::shared_ptr<RunningCommand::State> state, async::CancellationToken token) {
    // If cancelled, it returns without setting `status` and without cancelling `exit_seen`.
    auto waited = co_await async::race(token, state->child->wait());
    if (!waited) co_return;
    {
        std::lock_guard guard(state->lock);
        // A nonzero signal wins: the code is left empty. For a normal exit, the signal stays 0.
        if (waited->signal != 0) {
            state->status = ExitState{std::nullopt, waited->signal};
        } else {
            state->status = ExitState{waited->code, 0};
        }
    }
    // Cancelled only after `status` is written under the lock, so a waiter woken by this token
    // reads the final status.
    state->exit_seen.cancel();
}

} // namespace

RunningCommand::RunningCommand(async::Runtime& runtime, std::shared_ptr<State> state,
                               std::unique_ptr<async::TaskGroup> tasks)
    : runtime_(&runtime), state_(std::move(state)), tasks_(std::move(tasks)) {}

RunningCommand::~RunningCommand() {
    // Given up on before its exit was seen: nothing of its group may outlive it.
    if (!state_->exit_seen.is_cancelled()) state_->child->kill();
    // Cancelling the group ends the readers and the watcher, even if the pipes are still held open
    // by a background process.
    tasks_->cancel();
}

pid_t RunningCommand::pid() const {
    return state_->child->pid();
}

bool RunningCommand::exited() const {
    return state_->exit_seen.is_cancelled();
}

void RunningCommand::stop() {
    state_->child->kill();
}

async::Task<std::optional<OutputChunk>> RunningCommand::next_chunk() {
    // The coroutine keeps its own reference, so `State` outlives a suspension even if the
    // `RunningCommand` is destroyed meanwhile.
    std::shared_ptr<State> const state = state_;
    co_return co_await state->chunks->recv();
}

async::Task<ExitState> RunningCommand::wait_exit() {
    std::shared_ptr<State> const state = state_;
    co_await state->exit_seen.cancelled();
    std::lock_guard guard(state->lock);
    co_return state->status;
}

async::Task<std::variant<CompletedRun, TimedOut>>
RunningCommand::wait_limited(std::optional<async::Clock::duration> limit) {
    std::shared_ptr<State> const state = state_;
    async::Clock& clock = runtime_->clock();
    // No limit means a deadline at the clock's maximum, so `with_deadline` never fires before the
    // exit.
    async::Clock::time_point const deadline = limit ? clock.now() + *limit : async::Clock::time_point::max();
    CompletedRun run;
    auto keep = [&](OutputChunk chunk) { (chunk.stream == Stream::Stdout ? run.out : run.err).append(chunk.bytes); };

    bool pipes_open = true;
    while (!state->exit_seen.is_cancelled()) {
        // Both pipes have ended, so the only thing left to wait for is the exit, still bounded by
        // the deadline.
        if (!pipes_open) {
            auto exit_task = state->exit_seen.cancelled();
            auto waited = co_await async::with_deadline(clock, deadline, std::move(exit_task));
            if (!waited) co_return TimedOut{};
            break;
        }
        // The exit ends this wait for a chunk; a chunk that came with it stays queued.
        auto chunk_task = state->chunks->recv();
        auto raced = async::race(state->exit_seen, std::move(chunk_task), async::RaceOrder::WorkFirst);
        // Three layers: an empty outer value means the deadline passed; an empty middle value
        // means `exit_seen` won the race; an empty inner value means the channel closed because
        // both readers finished.
        auto timed = co_await async::with_deadline(clock, deadline, std::move(raced));
        if (!timed) co_return TimedOut{};
        if (!*timed) break; // exited
        if (!**timed) {
            pipes_open = false;
            continue;
        }
        keep(std::move(***timed));
    }
    // After the exit: what is still queued or arrives within 250 ms of the last chunk, for at most
    // 2 s after the exit (the limit no longer counts: the command has ended). A process left
    // running in the background may keep the pipes open and writing for ever.
    async::Clock::time_point const grace = clock.now() + 2s;
    while (pipes_open) {
        // The window is 250 ms after each chunk, capped at the grace point. For example, a chunk
        // every 100 ms keeps this loop going until 2 s after the exit.
        async::Clock::time_point const quiet = std::min(grace, clock.now() + 250ms);
        auto chunk_task = state->chunks->recv();
        auto timed = co_await async::with_deadline(clock, quiet, std::move(chunk_task));
        // Stops on silence, on the grace cap or on a closed channel. `pipes_open` is not cleared
        // here; the break alone ends the loop.
        if (!timed || !*timed) break;
        keep(std::move(**timed));
    }
    {
        // Read under the lock. The exit was seen by this point, so the status is the watcher's
        // final value.
        std::lock_guard guard(state->lock);
        run.status = state->status;
    }
    co_return run;
}

std::string rewrite_nul_redirects(std::string_view command) {
    // Returns the text unchanged when there is no '>' at all, or when "<<" appears anywhere, even
    // inside quotes.
    if (command.find('>') == std::string_view::npos || command.find("<<") != std::string_view::npos) {
        return std::string(command);
    }
    std::string out;
    out.reserve(command.size() + 16);
    char quote = 0;
    std::size_t i = 0;
    while (i < command.size()) {
        char const c = command[i];
        // Inside single quotes every byte is copied unchanged until the closing quote. A backslash
        // is handled only after this, so it escapes nothing here.
        if (quote == '\'') {
            out.push_back(c);
            if (c == '\'') quote = 0;
            ++i;
            continue;
        }
        // Outside single quotes a backslash and the byte after it are copied as a pair, so an
        // escaped quote or '>' never changes the state.
        if (c == '\\' && i + 1 < command.size()) {
            out.append(command.substr(i, 2));
            i += 2;
            continue;
        }
        if (quote == '"') {
            out.push_back(c);
            if (c == '"') quote = 0;
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(c);
        ++i;
        if (c != '>') continue;
        // After a '>', it skips further '|' and '>' (as in ">|" or ">>"), then blanks, to reach
        // the target word.
        std::size_t j = i;
        while (j < command.size() && (command[j] == '|' || command[j] == '>')) ++j;
        while (j < command.size() && (command[j] == ' ' || command[j] == '\t')) ++j;
        if (j + 3 > command.size()) continue;
        std::string_view const word = command.substr(j, 3);
        bool const is_nul = (word[0] == 'n' || word[0] == 'N') && (word[1] == 'u' || word[1] == 'U') &&
                            (word[2] == 'l' || word[2] == 'L');
        // The three letters must end the text or be followed by a delimiter, so ">null" and
        // ">nul.txt" stay as they are.
        bool const ends = j + 3 == command.size() ||
                          std::string_view("\t\n\r &);<>|`").find(command[j + 3]) != std::string_view::npos;
        if (!is_nul || !ends) continue;
        // Copies the skipped operators and blanks, then the replacement. For example, "dir 2>> NUL
        // && x" becomes "dir 2>> /dev/null && x", with i resuming just past "NUL".
        out.append(command.substr(i, j - i)).append("/dev/null");
        i = j + 3;
    }
    return out;
}

std::string DefaultShellRunner::prepare(std::string_view command) const {
    return rewrite_nul_redirects(command);
}

std::string DefaultShellRunner::describe() const {
    return "bash on this machine";
}

std::string DefaultShellRunner::decode(std::string_view bytes) const {
    return process_output::decode_console_text(bytes);
}

async::Task<RunOutcome> DefaultShellRunner::run(std::string command, RunRequest request) {
    // With no bash found, nothing is spawned and the result is the fixed message.
    std::optional<std::filesystem::path> const& bash = discover_git_bash();
    if (!bash) co_return SpawnFailed{"failed to spawn shell: no bash found on PATH, at /bin/bash or /usr/bin/bash"};
    korvane::process::SpawnOptions options;
    options.argv = {bash->string(), "-c", prepare(command)};
    if (request.working_dir) options.cwd = *request.working_dir;
    for (auto const& [name, value] : std::initializer_list<std::pair<char const*, char const*>>{
             {"TERM", "dumb"},
             {"PAGER", "cat"},
             {"GIT_PAGER", "cat"},
             {"GIT_TERMINAL_PROMPT", "0"},
             {"PYTHONUTF8", "1"},
             {"PYTHONIOENCODING", "utf-8"},
         }) {
        options.env.push_back({name, std::string(value)});
    }
    for (auto& [name, value] : request.extra_env) options.env.push_back({std::move(name), std::move(value)});
    options.stdin_mode = korvane::process::Stdio::Null;

    // The child and all three of its tasks share this one strand.
    async::Executor const strand = boost::asio::make_strand(runtime_->executor());
    auto state = std::make_shared<RunningCommand::State>();
    auto spawned = korvane::process::Child::spawn(strand, options);
    if (!spawned) co_return SpawnFailed{"failed to spawn shell: " + spawned.error()};
    state->child = std::move(*spawned);
    // The stdout reader gets a copy of the sender, and the stderr reader gets the original by
    // move. Only the two readers then hold senders, so the channel closes once both have finished.
    auto [sender, receiver] = async::unbounded_channel<OutputChunk>();
    state->chunks.emplace(std::move(receiver));
    // The readers and the exit watcher run on the child's strand, as its pipes require.
    auto tasks = std::make_unique<async::TaskGroup>(strand, async::CancellationToken{});
    // One token for all three tasks: cancelling the group stops the reads and the exit wait
    // together.
    async::CancellationToken const token = tasks->token();
    tasks->spawn(read_pipe(state, Stream::Stdout, sender, token));
    tasks->spawn(read_pipe(state, Stream::Stderr, std::move(sender), token));
    tasks->spawn(watch_exit(state, token));
    co_return std::make_unique<RunningCommand>(*runtime_, std::move(state), std::move(tasks));
}

} // namespace nimbrell::bash
