// The turn journal: an append-only diagnostic log of the life of every agent turn (started, ended,
// refused, torn down), one compact JSON object per line in "logs/turn-lifecycle.log" of the
// isolated home. It explains turns that hang, end twice or are torn down while running. Nothing
// reads it back; writing it never fails a caller. Lines are made at once (their time stamp is the
// moment of the event) and written in order on the blocking pool, so neither the driver's event
// loop nor a command waits for the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "desktop/driver/ordered_writer.hpp"

namespace korvane::turn_journal {

// Who tore a session's turn or runtime down.
enum class TurnTeardownActor : std::uint8_t {
    UserStop,
    EditResend,
    SessionDelete,
    McpReload,
    RuntimeRebuild,
    RuntimeZombie,
    CancelWatchdog,
    SessionRewind,
    TurnDelete,
    AppExit,
};

// "user_stop", "edit_resend", ... "app_exit".
[[nodiscard]] std::string_view actor_text(TurnTeardownActor actor);

// The journal identity of one engine runtime: its session, its runtime id and the shared counter
// of the turns started on it.
struct TurnJournalContext {
    std::string session_id;
    std::shared_ptr<std::string const> runtime_id;
    std::shared_ptr<std::atomic<std::uint64_t>> turn_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// "rt-" and a fresh version-4 UUID in lower-case hyphenated form.
[[nodiscard]] std::string new_runtime_id();

// "<runtime id>:<n>".
[[nodiscard]] std::string turn_id(std::string_view runtime_id, std::uint64_t n);

// The log file "turn-lifecycle.log" in the "logs" folder of `home`.
[[nodiscard]] std::filesystem::path log_path(std::filesystem::path const& home);

// Appends one entry to `file` under the process-wide journal lock, first cutting a file larger than
// 2 MiB to the part after the first line feed at or after its middle. Every failure is swallowed.
// Blocks on the file system.
void append_line_now(std::filesystem::path const& file, json::Value const& entry);

// Where a runtime's journal lines go.
class TurnJournal {
public:
    // Lines for `file`, written in order through `writer`.
    TurnJournal(std::filesystem::path file, std::shared_ptr<driver::OrderedWriter> writer)
        : file_(std::move(file)), writer_(std::move(writer)) {}

    // Queues one entry; never blocks.
    void append_line(json::Value entry) const;

    // Blocks until every queued line is written (tests, shutdown).
    void wait_idle() const { writer_->wait_idle(); }

    [[nodiscard]] std::filesystem::path const& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::shared_ptr<driver::OrderedWriter> writer_;
};

// Advances the turn counter, writes "turn_started" and gives the new turn id.
std::string record_turn_started(TurnJournal const& journal, TurnJournalContext const& context);
// Writes "turn_started" for turn `n`, whose counter step the caller already took; gives its id.
std::string record_turn_started_as(TurnJournal const& journal, TurnJournalContext const& context, std::uint64_t n);
void record_turn_terminal(TurnJournal const& journal, std::string_view session_id, std::string_view turn,
                          std::string_view kind, bool loop_exit, bool twin);
void record_lease_rejected(TurnJournal const& journal, std::string_view session_id, std::string_view turn);
void record_send_user_rejected(TurnJournal const& journal, std::string_view session_id, std::string_view turn,
                               std::string_view attempt, std::string_view reason);
void record_teardown_rejected(TurnJournal const& journal, std::string_view session_id, std::string_view turn,
                              TurnTeardownActor actor, std::string_view reason);
void record_turn_teardown(TurnJournal const& journal, std::string_view session_id, std::string_view turn,
                          TurnTeardownActor actor, bool lease_held);

} // namespace korvane::turn_journal
