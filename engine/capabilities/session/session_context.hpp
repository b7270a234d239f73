// The session-context message: one system message at the start of a conversation that tells the
// model where it works (working folder, platform, shell), carries the project's instruction files
// and a snapshot of the repository's git state taken when the message is first written. A session
// restored from its stored conversation refreshes the message but keeps its first git snapshot
// word for word, so the model is never told a later state is the one it started from.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/kernel/hook.hpp"
#include "engine/kernel/message.hpp"

namespace nimbrell::session_context {

// The first line of every session-context message.
inline constexpr std::string_view kContextHeading = "=== SESSION CONTEXT ===";
// Where the git section begins inside the message.
inline constexpr std::string_view kGitHeading = "=== GIT STATUS (snapshot at session start, not live) ===";
// Status lines shown before the rest is counted.
inline constexpr std::size_t kStatusLineLimit = 20;

// What the message is built from.
struct SessionContextState {
    std::filesystem::path working_dir;
    std::filesystem::path engine_home;          // where the global instruction file lives
    std::string shell = "bash";                 // the shell the shell tool runs
    std::shared_ptr<diag::DiagnosticSink> sink; // slow probes are reported here; none: dropped
};

// The message text without a git section (reads the instruction files).
[[nodiscard]] std::string context_text(SessionContextState const& state);

// The git section from the probes' outputs (none: the probe failed).
[[nodiscard]] std::string git_section(std::optional<std::string> const& branch, std::optional<std::string> const& head,
                                      std::optional<std::string> const& status);

// Runs git in `dir`; its standard output, or none when it could not start or failed.
[[nodiscard]] korvane::async::Task<std::optional<std::string>>
run_git(std::filesystem::path dir, std::vector<std::string> args, std::shared_ptr<diag::DiagnosticSink> sink);

// `context_text`, followed by the git section when the folder is inside a git work tree.
[[nodiscard]] korvane::async::Task<std::string> git_snapshot_text(SessionContextState const& state);

// Inserts the message after the leading system messages, or on a restored session refreshes it.
class SessionContextHook final : public Hook {
public:
    explicit SessionContextHook(SessionContextState state) : state_(std::move(state)) {}
    [[nodiscard]] korvane::async::Task<void> on_session_start(std::vector<Message>& conversation,
                                                              bool resumed) override;

private:
    SessionContextState state_;
};

} // namespace nimbrell::session_context
