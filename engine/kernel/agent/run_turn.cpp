/*
 * Runs one agent turn as a coroutine loop of rounds. Each round builds a request from the
 * conversation and opens a provider stream raced against the cancel token. It folds the streamed
 * events into a RoundState, then stores an assistant message and runs its tool calls, or retries,
 * continues or ends the turn. TurnLoop holds every counter of the turn. `run` re-enters `round`
 * until it returns Ended, and a Restart repeats the same round number. Turns end through `finish`
 * (finish_turn) or `cancelled` (mark_calls_cancelled). SteerQueue is the locked inbox through
 * which new user input reaches a running turn; it is drained at the start of each round.
 */
#include "engine/kernel/agent/run_turn.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "engine/kernel/agent/cancelled_turn.hpp"
#include "engine/kernel/agent/compaction_commit.hpp"
#include "engine/kernel/agent/finish_turn.hpp"
#include "engine/kernel/agent/partial_round.hpp"
#include "engine/kernel/agent/provider_error.hpp"
#include "engine/kernel/agent/repair.hpp"
#include "engine/kernel/agent/tag_cleanup.hpp"
#include "engine/kernel/agent/tool_batch.hpp"

// g++ 12 destroys a braced aggregate temporary passed straight to a coroutine twice: such arguments
// are built as named locals and moved in.

namespace nimbrell {

// All four queue methods take the same mutex, so a push from another thread never interleaves with
// a drain, clear or check.
void SteerQueue::push(SteerInput input) {
    std::lock_guard guard(lock_);
    queue_.push_back(std::move(input));
}

// Swaps the whole queue out in one step, so each input pushed before the swap is taken once, in
// push order.
std::vector<SteerInput> SteerQueue::drain() {
    std::vector<SteerInput> taken;
    std::lock_guard guard(lock_);
    taken.swap(queue_);
    return taken;
}

// The inputs move into a local declared before the guard, so they are destroyed after the lock is
// released.
void SteerQueue::clear() {
    std::vector<SteerInput> dropped;
    std::lock_guard guard(lock_);
    dropped.swap(queue_);
}

bool SteerQueue::waiting() const {
    std::lock_guard guard(lock_);
    return !queue_.empty();
}

namespace engine {

namespace {

using korvane::async::Task;
using korvane::json::Value;
using Nanos = std::chrono::nanoseconds;
using std::chrono::duration_cast;
using std::chrono::seconds;

// Texts the turn puts into the conversation for the model.
constexpr std::string_view kInterruptedStreamText =
    "[The previous assistant stream was interrupted. The preserved assistant messages and paired tool results above "
    "are authoritative. Continue from that saved progress. Do not repeat completed tool calls or restart the task.]";
// Appended as a synthetic user message before each length continuation, whether automatic or
// allowed by the host.
constexpr std::string_view kOutputLimitText =
    "Output limit hit — your last response was cut off before finishing. If the task is already complete, reply "
    "with a short summary and stop (no tool calls). Otherwise resume where you left off, writing the remaining "
    "content INCREMENTALLY to a file (append the next section with edit_file) rather than re-emitting it all in one "
    "response.";
constexpr std::string_view kImagesAttachedText =
    "[Images returned by the tool calls above are attached for you to view.]";
// Appended at most once per run of identical call patterns, at kRepeatNudgeAt repeats, and only
// while the tool-loop guard is not already engaged.
constexpr std::string_view kRepeatNudgeText =
    "You have issued the SAME tool call with the SAME arguments several rounds in a row. Stop repeating it and "
    "change your approach. If you are trying to ask the user something, do not print it with a shell command; end "
    "your turn with a plain-text question, or use a request-user-input tool when available. If the task is done, "
    "reply with a short summary and no tool calls. If you are blocked, explain what you need.";
// Returned by `length_limit_notice` and emitted as a warning when a truncated reply ends the turn
// without host checkpoints.
constexpr std::string_view kLengthLimitNotice =
    "模型这次回复达到了长度上限，内容可能没写完。可以让它「继续」，会接着把剩下的部分补完。";
constexpr std::string_view kStreamTimeoutReason = "模型响应超时";
// Marks a verification round's assistant message, whose text is cleared before it is stored.
constexpr std::string_view kVerifyCadenceOrigin = "verify_cadence";

// The error codes provider clients give a stream that went silent or broke off.
constexpr std::string_view kStreamIdleCode = "stream_idle_timeout";
// Either code, on a failure without HTTP status, can qualify a broken stream for one safe
// continuation; only the idle code turns the stop into a Timeout.
constexpr std::string_view kStreamTransportCode = "stream_transport_interrupted";

// Request sizing.
constexpr std::uint32_t kDefaultReplyReserve = 16'384;
// Used when the provider reports no window: the window recorded in the conversation, capped at
// this value.
constexpr std::uint32_t kFallbackWindowCap = 128'000;
// The compaction margin is an eighth of the window, held between these two bounds.
constexpr std::uint32_t kMinCompactionMargin = 16'000;
constexpr std::uint32_t kMaxCompactionMargin = 128'000;
// Retry delays.
constexpr std::uint64_t kMaxRetryAfterSecs = 60;
// Ceiling for the doubling back-off of failed opens: 3, 6, 12 and 24 seconds, then 30.
constexpr std::uint64_t kMaxBackoffSecs = 30;
// Doubled per reconnect after a silent stream: 200, 400, 800 ms and so on.
constexpr auto kFirstReconnectDelay = std::chrono::milliseconds(200);
constexpr auto kSilentRateLimitWait = std::chrono::seconds(1);
// Repeat-pattern thresholds.
constexpr std::uint32_t kRepeatNudgeAt = 3;
constexpr std::uint32_t kRepeatStopAt = 6;

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Caps 64-bit sums and counts at the u32 maximum instead of truncating their high bits.
std::uint32_t saturate_u32(std::uint64_t value) {
    return value > kU32Max ? kU32Max : static_cast<std::uint32_t>(value);
}
// Unsigned difference floored at zero, so a stamp earlier than the one it is compared with gives 0
// instead of wrapping to nearly 2^64.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}
bool is_blank(std::string_view text) {
    return korvane::text::trim(text).empty();
}
// Truncates toward zero: 1.9 s gives 1.
std::uint64_t whole_seconds(Nanos d) {
    return static_cast<std::uint64_t>(duration_cast<seconds>(d).count());
}

// Sums in 64 bits, then saturates, so a very long conversation reports the u32 maximum instead of
// a wrapped small number.
std::uint32_t estimate_tokens(std::span<Message const> messages) {
    std::uint64_t total = 0;
    for (Message const& m : messages) total += message::estimate_message_tokens(m);
    return saturate_u32(total);
}

// The request size from which the conversation is compacted before it is sent: the window minus
// room for the reply and a margin, or the whole window when that room does not fit in it.
std::uint32_t compaction_threshold(std::uint32_t window, std::uint32_t reserve) {
    // Worked example for window 128000 and reserve 16384: 128000 / 8 = 16000 is not above the
    // minimum, so the margin is 16000, the room is 32384 and the threshold is 95616. For a window
    // of 1000000 the margin is 125000 and the threshold 858616. For a window of 20000 the room of
    // 32384 does not fit, so the threshold is the window itself. A window of 0 gives 0.
    std::uint32_t margin = window / 8 >= kMinCompactionMargin + 1 ? window / 8 : kMinCompactionMargin;
    margin = std::min(margin, kMaxCompactionMargin);
    std::uint32_t const room = saturate_u32(std::uint64_t{reserve} + margin);
    return room < window ? window - room : window;
}

// Hooks may only append tail reminders: anything else invalidates the provider's prefix cache.
bool is_append_only(std::span<Message const> request, std::span<Message const> conversation) {
    // The stored conversation must be a prefix of the request, compared message by message with
    // ==. A hook that edits, drops or reorders any stored message fails this check, even if it
    // also appends.
    return request.size() >= conversation.size() &&
           std::equal(conversation.begin(), conversation.end(), request.begin());
}

bool has_assistant_message(std::span<Message const> conversation) {
    return std::any_of(conversation.begin(), conversation.end(),
                       [](Message const& m) { return m.role == Role::Assistant; });
}

// Whether a checkpoint reply allows the turn to go on: an object whose "continue" is true.
bool allows_continuing(Value const& reply) {
    // Anything else counts as a refusal: a non-object, a missing key, a non-boolean value or
    // false.
    if (!reply.is_object()) return false;
    auto found = reply.find("continue");
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

std::string tool_loop_warn_text(std::uint32_t times) {
    return "[Tool-loop guard] The same tool call or read-only batch has returned the same result(s) " +
           std::to_string(times) +
           " times. Do not repeat it unchanged. Reassess the task, use a different action, or explain why no further "
           "progress is possible. If repetition is intentional, make the progress observable instead of issuing the "
           "identical call again.";
}

std::string tool_loop_stop_text(std::uint32_t times) {
    return "Stopped: the model repeated the same action " + std::to_string(times) +
           " times with no new result and did not change course — it looks stuck (for example an edit that "
           "keeps failing the same way). Send a new message to continue: rephrase the request, or give a concrete "
           "hint.";
}

// An error the turn raises itself: no code, no status, the engine's own class.
EngineEvent own_error(std::string message) {
    return EngineEvent::Error{std::move(message), std::nullopt, std::nullopt, ErrorClass::Engine, true};
}

// Passes the failure's message, code, status and class through unchanged.
EngineEvent provider_error_event(ProviderFailure const& e) {
    return EngineEvent::Error{e.message, e.code, e.status, e.error_class, true};
}

// What the turn does after a round (or a step of one).
enum class Next : std::uint8_t {
    NextRound, // start the next round
    Restart,   // start this round again, keeping its number
    Ended,     // the turn has ended (through `finish_turn` or the cancellation path)
};

// One request as it goes to the provider.
struct Request {
    std::vector<Message> messages;    // the conversation as the hooks and the repair left it
    std::span<Message const> view;    // what is sent: `messages`, or the conversation itself
    bool shares_conversation = false; // `view` is the conversation
    RequestOptions options;
    std::uint32_t estimated_tokens = 0;
};

// What one request's stream delivered; reset when a stream opens.
struct RoundState {
    std::string answer;
    std::string reasoning;
    std::string segment; // reasoning since the last reasoning block
    std::vector<ReasoningBlock> blocks;
    std::vector<ToolCall> calls;
    TokenUsage usage;
    std::optional<std::string> response_id;
    std::optional<std::string> model;
    bool finish_length = false;
    bool malformed = false;
    // Set by output events only (text, reasoning, block ends and tool calls or deltas). Usage, id
    // and model events do not set it.
    bool arrived = false;
    bool tool_activity = false;
    // A reasoning delta that tag stripping emptied; `end_round` then does not count the round's
    // blank reasoning as output.
    bool reasoning_filtered_away = false;
    std::optional<std::uint64_t> first_event_ms;
    // Open while a reasoning run is in progress. reasoning_ms is overwritten as each run closes,
    // so it holds the length of the latest run.
    std::optional<std::uint64_t> reasoning_started_ms;
    std::uint64_t reasoning_ms = 0;
};

// How reading a stream ended.
struct StreamEnded {};
struct StreamCancelled {};
struct StreamTimedOut {
    Nanos limit;
};
struct StreamFailed {
    ProviderFailure error;
};
using StreamEnd = std::variant<StreamEnded, StreamCancelled, StreamTimedOut, StreamFailed>;

// The state of one turn; lives in `run_turn`'s frame, so it is allocated once per turn.
class TurnLoop {
public:
    TurnLoop(TurnParts parts, Conversation& conversation, std::shared_ptr<TurnSignals> signals, std::size_t turn_start,
             LoopGuardState* loop_guard)
        : parts_(parts), engine_(parts.engine), hooks_(*parts.engine.hooks), conversation_(conversation),
          signals_(std::move(signals)), turn_start_(turn_start), loop_guard_(loop_guard),
          budget_(parts.engine.retry_budget) {
        // Only a HookChain with no hooks counts as hookless. Any other Hook object may change
        // requests, so its requests are always copied.
        auto const* chain = dynamic_cast<HookChain const*>(&hooks_);
        hookless_ = chain != nullptr && chain->hooks().empty();
    }

    Task<void> run();

private:
    Task<Next> round();
    void rewrite_context();
    Task<std::optional<Next>> check_round_cap();
    void take_steering();
    // Fills request_ for the next round.
    Task<void> build_request();
    // Points the request at the conversation as it is to be sent; false when a hook did more than
    // append to it.
    Task<bool> take_conversation();
    Task<StreamEnd> read_stream(ProviderStream& stream, RoundState& state);
    Task<std::optional<StreamEnd>> handle_event(ProviderEvent event, RoundState& state);
    Task<Next> end_round(RoundState& state, Request const& request);
    Task<Next> after_tool_batch(std::vector<ToolCall> calls, bool finish_length);
    Task<Next> without_tool_calls(std::string const& answer, bool finish_length);

    Task<Next> on_open_failure(ProviderFailure error);
    Task<Next> on_stream_error(ProviderFailure error, RoundState& state);
    Task<Next> on_rate_limit(ProviderFailure const& error, RoundState const* partial);
    Task<Next> on_stream_timeout(Nanos limit, RoundState& state);
    Task<Next> on_empty_round(RoundState const& state, Request const& request);
    Next safe_continuation();
    bool save_partial(RoundState const& state);

    Task<bool> pause(Nanos duration);
    Task<Next> cancelled();
    Task<Next> finish(StopReason reason);
    Task<Next> finish_stopped();
    Task<void> auto_compact();
    void emit(EngineEvent event) const { emit_event(parts_.events, std::move(event)); }
    void append_synthetic(std::string_view text) {
        conversation_.messages.push_back(message::synthetic_user_message(std::string(text)));
    }
    void reset_loop_guard() {
        if (loop_guard_) {
            loop_guard_->last.reset();
            loop_guard_->repeats = 0;
        }
    }
    void reset_repeat_tracking() {
        previous_pattern_.reset();
        repeat_count_ = 0;
        nudged_ = false;
    }
    [[nodiscard]] bool is_cancelled() const { return signals_->cancel_token.is_cancelled(); }
    [[nodiscard]] std::uint64_t now_ms() const { return engine_.clock->now_ms(); }
    [[nodiscard]] std::uint64_t budget_left_secs() const {
        return waited_ >= budget_ ? 0 : whole_seconds(budget_ - waited_);
    }
    [[nodiscard]] CompactionCounters counters() const {
        return CompactionCounters{parts_.counters.turn.load(), parts_.counters.request.load()};
    }

    TurnParts parts_;
    Engine const& engine_;
    Hook& hooks_;
    bool hookless_ = false; // no hook is registered: none can change a request
    Conversation& conversation_;
    std::shared_ptr<TurnSignals> signals_;
    // Index of the first message of this turn, handed to mark_calls_cancelled when the turn is
    // cancelled.
    std::size_t turn_start_;
    // May be null. The tool-loop guard steps are then skipped, and only the turn's own repeat
    // counter applies.
    LoopGuardState* loop_guard_;

    // Taken once per turn.
    std::shared_ptr<ToolSnapshot const> tools_;
    std::vector<ToolDefinition> definitions_;
    std::uint64_t turn_id_ = 0;

    // Per round.
    std::uint32_t round_ = 0;
    std::uint64_t request_id_ = 0;
    TurnContext context_;
    std::uint64_t round_start_ms_ = 0;
    std::uint64_t request_start_ms_ = 0;
    bool hidden_ = false; // this request's answer and reasoning are kept from the host and the conversation

    // Guards.
    std::optional<std::uint32_t> round_cap_;
    // The call pattern text of the previous tool round; repeat_count_ counts how many consecutive
    // rounds matched it.
    std::optional<std::string> previous_pattern_;
    std::uint32_t repeat_count_ = 0;
    bool nudged_ = false;

    // Once per turn.
    bool context_warned_ = false;
    bool images_warned_ = false;
    AutoCompactionOnce auto_once_;

    // Continuations offered by a hook, for the next request that builds an assistant message.
    std::optional<bool> hidden_next_;
    bool verify_next_ = false;

    // Retries, recovery and continuations.
    Nanos const budget_;
    Nanos waited_{0};
    std::uint32_t retry_count_ = 0;
    // Reset only when a stream opens, so overflow compactions accumulate across the opens of one
    // round.
    std::uint8_t overflow_compactions_ = 0;
    std::uint32_t rate_limit_count_ = 0;
    std::uint32_t reconnects_ = 0;
    std::uint32_t empty_rounds_ = 0;
    std::uint32_t safe_continuations_ = 0;
    std::uint32_t length_continuations_ = 0;
    std::uint32_t offered_continuations_ = 0;
    // The answer of the last length-truncated reply; a new truncated answer that repeats its
    // opening stops automatic continuation.
    std::optional<std::string> previous_truncated_;

    // Results confirmed by earlier batches, handed back instead of re-running them after a break.
    ConfirmedResults confirmed_;
    // The request of the current round. Kept from round to round so that copying the conversation
    // into it reuses the previous round's buffers: only what is new since then allocates.
    Request request_;
    bool last_batch_confirmed_ = false;
    bool reuse_confirmed_ = false;
};

Task<void> TurnLoop::run() {
    // Start hooks may change the conversation before TurnStarted is emitted, and the tool snapshot
    // taken afterwards serves every round of the turn.
    co_await hooks_.refresh_on_turn_start(conversation_.messages);
    co_await hooks_.on_turn_start(conversation_.messages);
    emit(EngineEvent::TurnStarted{});
    tools_ = tool::registry_snapshot(*engine_.tools);
    definitions_ = tool::snapshot_definitions(*tools_);
    // fetch_add returns the previous value, so turn ids start at 1.
    turn_id_ = parts_.counters.turn.fetch_add(1) + 1;
    round_cap_ = engine_.max_rounds;

    for (;;) {
        Next const next = co_await round();
        if (next == Next::Ended) co_return;
        // Undoes the increment that `round` is about to make, so a restarted round keeps its
        // number.
        if (next == Next::Restart) --round_;
    }
}

Task<Next> TurnLoop::round() {
    ++round_;
    // A restart still takes a new request id; only the round number repeats.
    request_id_ = parts_.counters.request.fetch_add(1) + 1;
    rewrite_context();
    // With a cap of 10, round 11 is the first to reach the checkpoint.
    if (round_cap_ && *round_cap_ < round_) {
        if (std::optional<Next> ended = co_await check_round_cap()) co_return *ended;
    }
    round_start_ms_ = now_ms();
    take_steering();

    co_await build_request();
    Request const& request = request_;

    request_start_ms_ = now_ms();
    // An empty result means cancellation won the race; otherwise the inner result holds either the
    // stream or the provider's failure.
    auto opened = co_await korvane::async::race(signals_->cancel_token,
                                                engine_.provider->chat(request.view, definitions_, request.options));
    if (!opened) co_return co_await cancelled();
    if (!*opened) co_return co_await on_open_failure(std::move(opened->error()));
    std::unique_ptr<ProviderStream> stream = std::move(**opened);

    emit(EngineEvent::StreamOpened{});
    RoundState state;
    // These counters reset only once a stream has opened, so consecutive failed opens of a round
    // keep counting toward their limits.
    overflow_compactions_ = 0;
    retry_count_ = 0;
    // hidden_next_ is cleared only when `end_round` builds a message, so a retried request of a
    // hidden round stays hidden.
    hidden_ = hidden_next_.value_or(false);

    StreamEnd end = co_await read_stream(*stream, state);
    // Nothing more is read from this request, whatever comes next.
    stream.reset();
    if (std::holds_alternative<StreamCancelled>(end)) co_return co_await cancelled();
    if (auto* failed = std::get_if<StreamFailed>(&end))
        co_return co_await on_stream_error(std::move(failed->error), state);
    if (auto* timed_out = std::get_if<StreamTimedOut>(&end))
        co_return co_await on_stream_timeout(timed_out->limit, state);
    co_return co_await end_round(state, request);
}

void TurnLoop::rewrite_context() {
    // Reads the window and usage that the last round recorded in the conversation, so hooks see
    // the previous round's figures, not this request's.
    ContextUsage const usage = last_round_usage(conversation_.messages);
    context_.max_rounds = engine_.max_rounds;
    context_.session_id = engine_.session_id;
    context_.turn_id = turn_id_;
    context_.request_id = request_id_;
    context_.epoch = conversation_.epoch;
    context_.round = round_;
    context_.ctx_window = usage.ctx_window;
    context_.used_tokens = usage.used_tokens;
}

// Without host checkpoints, reaching the cap ends the turn. Otherwise the host is asked with the
// last completed round, the cap and the base. A yes raises the cap by the base (max_rounds, or the
// cap itself) and compacts the conversation: with a maximum of 20 the cap goes 20, 40, 60. Any
// other reply ends the turn.
Task<std::optional<Next>> TurnLoop::check_round_cap() {
    std::uint32_t const cap = *round_cap_;
    if (!engine_.host_checkpoints) {
        emit(own_error("max rounds (" + std::to_string(cap) + ") reached"));
        co_return co_await finish(StopReason::MaxRounds);
    }
    std::uint32_t const base = engine_.max_rounds.value_or(cap);
    Value payload = Value::object();
    payload["round"] = round_ - 1;
    payload["cap"] = cap;
    payload["base"] = base;
    Value const reply =
        co_await request::await_host_reply(*parts_.host_requests, "round_cap_checkpoint", std::move(payload));
    if (allows_continuing(reply)) {
        round_cap_ = saturate_u32(std::uint64_t{cap} + base);
        co_await auto_compact();
        co_return std::nullopt;
    }
    // A refusal that comes with cancellation takes the cancellation path instead of a MaxRounds
    // stop.
    if (is_cancelled()) co_return co_await cancelled();
    co_return co_await finish(StopReason::MaxRounds);
}

void TurnLoop::take_steering() {
    std::vector<SteerInput> inputs = signals_->steer.drain();
    if (inputs.empty()) return;
    // New input from the user changes the task: earlier results are no longer safe to hand back,
    // and repetitions start counting afresh.
    confirmed_.clear();
    last_batch_confirmed_ = false;
    reuse_confirmed_ = false;
    reset_loop_guard();
    reset_repeat_tracking();
    for (SteerInput const& input : inputs)
        conversation_.messages.push_back(message::user_message_with_images(input.text, input.images));
    // Counted before the inputs are moved into the event.
    std::uint64_t const count = inputs.size();
    emit(EngineEvent::Steered{std::move(inputs), count});
}

// Copies the conversation into the request's messages, reusing what the previous round left there:
// the vector grows geometrically (a copy assignment past the capacity would allocate exactly the new
// size, and copy every message afresh, each round), and messages copied over reuse their strings.
void copy_into(std::vector<Message>& to, std::vector<Message> const& from) {
    if (to.capacity() < from.size()) to.reserve(std::max(from.size(), to.capacity() * 2));
    to = from;
}

std::uint64_t image_bytes(std::span<Message const> messages) {
    std::uint64_t total = 0;
    for (auto const& m : messages)
        for (auto const& image : m.images) total += image.data.size();
    return total;
}

Task<bool> TurnLoop::take_conversation() {
    Request& request = request_;
    // With no hook to add to it and no pair to repair, the request is the conversation itself:
    // sent as it stands, instead of a copy of every message of it each round.
    if (hookless_ && tool_pairs_intact(conversation_.messages)) {
        request.view = conversation_.messages;
        request.shares_conversation = true;
        co_return true;
    }
    // Otherwise hooks work on a copy. The append-only test is made before the repair, because the
    // repair itself may drop or add messages.
    copy_into(request.messages, conversation_.messages);
    co_await hooks_.pre_request(request.messages, context_);
    bool const append_only = is_append_only(request.messages, conversation_.messages);
    repair_tool_pairs(request.messages);
    request.view = request.messages;
    request.shares_conversation = false;
    co_return append_only;
}

Task<void> TurnLoop::build_request() {
    Request& request = request_;
    bool append_only = co_await take_conversation();

    std::uint32_t const provider_window = engine_.provider->context_window();
    // The fallback window may be 0 when no round recorded one. Compaction and the near-limit
    // warning are then skipped.
    std::uint32_t const window =
        provider_window != 0 ? provider_window
                             : std::min(last_round_usage(conversation_.messages).ctx_window, kFallbackWindowCap);
    std::uint32_t const reserve = engine_.request_options.max_output_tokens.value_or(kDefaultReplyReserve);
    std::uint32_t const threshold = compaction_threshold(window, reserve);

    // The estimate of the request as it stands, once it has been made: a pass over every message,
    // made once a round rather than again for the request's own figure.
    std::optional<std::uint32_t> estimated;
    // A first request is sent as it is: there is nothing of this conversation's own to compact yet.
    if (window != 0 && has_assistant_message(conversation_.messages)) {
        // At most kMaxRoundCompactions passes. Each pass estimates the request and stops once it
        // is under the threshold; otherwise it compacts the stored conversation and rebuilds the
        // request from it.
        for (std::uint8_t attempt = 0; attempt < kMaxRoundCompactions; ++attempt) {
            estimated = estimate_tokens(request.view);
            if (*estimated < threshold) break;
            CompactionTrigger trigger{CompactionTrigger::Overflow{attempt}};
            co_await commit_compaction(std::move(trigger), engine_, conversation_.messages, conversation_.epoch,
                                       parts_.events, counters());
            bool const appended = co_await take_conversation();
            append_only = append_only && appended;
            // The compaction changed the request, so its estimate is stale; a final pass that
            // still compacts leaves the estimate to be made fresh below.
            estimated.reset();
        }
    }
    request.estimated_tokens = estimated ? *estimated : estimate_tokens(request.view);

    // Uses only the provider's own window, never the fallback, and warns at most once per turn.
    if (!context_warned_ && provider_window != 0) {
        if (std::optional<std::string> warning = context_near_limit_warning(
                request.estimated_tokens, provider_window, compaction_threshold(provider_window, reserve))) {
            context_warned_ = true;
            emit(EngineEvent::Warning{std::move(*warning)});
        }
    }
    if (!append_only) {
        emit(EngineEvent::Warning{
            "pre_request is not append-only: the outgoing prefix diverges from the " +
            std::to_string(conversation_.messages.size()) +
            " stored message(s) — this poisons the provider prefix cache for this request (a pre_request hook "
            "may only APPEND tail reminders)"});
    }

    // Images to fold are folded in the request's own copy, never in the conversation.
    if (request.shares_conversation && image_bytes(request.view) > message::kRequestImageLimit) {
        copy_into(request.messages, conversation_.messages);
        request.view = request.messages;
        request.shares_conversation = false;
    }
    // A shared view is known to be within the image limit, because an oversized one was replaced
    // by a copy above, so only copies are fitted.
    message::FitImagesResult const fitted =
        request.shares_conversation ? message::FitImagesResult{}
                                    : message::fit_images_to_limit(request.messages, message::kRequestImageLimit);
    // The warning is emitted once per turn, and only when folding could not bring the request
    // under the limit.
    if (fitted.still_over_limit && !images_warned_) {
        images_warned_ = true;
        emit(EngineEvent::Warning{"本轮图片过大/过多,已折叠全部 " + std::to_string(fitted.removed) +
                                  " 张图片以让请求通过约 20MB 的网关上限 —— 模型本轮看不到图片。请减少图片数量、换更小"
                                  "的图,或分多轮发送。"});
    }

    // Options are reset from the engine each round, so changes made by `before_request` last for
    // one request only.
    request.options = engine_.request_options;
    request.options.stream = true;
    co_await hooks_.before_request(request.view, request.options, context_);
    co_await hooks_.observe_request(request.view, definitions_, request.options, context_);
}

Task<StreamEnd> TurnLoop::read_stream(ProviderStream& stream, RoundState& state) {
    // Events come in batches of what the stream has ready: one race and one time limit per wait
    // rather than per event. Between the events of a batch the cancellation is looked at as a
    // race would, so a cancelled turn handles nothing more.
    std::vector<ProviderEvent> batch;
    for (;;) {
        batch.clear();
        bool more = false;
        // The time limit is chosen anew for each wait and depends on whether the round has
        // reconnected and whether output has arrived yet.
        std::optional<std::chrono::milliseconds> const limit =
            select_stream_timeout(engine_, reconnects_ > 0, state.arrived);
        if (limit) {
            auto got = co_await korvane::async::race(
                signals_->cancel_token, korvane::async::with_timeout(parts_.clock, *limit, stream.next_batch(batch)));
            if (!got) co_return StreamCancelled{};
            // The outer empty value means cancellation won; the inner empty value means the time
            // limit passed before a batch came.
            if (!*got) co_return StreamTimedOut{*limit};
            more = **got;
        } else {
            auto got = co_await korvane::async::race(signals_->cancel_token, stream.next_batch(batch));
            if (!got) co_return StreamCancelled{};
            more = *got;
        }
        if (!more) break; // a stream that ends without a finish event ends the round all the same
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (i > 0 && is_cancelled()) co_return StreamCancelled{};
            if (std::optional<StreamEnd> end = co_await handle_event(std::move(batch[i]), state)) co_return *end;
        }
    }
    co_return StreamEnded{};
}

Task<std::optional<StreamEnd>> TurnLoop::handle_event(ProviderEvent event, RoundState& state) {
    // Output events drive the timings and the `arrived` flag; usage, id, model, error, malformed
    // and finish events do not.
    bool const output = event.is<ProviderEvent::TextDelta>() || event.is<ProviderEvent::ReasoningDelta>() ||
                        event.is<ProviderEvent::ReasoningBlockEnd>() || event.is<ProviderEvent::ToolCall>() ||
                        event.is<ProviderEvent::ToolCallDelta>();
    if (output) {
        std::uint64_t const now = now_ms();
        if (!state.first_event_ms) state.first_event_ms = now;
        bool const reasoning =
            event.is<ProviderEvent::ReasoningDelta>() || event.is<ProviderEvent::ReasoningBlockEnd>();
        // A reasoning run opens at its first reasoning event and closes at the first later
        // non-reasoning output: reasoning from 100 ms and text at 900 ms gives 800 ms.
        if (reasoning && !state.reasoning_started_ms) {
            state.reasoning_started_ms = now;
        } else if (!reasoning && state.reasoning_started_ms) {
            state.reasoning_ms = minus_or_zero(now, *state.reasoning_started_ms);
            state.reasoning_started_ms.reset();
        }
        state.arrived = true;
    }

    if (auto* text = event.get_if<ProviderEvent::TextDelta>()) {
        // The hook may rewrite or empty the text. Empty text, and any text in a hidden round, is
        // neither stored nor emitted.
        co_await hooks_.filter_text(text->text);
        if (!text->text.empty() && !hidden_) {
            state.answer += text->text;
            emit(EngineEvent::TextDelta{std::move(text->text)});
        }
    } else if (auto* reasoning = event.get_if<ProviderEvent::ReasoningDelta>()) {
        co_await hooks_.filter_reasoning(reasoning->text);
        if (reasoning->text.empty()) co_return std::nullopt;
        // If stripping leaves nothing, the delta is flagged, so that `end_round` can tell
        // reasoning that was cleaned away from reasoning that never had content.
        std::string cleaned = strip_leaked_parameter_tags(reasoning->text);
        if (cleaned.empty()) {
            state.reasoning_filtered_away = true;
        } else if (!hidden_) {
            state.reasoning += cleaned;
            state.segment += cleaned;
            emit(EngineEvent::ReasoningDelta{std::move(cleaned)});
        }
    } else if (auto* block = event.get_if<ProviderEvent::ReasoningBlockEnd>()) {
        if (!hidden_) {
            // A block takes the reasoning received since the previous block; the segment is
            // cleared even in a hidden round, so nothing leaks into the next block.
            state.blocks.push_back(
                ReasoningBlock{std::move(state.segment), std::move(block->opaque), std::move(block->provider)});
        }
        state.segment.clear();
    } else if (auto* call = event.get_if<ProviderEvent::ToolCall>()) {
        // Kept in a hidden round too: its calls still run.
        state.tool_activity = true;
        state.calls.push_back(std::move(call->call));
    } else if (auto* delta = event.get_if<ProviderEvent::ToolCallDelta>()) {
        state.tool_activity = true;
        // Deltas are only forwarded to the host; the full call that runs comes with the ToolCall
        // event.
        emit(EngineEvent::ToolCallStreaming{std::move(delta->arguments), std::move(delta->id), std::move(delta->name),
                                            delta->index});
    } else if (auto* usage = event.get_if<ProviderEvent::Usage>()) {
        // Providers may report usage several times in one stream.
        state.usage.prompt = std::max(state.usage.prompt, usage->usage.prompt);
        state.usage.completion = std::max(state.usage.completion, usage->usage.completion);
        state.usage.cached = std::max(state.usage.cached, usage->usage.cached);
    } else if (auto* id = event.get_if<ProviderEvent::ResponseId>()) {
        state.response_id = std::move(id->id);
    } else if (auto* model = event.get_if<ProviderEvent::Model>()) {
        state.model = std::move(model->name);
    } else if (auto* error = event.get_if<ProviderEvent::Error>()) {
        // Ends reading with the provider's failure; what arrived so far stays in the state, which
        // `on_stream_error` may save.
        co_return StreamFailed{std::move(error->error)};
    } else if (event.is<ProviderEvent::Malformed>()) {
        state.malformed = true;
    } else if (auto* finish = event.get_if<ProviderEvent::Finish>()) {
        // Length truncation is taken from the finish event only; a stream that just stops leaves
        // it false.
        state.finish_length = finish->length;
        co_return StreamEnded{};
    }
    co_return std::nullopt;
}

Task<Next> TurnLoop::end_round(RoundState& state, Request const& request) {
    std::uint64_t const now = now_ms();
    if (state.reasoning_started_ms) state.reasoning_ms = minus_or_zero(now, *state.reasoning_started_ms);
    // A stream that reached its end resets the rate-limit and reconnect counts, even when the
    // round turns out empty.
    rate_limit_count_ = 0;
    reconnects_ = 0;

    std::string cleaned = strip_leaked_parameter_tags(state.reasoning);
    // Counts as produced when truncated by length, or when output arrived and left an answer,
    // calls, blocks or readable reasoning. Arrived output that left nothing also counts, unless
    // tag stripping emptied some reasoning. Only that case, or a round with no output at all, goes
    // to `on_empty_round`.
    bool const produced =
        state.finish_length ||
        (state.arrived && (!is_blank(state.answer) || !state.calls.empty() || !state.blocks.empty() ||
                           !is_blank(cleaned) || (!state.reasoning_filtered_away && is_blank(state.reasoning))));
    if (!produced) co_return co_await on_empty_round(state, request);

    MessageMeta meta;
    meta.tokens = state.usage;
    meta.elapsed_ms = minus_or_zero(now, round_start_ms_);
    meta.reasoning_elapsed_ms = state.reasoning_ms;
    meta.ctx_window = engine_.provider->context_window();
    // The provider's own prompt count, else this request's estimate.
    meta.used_tokens = state.usage.prompt != 0 ? state.usage.prompt : request.estimated_tokens;
    meta.utilization =
        meta.ctx_window != 0 ? static_cast<float>(meta.used_tokens) / static_cast<float>(meta.ctx_window) : 0.0f;
    meta.round = round_;
    meta.turn_id = turn_id_;
    meta.request_id = request_id_;
    meta.provider_response_id = std::move(state.response_id);
    meta.provider_model = std::move(state.model);
    if (engine_.session_id) meta.session_id = *engine_.session_id;
    meta.finish_reason = state.finish_length ? "length" : !state.calls.empty() ? "tool_calls" : "stop";
    if (state.first_event_ms) {
        // First-token time is measured from the request's start, and generation time from the
        // first output event to the round's end.
        meta.first_token_ms = saturate_u32(minus_or_zero(*state.first_event_ms, request_start_ms_));
        meta.generation_ms = saturate_u32(minus_or_zero(now, *state.first_event_ms));
    }

    // A reply that only reasoned is shown as its answer.
    if (is_blank(state.answer) && !is_blank(cleaned) && state.calls.empty() && state.blocks.empty() &&
        !state.finish_length) {
        // Passed through the text hook as streamed text is. If the hook empties it, the reply
        // keeps the reasoning as reasoning.
        std::string promoted = cleaned;
        co_await hooks_.filter_text(promoted);
        if (!promoted.empty()) {
            state.answer = promoted;
            // Cleared so that the promoted text is not also stored as reasoning.
            cleaned.clear();
            if (!hidden_) emit(EngineEvent::TextDelta{std::move(promoted)});
        }
    }

    Message message;
    message.role = Role::Assistant;
    message.text = state.answer;
    message.tool_calls = state.calls;
    message.reasoning_blocks = std::move(state.blocks);
    if (!cleaned.empty()) message.reasoning = std::move(cleaned);
    message.meta = std::move(meta);
    // A verification round keeps its calls and metadata but not its text, and is marked by its
    // origin.
    if (verify_next_) {
        message.internal_origin = std::string(kVerifyCadenceOrigin);
        message.text.clear();
    }
    // The continuation flags offered by a hook are used up by the first message built after them.
    hidden_next_.reset();
    verify_next_ = false;

    // The hook sees the message before its usage is emitted and it is stored, so any change it
    // makes reaches both.
    co_await hooks_.on_assistant_message(message);
    emit(EngineEvent::RoundUsage{*message.meta});
    conversation_.messages.push_back(std::move(message));

    // Tool calls take precedence even when the reply was also cut off by length; the truncation is
    // passed on to the batch.
    if (!state.calls.empty()) co_return co_await after_tool_batch(std::move(state.calls), state.finish_length);
    co_return co_await without_tool_calls(state.answer, state.finish_length);
}

Task<Next> TurnLoop::after_tool_batch(std::vector<ToolCall> calls, bool finish_length) {
    if (is_cancelled()) co_return co_await cancelled();

    ToolBatchInput input;
    // Copied because `calls` is read again below to build the repeat pattern.
    input.calls = calls;
    input.snapshot = tools_;
    input.host_requests = parts_.host_requests;
    input.cancel_token = signals_->cancel_token;
    input.turn_id = turn_id_;
    input.round = round_;
    input.output_truncated = finish_length;
    input.confirmed = &confirmed_;
    input.reuse_confirmed = reuse_confirmed_;
    ToolBatchOutcome batch =
        co_await execute_tool_batch(engine_, conversation_.messages, parts_.events, std::move(input));
    // Remembered for a later broken stream: confirmed results allow a safe continuation and are
    // reused by it.
    last_batch_confirmed_ = batch.confirmed_stored;

    if (batch.cancelled || is_cancelled()) co_return co_await cancelled();
    if (batch.policy_stop) {
        if (batch.policy_notice) emit(EngineEvent::PolicyStop{std::move(*batch.policy_notice)});
        co_return co_await finish(StopReason::PolicyDenied);
    }
    if (!batch.images.empty()) {
        conversation_.messages.push_back(
            message::synthetic_user_message_with_images(std::string(kImagesAttachedText), std::move(batch.images)));
    }
    if (signals_->steer.waiting()) {
        // The user said something new: whatever repeated so far does not count against the next round.
        reset_loop_guard();
        reset_repeat_tracking();
        co_return Next::NextRound;
    }

    // The guard judges only batches it marks as eligible. Any other batch resets its history, so
    // only consecutive eligible batches can warn or stop.
    if (loop_guard_ && batch.loop_guard_eligible) {
        switch (tool_loop_check(*loop_guard_, batch.signature)) {
            case ToolLoopVerdict::Warn:
                append_synthetic(tool_loop_warn_text(loop_guard_->warn_at));
                break;
            case ToolLoopVerdict::Stop:
                emit(EngineEvent::Warning{tool_loop_stop_text(loop_guard_->stop_at)});
                co_return co_await finish(StopReason::ToolLoopDetected);
            case ToolLoopVerdict::None:
                break;
        }
    } else {
        reset_loop_guard();
    }
    // The guard already speaks about this repetition; a second voice would only add noise.
    bool const guard_engaged = loop_guard_ && loop_guard_->repeats > 1;

    // A second, independent count over the exact call pattern. The third identical round in a row
    // gets one nudge and the sixth ends the turn, unless the guard is engaged; a different pattern
    // restarts the count at 1.
    std::string pattern = call_pattern_text(calls);
    if (!previous_pattern_ || *previous_pattern_ != pattern) {
        previous_pattern_ = std::move(pattern);
        repeat_count_ = 1;
        nudged_ = false;
    } else {
        // The count still rises while the guard is engaged, so once it disengages a long run can
        // stop the turn at once.
        repeat_count_ = saturate_u32(std::uint64_t{repeat_count_} + 1);
        if (!guard_engaged) {
            if (repeat_count_ >= kRepeatStopAt) {
                emit(own_error("stopped: the model repeated the same tool-call pattern for " +
                               std::to_string(repeat_count_) + " consecutive rounds"));
                co_return co_await finish(StopReason::RepeatLoop);
            }
            if (repeat_count_ >= kRepeatNudgeAt && !nudged_) {
                append_synthetic(kRepeatNudgeText);
                nudged_ = true;
            }
        }
    }
    co_return Next::NextRound;
}

Task<Next> TurnLoop::without_tool_calls(std::string const& answer, bool finish_length) {
    reset_loop_guard();
    reset_repeat_tracking();
    if (signals_->steer.waiting()) co_return Next::NextRound; // the input is taken at the next round's start

    // Automatic continuation is tried at most kMaxLengthContinuations times and is skipped when
    // the new answer repeats the opening of the previous truncated one.
    if (finish_length && length_continuations_ < kMaxLengthContinuations &&
        !(previous_truncated_ && repeats_opening(*previous_truncated_, answer))) {
        ++length_continuations_;
        previous_truncated_ = answer;
        emit(EngineEvent::LengthContinuation{length_continuations_, kMaxLengthContinuations});
        co_await auto_compact();
        append_synthetic(kOutputLimitText);
        co_return Next::NextRound;
    }

    // A hook's offer is taken only after automatic length continuation is ruled out; its count has
    // a limit only when the engine sets one.
    if (std::optional<ContinuationOffer> offer = co_await hooks_.offer_continuation(conversation_.messages)) {
        if (engine_.max_offer_continuations && offered_continuations_ >= *engine_.max_offer_continuations) {
            emit(own_error("max offer_continuation continuations (" + std::to_string(*engine_.max_offer_continuations) +
                           ") reached"));
            co_return co_await finish(StopReason::MaxContinuations);
        }
        ++offered_continuations_;
        co_await auto_compact();
        hidden_next_ = offer->hidden_round;
        // Verification applies only to an offer that also sets the hidden flag.
        verify_next_ = offer->hidden_round.has_value() && offer->verification;
        append_synthetic(offer->text);
        co_return Next::NextRound;
    }

    // A truncated reply that may not be continued automatically ends with a notice, or else the
    // host is asked.
    if (finish_length) {
        if (!engine_.host_checkpoints) {
            emit(EngineEvent::Warning{std::string(length_limit_notice())});
            co_return co_await finish_stopped();
        }
        Value payload = Value::object();
        payload["attempts"] = length_continuations_;
        payload["max_attempts"] = kMaxLengthContinuations;
        Value const reply = co_await request::await_host_reply(*parts_.host_requests, "output_truncation_checkpoint",
                                                               std::move(payload));
        if (allows_continuing(reply)) {
            co_await auto_compact();
            append_synthetic(kOutputLimitText);
            co_return Next::NextRound;
        }
        // As with the round cap, a refusal during cancellation goes through the cancellation path.
        if (is_cancelled()) co_return co_await cancelled();
    }
    co_return co_await finish_stopped();
}

Task<Next> TurnLoop::on_open_failure(ProviderFailure error) {
    // Compacts and restarts the same round. The count is reset only once a stream opens, so a
    // request that keeps overflowing stops after kMaxRoundCompactions attempts and falls through
    // to the checks below.
    if (is_context_overflow_error(error) && overflow_compactions_ < kMaxRoundCompactions) {
        emit(EngineEvent::Warning{"context overflow on round " + std::to_string(round_) + " (attempt " +
                                  std::to_string(overflow_compactions_) + "); compacting and retrying"});
        // A compaction that changes nothing does not stop the retry: the next answer decides.
        CompactionTrigger trigger{CompactionTrigger::Overflow{overflow_compactions_}};
        co_await commit_compaction(std::move(trigger), engine_, conversation_.messages, conversation_.epoch,
                                   parts_.events, counters());
        ++overflow_compactions_;
        co_return Next::Restart;
    }
    if (error.status == 429) co_return co_await on_rate_limit(error, nullptr);

    if (is_retryable_class(error.error_class) && retry_count_ < engine_.max_round_retries && waited_ < budget_) {
        std::uint32_t const n = retry_count_++;
        // The shift is capped at 20, which keeps it far from overflow: n = 0 gives 3, n = 3 gives
        // 24, and n = 4 gives 48, which the cap below turns into 30.
        std::uint64_t const backoff_secs = std::uint64_t{3} << std::min<std::uint32_t>(n, 20);
        // A server delay of 0 becomes 1 and one of 90 becomes 60.
        std::uint64_t const delay_secs = error.retry_after
                                             ? std::clamp<std::uint64_t>(*error.retry_after, 1, kMaxRetryAfterSecs)
                                             : std::min(backoff_secs, kMaxBackoffSecs);
        // The wait is cut to what is left of the budget. A spent budget skips the retry and ends
        // the turn with the provider error.
        if (std::optional<Nanos> const wait = capped_retry_wait(seconds(delay_secs), waited_, budget_)) {
            waited_ += *wait;
            std::string const reason = provider_error_label(error);
            emit(EngineEvent::RetryScheduled{reason, whole_seconds(*wait), retry_count_, engine_.max_round_retries});
            // retry_count_ is already incremented: a first retry with no reconnects and a client
            // attempt of 0 reports 0 + 1 + 1 = 2.
            std::uint64_t const attempt =
                std::uint64_t{reconnects_} + retry_count_ + std::max<std::uint32_t>(error.attempt, 1);
            emit(EngineEvent::RoundRetrying{reason, whole_seconds(*wait), budget_left_secs(), saturate_u32(attempt)});
            if (!co_await pause(*wait)) co_return co_await cancelled();
            co_return Next::Restart;
        }
    }

    co_await hooks_.on_error(error.message);
    emit(provider_error_event(error));
    co_return co_await finish(StopReason::ProviderError);
}

Task<Next> TurnLoop::on_stream_error(ProviderFailure error, RoundState& state) {
    if (error.status == 429) co_return co_await on_rate_limit(error, &state);

    // A stream that broke after it delivered answer text (or after a batch whose results are
    // confirmed) can be continued once from the saved progress instead of being replayed.
    bool const takes_over = (error.code == kStreamIdleCode || error.code == kStreamTransportCode) && !error.status &&
                            (!is_blank(state.answer) || last_batch_confirmed_) && !state.tool_activity &&
                            safe_continuations_ == 0;
    // What arrived is saved whether the turn continues or stops.
    if (state.arrived) save_partial(state);
    if (takes_over) co_return safe_continuation();

    StopReason const reason = error.code == kStreamIdleCode ? StopReason::Timeout : StopReason::ProviderError;
    co_await hooks_.on_error(error.message);
    emit(provider_error_event(error));
    co_return co_await finish(reason);
}

Task<Next> TurnLoop::on_rate_limit(ProviderFailure const& error, RoundState const* partial) {
    RateLimitInfo info;
    info.retry_after = parse_retry_after(error);
    info.status = error.status;
    info.attempt = saturate_u32(std::uint64_t{rate_limit_count_} + 1);
    info.quota_exhausted = is_quota_error(error);
    std::optional<std::string> server_message = provider_error_detail(error);

    std::optional<RateLimitDecision> decision;
    bool by_default = info.quota_exhausted; // an exhausted quota is not the hooks' to decide
    // Hooks decide only when the quota is not exhausted; an empty reply falls back to the default
    // decision.
    if (!by_default) decision = co_await hooks_.on_rate_limited(info);
    if (!decision) {
        decision = rate_limit_decision_now(info);
        by_default = true;
    }

    // A stream that already delivered something is never replayed: keep it and stop.
    if (partial && partial->arrived) {
        save_partial(*partial);
        EngineEvent::RateLimited notice;
        notice.server_message = std::move(server_message);
        if (auto* wait = std::get_if<RateLimitDecision::RetryAfter>(&decision->value)) {
            notice.secs_until_reset = wait->seconds;
        } else if (auto* after = std::get_if<RateLimitDecision::GiveUpAfter>(&decision->value)) {
            notice.secs_until_reset = after->seconds;
            notice.reset_at_display = after->title;
            notice.reset_label = after->detail;
        } else if (auto* give_up = std::get_if<RateLimitDecision::GiveUp>(&decision->value)) {
            notice.reset_at_display = give_up->title;
            notice.reset_label = give_up->detail;
        }
        emit(std::move(notice));
        co_return co_await finish(StopReason::RateLimited);
    }

    // Each wait counts toward kMaxRateLimitWaits; the count is reset only when a stream reaches
    // its end.
    if (auto* wait = std::get_if<RateLimitDecision::RetryAfter>(&decision->value)) {
        std::uint32_t const before = rate_limit_count_;
        rate_limit_count_ = saturate_u32(std::uint64_t{rate_limit_count_} + 1);
        if (rate_limit_count_ > kMaxRateLimitWaits) {
            emit(EngineEvent::RateLimited{std::nullopt, "", "", std::move(server_message), false});
            co_return co_await finish(StopReason::RateLimited);
        }
        Nanos pause_for = seconds(wait->seconds);
        // A first, unexplained 429 is usually a blip: wait a second without troubling the user.
        if (by_default && !info.retry_after && !info.quota_exhausted && before == 0) {
            pause_for = kSilentRateLimitWait;
        } else {
            emit(EngineEvent::RateLimited{wait->seconds, "", "", std::nullopt, true});
        }
        if (!co_await pause(pause_for)) co_return co_await cancelled();
        // A successful wait gives failed opens a fresh set of retries.
        retry_count_ = 0;
        co_return Next::Restart;
    }

    EngineEvent::RateLimited notice;
    notice.server_message = std::move(server_message);
    if (auto* after = std::get_if<RateLimitDecision::GiveUpAfter>(&decision->value)) {
        notice.secs_until_reset = after->seconds;
        notice.reset_at_display = after->title;
        notice.reset_label = after->detail;
    } else if (auto* give_up = std::get_if<RateLimitDecision::GiveUp>(&decision->value)) {
        notice.reset_at_display = give_up->title;
        notice.reset_label = give_up->detail;
    }
    emit(std::move(notice));
    co_return co_await finish(StopReason::RateLimited);
}

Task<Next> TurnLoop::on_stream_timeout(Nanos limit, RoundState& state) {
    // The time the stream sat silent counts against the retry budget before anything else is
    // decided.
    waited_ += limit;
    if (state.arrived) {
        // If saving fails, or a safe continuation was already used, the turn stops with the
        // partial text preserved.
        if (save_partial(state) && safe_continuations_ == 0) co_return safe_continuation();
    } else if (reconnects_ < kMaxReconnects && waited_ < budget_) {
        std::uint32_t const n = reconnects_++;
        // The first reconnect waits 200 ms, the third 800 ms, each cut to the budget that is left.
        if (std::optional<Nanos> const wait = capped_retry_wait(kFirstReconnectDelay * (1u << n), waited_, budget_)) {
            waited_ += *wait;
            emit(EngineEvent::RoundRetrying{std::string(kStreamTimeoutReason), whole_seconds(*wait), budget_left_secs(),
                                            saturate_u32(std::uint64_t{retry_count_} + reconnects_ + 1)});
            if (!co_await pause(*wait)) co_return co_await cancelled();
            co_return Next::Restart;
        }
    }

    std::string message =
        safe_continuations_ > 0
            ? "stream timed out again after one safe continuation; current progress was preserved; send 'continue' "
              "to resume"
        : state.arrived ? "stream timeout after partial response; to avoid duplicate output or tool execution, the "
                          "request was not replayed; partial response preserved"
                        : "stream timeout after automatic reconnects";
    co_await hooks_.on_error(message);
    emit(own_error(std::move(message)));
    co_return co_await finish(StopReason::Timeout);
}

Task<Next> TurnLoop::on_empty_round(RoundState const& state, Request const& request) {
    if (empty_rounds_ < kMaxEmptyRoundRetries && waited_ < budget_) {
        std::uint32_t const n = empty_rounds_++;
        // Waits of (n + 2) / 2 whole seconds: 1, 1, 2, 2, 3 for the first five retries.
        if (std::optional<Nanos> const wait = capped_retry_wait(seconds((n + 2) / 2), waited_, budget_)) {
            waited_ += *wait;
            emit(EngineEvent::Warning{std::string(state.malformed ? "响应格式异常，" : "模型返回空响应，") +
                                      std::to_string(whole_seconds(*wait)) + " 秒后重试(" +
                                      std::to_string(empty_rounds_) + "/" + std::to_string(kMaxEmptyRoundRetries) +
                                      ")..."});
            if (!co_await pause(*wait)) co_return co_await cancelled();
            co_return Next::Restart;
        }
    }
    std::string message =
        empty_response_message(state.malformed, request.estimated_tokens, engine_.provider->context_window(),
                               kMaxEmptyRoundRetries, context_warned_);
    co_await hooks_.on_error(message);
    emit(own_error(std::move(message)));
    co_return co_await finish(StopReason::ProviderError);
}

Next TurnLoop::safe_continuation() {
    // Results confirmed by the last batch are handed back in the continued round instead of being
    // run again.
    if (last_batch_confirmed_) reuse_confirmed_ = true;
    ++safe_continuations_;
    emit(EngineEvent::StreamRecovery{safe_continuations_, 1, false});
    append_synthetic(kInterruptedStreamText);
    // The continued round may reconnect from the first delay again.
    reconnects_ = 0;
    return Next::NextRound;
}

bool TurnLoop::save_partial(RoundState const& state) {
    // Saved while hidden, the round keeps only its calls, marked as the verification it was for.
    return save_partial_round(conversation_.messages, state.answer, state.reasoning, state.blocks, state.calls,
                              hidden_);
}

Task<bool> TurnLoop::pause(Nanos duration) {
    // False when cancellation wins the race, so every caller can take the cancellation path at
    // once.
    auto slept = co_await korvane::async::race(signals_->cancel_token, parts_.clock.sleep_for(duration));
    co_return slept.has_value();
}

Task<Next> TurnLoop::cancelled() {
    // The stopped flag is passed along so that marking the calls can tell a stop from a plain
    // cancellation.
    co_await mark_calls_cancelled(engine_, parts_.events, conversation_.messages, turn_start_,
                                  signals_->stopped.load());
    co_return Next::Ended;
}

Task<Next> TurnLoop::finish(StopReason reason) {
    co_await finish_turn(hooks_, parts_.events, conversation_.messages, reason);
    co_return Next::Ended;
}

Task<Next> TurnLoop::finish_stopped() {
    // Tells the host that the recovery sequence is over before the turn stops.
    if (safe_continuations_ > 0) emit(EngineEvent::StreamRecovery{safe_continuations_, 1, true});
    co_return co_await finish(StopReason::Stopped);
}

Task<void> TurnLoop::auto_compact() {
    // auto_once_ is shared by every call within the turn.
    co_await auto_compaction_step(engine_, conversation_.messages, conversation_.epoch, parts_.events, counters(),
                                  auto_once_);
}

} // namespace

std::string_view length_limit_notice() {
    return kLengthLimitNotice;
}

Task<void> run_turn(TurnParts parts, Conversation& conversation, std::shared_ptr<TurnSignals> signals,
                    std::size_t turn_start, LoopGuardState* loop_guard) {
    // The loop lives in this coroutine's frame and holds references to the conversation, which
    // must outlive the turn.
    TurnLoop loop(parts, conversation, std::move(signals), turn_start, loop_guard);
    co_await loop.run();
}

} // namespace engine
} // namespace nimbrell
