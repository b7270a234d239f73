// The tool batch: everything between an assistant message that asks for tools and the next round.
// Every call of the message is decided (skipped as a repeated id, settled with a fixed text, or
// accepted by the middlewares), the accepted calls run concurrently under the parallel limit and
// the exclusion rule (parallel-safe calls share it, every other call holds it alone), and the
// results go back into the conversation in the order of the calls: every call id answered exactly
// once. The batch reports itself through engine events and hands the turn loop what its guards
// need.
//
// The module also holds the routines the turn loop uses around a batch: the kernel's output cap,
// the answers of a cancelled turn's open calls, saving an interrupted round, the one-line result
// summary compaction uses, and the parallel limit read from the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_support.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/middleware.hpp"
#include "engine/kernel/request.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

// A successful, side-effect-confirmed call result the turn may hand back instead of running the
// same call again after a broken stream. Immutable once made and shared by the turn's store.
struct ConfirmedResult {
    std::shared_ptr<Tool> tool;        // compared by identity
    std::string arguments;             // canonical argument text
    std::filesystem::path working_dir; // where the call ran
    ToolResult result;
};

// The turn's confirmed results, oldest first; owned by the turn loop.
using ConfirmedResults = std::vector<std::shared_ptr<ConfirmedResult const>>;

namespace engine {

// Bounds of a turn's confirmed results: records, and bytes of canonical arguments plus outputs.
inline constexpr std::size_t kMaxConfirmedResults = 128;
inline constexpr std::uint64_t kMaxConfirmedResultBytes = 8'388'608;

// The parallel limit without a setting, and its ceiling.
inline constexpr std::size_t kDefaultParallelTools = 4;
inline constexpr std::size_t kMaxParallelTools = 256;

// The fixed results the batch puts in place of running a call.
inline constexpr std::string_view kTruncatedCallText =
    "Tool call not executed: the assistant hit its output-token limit (finish_reason=length) before the arguments "
    "finished streaming, so the recorded arguments are truncated and unsafe to run. Do NOT retry by re-emitting the "
    "same large payload — split the work into smaller calls (for write_file/edit_file: write the first "
    "chunk, then append the rest with successive edit_file calls; for a large file, create it then grow it section "
    "by section).";
inline constexpr std::string_view kTerminatedByOtherCallText =
    "blocked: another call in this batch terminated the turn by policy";
inline constexpr std::string_view kDuplicateCallText =
    "[duplicate call — identical tool and arguments to an earlier call this turn; result already returned "
    "above]";
inline constexpr std::string_view kUnknownToolPrefix = "unknown or unmounted tool: ";
inline constexpr std::string_view kBlockedPrefix = "blocked: ";
inline constexpr std::string_view kCancelledWhileRunningText = "(cancelled — side effects unknown)";
inline constexpr std::string_view kReusedResultPrefix =
    "[Recovery: confirmed result reused; tool not executed again]\n";
// The answer of calls left open by a round whose stream broke off.
inline constexpr std::string_view kInterruptedToolResult = "(interrupted before execution)";

// What the turn loop hands one batch besides the engine and the conversation.
struct ToolBatchInput {
    std::vector<ToolCall> calls;                    // the assistant message's calls, in order
    std::shared_ptr<ToolSnapshot const> snapshot;   // the turn's tools, taken at turn start
    std::shared_ptr<PendingRequests> host_requests; // lent to middlewares and tools
    korvane::async::CancellationToken cancel_token; // the turn's token
    std::uint64_t turn_id = 0;                      // the engine's turn counter (batch id)
    std::uint32_t round = 0;                        // the round number of the turn (batch id)
    bool output_truncated = false;                  // the reply ended at the output-token limit
    ConfirmedResults* confirmed = nullptr;          // the turn's store; null keeps nothing
    bool reuse_confirmed = false;                   // offer the store for reuse to this batch
};

// What a batch hands back to the turn loop.
struct ToolBatchOutcome {
    bool policy_stop = false;                 // a call or middleware asked to end the turn by policy
    std::optional<std::string> policy_notice; // the notice to report with `EngineEvent::PolicyStop`
    std::vector<ImageContent> images;         // taken out of the results, in call order
    bool cancelled = false;                   // the turn's token fired: take the cancellation path
    bool confirmed_stored = false;            // this batch's records joined the turn's store
    BatchSignature signature;                 // every delivered result, sorted, for the tool-loop guard
    // The batch counts for the tool-loop guard: one executed call, or only executed parallel-safe
    // calls; none reused, none with images or a middleware note, every working directory known.
    bool loop_guard_eligible = false;
};

// Runs the calls of one assistant message (already appended to `conversation`) and appends one
// tool-result message per answered call, plus the middlewares' notes. When the turn's token has
// fired the outcome says so and the caller goes on with `mark_calls_cancelled`. `engine` and
// `events` are lent until the task completes.
[[nodiscard]] korvane::async::Task<ToolBatchOutcome> execute_tool_batch(Engine const& engine,
                                                                        std::vector<Message>& conversation,
                                                                        EngineEventSender const& events,
                                                                        ToolBatchInput input);

// Shortens `result.output` to about `cap` bytes: half from the head, half from the tail, with a
// marker naming the elided bytes between them; cuts fall on character boundaries. 0: no cap.
void cap_tool_output(ToolResult& result, std::uint64_t cap);

// Ends a cancelled turn: answers its open calls "(cancelled)" when the engine says so and the turn
// added an assistant or tool message (otherwise cuts the conversation back to `turn_start`),
// appends the user-interruption marker unless `stopped`, emits `EngineEvent::TurnCancelled` and
// finishes the turn with `StopReason::Cancelled`.
[[nodiscard]] korvane::async::Task<void> mark_calls_cancelled(Engine const& engine, EngineEventSender const& events,
                                                              std::vector<Message>& conversation,
                                                              std::size_t turn_start, bool stopped);

// Keeps what an interrupted stream produced as an assistant message and answers its calls
// "(interrupted before execution)"; returns whether a message was appended.
bool save_partial_round(std::vector<Message>& conversation, std::string_view answer, std::string_view reasoning,
                        std::vector<ReasoningBlock> reasoning_blocks, std::span<ToolCall const> calls,
                        bool verification);

// "[<tool> ok: <lines> lines, first: <first line>]" (or "FAILED"), describing one result in a line.
[[nodiscard]] std::string summarize_tool_output(std::string_view tool, std::string_view output, bool success);

// The parallel limit a value of `NIMBRELL_MAX_PARALLEL_TOOLS` gives: a decimal count with an
// optional "+", not 0; anything else (absent included) gives 4. Not yet capped at 256.
[[nodiscard]] std::size_t parse_parallel_limit(std::optional<std::string_view> value);
// The parallel limit from the environment (`parse_parallel_limit` of the variable).
[[nodiscard]] std::size_t parallel_limit_from_env();
// The number of calls a batch runs at once: the engine's setting or else the environment, within
// [1, 256].
[[nodiscard]] std::size_t effective_parallel_limit(std::optional<std::size_t> engine_setting);

} // namespace engine

namespace hook {

// The decision a middleware returns to refuse a call with `text` as the reason.
[[nodiscard]] MiddlewareDecision block_outcome(std::string_view text);

} // namespace hook
} // namespace nimbrell
