// The tool batch: everything between an assistant message that asks for tools and the next round.
// Every call of the message is decided (skipped as a repeated id, settled with a fixed text, or
// accepted by the middlewares), the accepted calls run concurrently under the parallel limit and
// the exclusion rule (parallel-safe calls share it, every other call holds it alone), and the
// results go back into the conversation in the order of the calls: every call id answered exactly
// once. The batch reports itself through engine events and hands the turn loop what its guards
// need.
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
#include "engine/kernel/agent/confirmed_result.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_support.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/middleware.hpp"
#include "engine/kernel/request.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

namespace engine {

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

} // namespace engine
} // namespace nimbrell
