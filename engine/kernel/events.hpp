// The two one-way channels between a running turn and its host. Everything the engine wants the
// host to know (streamed text, tool calls and their results, usage, retries, errors, compaction,
// the end of a turn) travels as an `EngineEvent`; everything the host wants to tell a running turn
// (prompts, answers to its questions, compaction, cancel and stop) travels as a `TurnControl`.
// Why a turn ended is a `StopReason`, carried by the last event of every turn, `TurnComplete`.
//
// Both channels are unbounded multi-producer queues: sending never blocks and never fails. A send
// whose receiver is gone hands the value back; for events that means the host stopped listening,
// which is not an error and never stops the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider_failure.hpp"
#include "engine/kernel/variant_access.hpp"

namespace nimbrell {

// Why a turn ended. The enumerator names are also the values' debug text.
enum class StopReason : std::uint8_t {
    Stopped,           // the model answered without further tool calls ("natural")
    MaxRounds,         // the round cap was reached and not raised
    MaxContinuations,  // the limit of offered continuations was reached
    RepeatLoop,        // the model repeated the same pattern of tool calls round after round
    ToolLoopDetected,  // the tool-loop guard reached its stop threshold
    ProviderError,     // a provider failure that retries and continuation did not overcome
    InternalError,     // the turn task ended without a `TurnComplete`
    Timeout,           // the provider stream stayed idle past its limit
    Cancelled,         // the turn's cancellation fired
    PromptRejected,    // a hook rejected the prompt before the turn started
    PolicyDenied,      // a middleware ended the turn by policy
    RateLimited,       // the provider rate-limited the turn and the turn gave up
    StoppedByPolicy,   // never produced by the engine itself
    RunawayFuse,       // never produced by the engine itself
    InvariantViolated, // never produced by the engine itself
};

// The exact enumerator name ("InvariantViolated").
[[nodiscard]] std::string_view to_string(StopReason reason);
// Prints the enumerator name, so test failures and logs show the same text.
std::ostream& operator<<(std::ostream& out, StopReason reason);

// One call of a tool batch as announced before it runs.
struct ToolBatchEntry {
    ToolCall call;
    bool parallel_safe = false; // the call may run beside the other calls of the batch
    friend bool operator==(ToolBatchEntry const&, ToolBatchEntry const&) = default;
};

// The outcome of one tool call, exactly as it goes into the conversation as a tool message.
struct ToolResult {
    std::string call_id;
    std::string output;
    std::vector<ImageContent> images;
    bool is_error = false;
    friend bool operator==(ToolResult const&, ToolResult const&) = default;
};

// User input queued into a running turn (or a prompt with its images).
struct SteerInput {
    std::string text;
    std::vector<ImageContent> images;
    friend bool operator==(SteerInput const&, SteerInput const&) = default;
};

// A whole conversation as it enters and leaves an engine.
struct ConversationSnapshot {
    std::vector<Message> messages;
    std::uint64_t epoch = 0;           // compaction epoch of the conversation
    std::uint64_t last_turn_id = 0;    // highest turn id in the metadata, raised to the engine's counter
    std::uint64_t last_request_id = 0; // highest request id likewise
    std::uint32_t version = 1;         // the only version an engine restores
    friend bool operator==(ConversationSnapshot const&, ConversationSnapshot const&) = default;
};

// What started a compaction.
struct CompactionTrigger {
    // The context filled past the configured threshold.
    struct Auto {
        float utilization = 0.0f;
        friend bool operator==(Auto const&, Auto const&) = default;
    };
    // The host asked, optionally naming what the summary should focus on.
    struct Manual {
        std::optional<std::string> focus;
        friend bool operator==(Manual const&, Manual const&) = default;
    };
    // The provider refused the request as too large; `attempt` counts the tries of this turn.
    struct Overflow {
        std::uint8_t attempt = 0;
        friend bool operator==(Overflow const&, Overflow const&) = default;
    };

    std::variant<Auto, Manual, Overflow> value;
    friend bool operator==(CompactionTrigger const&, CompactionTrigger const&) = default;
};

// How hosts show a trigger: "auto", "manual" or "overflow".
[[nodiscard]] std::string_view compaction_trigger_label(CompactionTrigger const& trigger);

// Everything a turn tells its host. Each alternative is a nested record named after the event.
struct EngineEvent : VariantAccess<EngineEvent> {
    // A turn began (after the hooks' turn start, before the first round).
    struct TurnStarted {
        friend bool operator==(TurnStarted const&, TurnStarted const&) = default;
    };
    // The provider stream of a round was opened.
    struct StreamOpened {
        friend bool operator==(StreamOpened const&, StreamOpened const&) = default;
    };
    // A piece of answer text, after the hooks' text filter.
    struct TextDelta {
        std::string text;
        friend bool operator==(TextDelta const&, TextDelta const&) = default;
    };
    // The next piece of a streaming tool call's argument text.
    struct ToolCallStreaming {
        std::string arguments_delta;
        std::optional<std::string> call_id; // when this piece of the stream carried it
        std::optional<std::string> name;    // likewise
        std::uint32_t index = 0;            // the call's position in the stream
        friend bool operator==(ToolCallStreaming const&, ToolCallStreaming const&) = default;
    };
    // A batch of tool calls starts.
    struct ToolBatchStarted {
        std::string batch_id;
        std::vector<ToolBatchEntry> calls;
        friend bool operator==(ToolBatchStarted const&, ToolBatchStarted const&) = default;
    };
    // A batch ended: `ok` of `total` calls succeeded after `elapsed_ms`.
    struct ToolBatchCompleted {
        std::string batch_id;
        std::uint64_t ok = 0;
        std::uint64_t total = 0;
        std::uint64_t elapsed_ms = 0;
        friend bool operator==(ToolBatchCompleted const&, ToolBatchCompleted const&) = default;
    };
    // One tool call starts executing.
    struct ToolCallStarted {
        ToolCall call;
        friend bool operator==(ToolCallStarted const&, ToolCallStarted const&) = default;
    };
    // A running tool produced output (for display only; not part of the result).
    struct ToolOutputChunk {
        std::string call_id;
        std::string chunk;
        friend bool operator==(ToolOutputChunk const&, ToolOutputChunk const&) = default;
    };
    // One tool call finished.
    struct ToolCallResult {
        ToolResult result;
        friend bool operator==(ToolCallResult const&, ToolCallResult const&) = default;
    };
    // A middleware ended the turn by policy; the turn ends with `PolicyDenied`.
    struct PolicyStop {
        std::string message;
        friend bool operator==(PolicyStop const&, PolicyStop const&) = default;
    };
    // The turn asks the host and waits for a `TurnControl::HostReply` quoting `id`.
    struct HostRequest {
        std::string kind;
        korvane::json::Value payload;
        std::uint64_t id = 0;
        friend bool operator==(HostRequest const&, HostRequest const&) = default;
    };
    // Usage, timings and identifiers of the round that just finished.
    struct RoundUsage {
        MessageMeta meta;
        friend bool operator==(RoundUsage const&, RoundUsage const&) = default;
    };
    // The whole conversation.
    struct MessagesSync {
        ConversationSnapshot snapshot;
        friend bool operator==(MessagesSync const&, MessagesSync const&) = default;
    };
    // The turn ended; always the last event of a turn.
    struct TurnComplete {
        StopReason stop_reason = StopReason::Stopped;
        friend bool operator==(TurnComplete const&, TurnComplete const&) = default;
    };
    // An error the user should see.
    struct Error {
        std::string message;
        std::optional<std::string> code;
        std::optional<std::uint16_t> http_status;
        // Named `class` in the wire vocabulary (a C++ keyword): the provider error class; errors
        // the engine raises itself carry `ErrorClass::Engine`.
        ErrorClass error_class = ErrorClass::Final;
        // Set for errors raised inside the turn loop, clear for a rejected prompt; for hosts only.
        bool in_turn_loop = false;
        friend bool operator==(Error const&, Error const&) = default;
    };
    // The turn was cancelled; `TurnComplete` with `Cancelled` follows.
    struct TurnCancelled {
        friend bool operator==(TurnCancelled const&, TurnCancelled const&) = default;
    };
    // A piece of reasoning text, after the hooks' reasoning filter.
    struct ReasoningDelta {
        std::string text;
        friend bool operator==(ReasoningDelta const&, ReasoningDelta const&) = default;
    };
    // A warning for the user; the turn goes on.
    struct Warning {
        std::string message;
        friend bool operator==(Warning const&, Warning const&) = default;
    };
    // A broken stream is being continued (`finished` false), or a turn that needed it ended.
    struct StreamRecovery {
        std::uint32_t attempt = 0;
        std::uint32_t max_attempts = 0;
        bool finished = false;
        friend bool operator==(StreamRecovery const&, StreamRecovery const&) = default;
    };
    // A failed request will be retried after `wait_secs`; precedes `RoundRetrying`.
    struct RetryScheduled {
        std::string reason;
        std::uint64_t wait_secs = 0;
        std::uint32_t attempt = 0;
        std::uint32_t max_attempts = 0;
        friend bool operator==(RetryScheduled const&, RetryScheduled const&) = default;
    };
    // The reply hit the output-length limit and the model is asked to continue it.
    struct LengthContinuation {
        std::uint32_t attempt = 0;
        std::uint32_t max_attempts = 0;
        friend bool operator==(LengthContinuation const&, LengthContinuation const&) = default;
    };
    // The round is retried after `wait_secs`; `budget_left_secs` remains of the retry budget.
    struct RoundRetrying {
        std::string reason;
        std::uint64_t wait_secs = 0;
        std::uint64_t budget_left_secs = 0;
        std::uint32_t attempt = 0;
        friend bool operator==(RoundRetrying const&, RoundRetrying const&) = default;
    };
    // The provider refused for rate or quota reasons; `auto_resuming` says whether the turn waits.
    struct RateLimited {
        std::optional<std::uint64_t> secs_until_reset;
        std::string reset_at_display;
        std::string reset_label;
        std::optional<std::string> server_message;
        bool auto_resuming = false;
        friend bool operator==(RateLimited const&, RateLimited const&) = default;
    };
    // Queued user input was taken into the running turn at a round boundary.
    struct Steered {
        std::vector<SteerInput> inputs;
        std::uint64_t count = 0;
        friend bool operator==(Steered const&, Steered const&) = default;
    };
    // A compaction starts.
    struct CompactionStarted {
        CompactionTrigger trigger;
        friend bool operator==(CompactionStarted const&, CompactionStarted const&) = default;
    };
    // A compaction finished; `snapshot` is present when a manual compaction was committed.
    struct CompactionDone {
        std::optional<ConversationSnapshot> snapshot;
        CompactionTrigger trigger;
        std::uint64_t epoch = 0;
        std::uint64_t removed = 0;
        std::uint64_t bytes_before = 0;
        std::uint64_t bytes_after = 0;
        bool committed = false;
        friend bool operator==(CompactionDone const&, CompactionDone const&) = default;
    };
    // A compaction failed; the conversation is unchanged.
    struct CompactionFailed {
        std::string message;
        CompactionTrigger trigger;
        friend bool operator==(CompactionFailed const&, CompactionFailed const&) = default;
    };

    using Value =
        std::variant<TurnStarted, StreamOpened, TextDelta, ToolCallStreaming, ToolBatchStarted, ToolBatchCompleted,
                     ToolCallStarted, ToolOutputChunk, ToolCallResult, PolicyStop, HostRequest, RoundUsage,
                     MessagesSync, TurnComplete, Error, TurnCancelled, ReasoningDelta, Warning, StreamRecovery,
                     RetryScheduled, LengthContinuation, RoundRetrying, RateLimited, Steered, CompactionStarted,
                     CompactionDone, CompactionFailed>;

    Value value;

    // Any alternative converts to an event, so `emit_event(tx, EngineEvent::TextDelta{"hi"})` reads plainly.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, EngineEvent> && std::is_constructible_v<Value, T&&>)
        EngineEvent(T&& alternative)
        : value(std::forward<T>(alternative)) {}

    friend bool operator==(EngineEvent const&, EngineEvent const&) = default;
};

// Everything a host tells its turn task.
struct TurnControl : VariantAccess<TurnControl> {
    // A prompt: starts a turn when idle, steers the running turn otherwise.
    struct UserInput {
        std::string text;
        std::vector<ImageContent> images;
        friend bool operator==(UserInput const&, UserInput const&) = default;
    };
    // A follow-up prompt without images, run after the current turn.
    struct FollowUp {
        std::string text;
        friend bool operator==(FollowUp const&, FollowUp const&) = default;
    };
    // The answer to the host request `id`.
    struct HostReply {
        korvane::json::Value value;
        std::uint64_t id = 0;
        friend bool operator==(HostReply const&, HostReply const&) = default;
    };
    // Ask for an `EngineEvent::MessagesSync`.
    struct SyncMessages {
        friend bool operator==(SyncMessages const&, SyncMessages const&) = default;
    };
    // Compact the conversation now (or after the running turn).
    struct Compact {
        std::optional<std::string> focus;
        friend bool operator==(Compact const&, Compact const&) = default;
    };
    // Cancel the running turn and release every waiting host request.
    struct Cancel {
        friend bool operator==(Cancel const&, Cancel const&) = default;
    };
    // As `Cancel`, then end the turn task.
    struct Stop {
        friend bool operator==(Stop const&, Stop const&) = default;
    };

    using Value = std::variant<UserInput, FollowUp, HostReply, SyncMessages, Compact, Cancel, Stop>;

    Value value;

    // Any alternative converts to a control message.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, TurnControl> && std::is_constructible_v<Value, T&&>)
        TurnControl(T&& alternative)
        : value(std::forward<T>(alternative)) {}

    friend bool operator==(TurnControl const&, TurnControl const&) = default;
};

// The sending end of a turn task's event channel; copies are further senders.
using EngineEventSender = korvane::async::Sender<EngineEvent>;
// The host's end of the event channel.
using EngineEventReceiver = korvane::async::Receiver<EngineEvent>;
// The host's sending end of a turn task's control channel.
using TurnControlSender = korvane::async::Sender<TurnControl>;
// The turn task's end of the control channel.
using TurnControlReceiver = korvane::async::Receiver<TurnControl>;

// Sends one event; hands it back when the receiver is gone (the caller drops it).
[[nodiscard]] std::optional<EngineEvent> unbounded_send_engine_event(EngineEventSender const& sender,
                                                                     EngineEvent event);
// Sends one control message; hands it back unchanged when no turn task listens any more, which
// hosts take as the sign that the session's engine must be rebuilt.
[[nodiscard]] std::optional<TurnControl> unbounded_send_turn_control(TurnControlSender const& sender,
                                                                     TurnControl message);

namespace engine {

// Puts an event on the turn's channel; when the host no longer listens the event is dropped.
// Never blocks, never fails.
void emit_event(EngineEventSender const& sender, EngineEvent event);

} // namespace engine
} // namespace nimbrell
