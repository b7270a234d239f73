// Hooks let a host watch and steer a turn without the kernel knowing what they do: add context
// when a session starts, reject a prompt, append reminders to the outgoing request, filter
// streamed text, look at finished messages and errors, ask the turn to continue instead of
// finishing, decide about rate limits, and record the end of turns and sessions.
//
// A hook overrides only the operations it needs; the rest keep the defaults (do nothing, answer
// none). The engine keeps its hooks in one `HookChain`, itself a `Hook`, which calls the hooks in
// registration order, one at a time, by one of three rules: all in order; first answer stops
// (user prompt, rate limit, synchronous query); all run and the first answer is kept (before
// finish, offer continuation).
//
// Arguments are lent for the duration of a call; where an argument is a non-const reference the
// hook may change it and the caller goes on with the object as the hook left it. Hooks are called
// only from the turn task, one call at a time, but that task may move between worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider.hpp"
#include "engine/kernel/provider_failure.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

// The per-round record lent to the request stages; rewritten at the start of every round.
struct TurnContext {
    std::optional<std::uint32_t> max_rounds;       // the engine's setting, not a raised limit
    std::shared_ptr<std::string const> session_id; // the engine's session id, when it has one
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;  // this round's request number
    std::uint64_t epoch = 0;       // compaction epoch at the round's start
    std::uint32_t round = 0;       // the first round is 1
    std::uint32_t ctx_window = 0;  // of the newest assistant message's metadata
    std::uint32_t used_tokens = 0; // likewise
};

// A hook's request to go on with another round instead of finishing the turn.
struct ContinuationOffer {
    std::string text;                 // appended as a synthetic user message
    std::optional<bool> hidden_round; // absent, false or true: how the extra round is shown
    bool verification = false;
    friend bool operator==(ContinuationOffer const&, ContinuationOffer const&) = default;
};

// Watches and steers turns. Every operation but `sync_query` is awaited before the caller goes on.
class Hook {
public:
    virtual ~Hook() = default;

    // The session starts; hooks may insert or refresh context messages.
    [[nodiscard]] virtual korvane::async::Task<void> on_session_start(std::vector<Message>& conversation, bool resumed);
    // A user prompt arrives; the hook may extend it (the turn goes on with the text as the hooks
    // left it), and an answer rejects it with that text.
    [[nodiscard]] virtual korvane::async::Task<std::optional<std::string>> on_user_prompt(std::string& prompt);
    // A turn starts: the hook may refresh the context messages it keeps in the conversation (a date
    // that changed, the model now in use). Runs over every hook before any `on_turn_start`, so
    // those see, and store, the refreshed conversation.
    [[nodiscard]] virtual korvane::async::Task<void> refresh_on_turn_start(std::vector<Message>& conversation);
    // A turn starts, before its first round.
    [[nodiscard]] virtual korvane::async::Task<void> on_turn_start(std::span<Message const> conversation);
    // A synchronous question with no defined caller; by default none.
    [[nodiscard]] virtual std::optional<korvane::json::Value> sync_query() const;
    // Before every request: may append to the request's messages.
    [[nodiscard]] virtual korvane::async::Task<void> pre_request(std::vector<Message>& messages,
                                                                 TurnContext const& context);
    // Before every request, after `pre_request`: may change the request options.
    [[nodiscard]] virtual korvane::async::Task<void>
    before_request(std::span<Message const> messages, RequestOptions& options, TurnContext const& context);
    // Sees exactly what the provider will receive.
    [[nodiscard]] virtual korvane::async::Task<void> observe_request(std::span<Message const> messages,
                                                                     std::span<ToolDefinition const> tools,
                                                                     RequestOptions const& options,
                                                                     TurnContext const& context);
    // One streamed answer piece; may change it (an emptied piece is dropped).
    [[nodiscard]] virtual korvane::async::Task<void> filter_text(std::string& piece);
    // One streamed reasoning piece; may change it.
    [[nodiscard]] virtual korvane::async::Task<void> filter_reasoning(std::string& piece);
    // A finished assistant message, before it joins the conversation.
    [[nodiscard]] virtual korvane::async::Task<void> on_assistant_message(Message const& message);
    // The turn would finish; an answer is a text to continue with.
    [[nodiscard]] virtual korvane::async::Task<std::optional<std::string>>
    before_finish(std::span<Message const> conversation);
    // The turn would finish; by default this hook's `before_finish` answer, with the hidden-round
    // flag present and false and the verification flag false.
    [[nodiscard]] virtual korvane::async::Task<std::optional<ContinuationOffer>>
    offer_continuation(std::span<Message const> conversation);
    // A turn reached its end with `reason`, before `TurnComplete` is emitted.
    [[nodiscard]] virtual korvane::async::Task<void> on_turn_end(std::span<Message const> conversation,
                                                                 StopReason reason);
    // An error text (provider error, stream time-out, empty reply, failed tool result).
    [[nodiscard]] virtual korvane::async::Task<void> on_error(std::string const& error);
    // A rate-limited attempt; an answer replaces the engine's own decision.
    [[nodiscard]] virtual korvane::async::Task<std::optional<RateLimitDecision>>
    on_rate_limited(RateLimitInfo const& info);
    // The turn task shuts down.
    [[nodiscard]] virtual korvane::async::Task<void> on_session_end(std::span<Message const> conversation);
};

// The engine's hooks as one hook: fans every operation out over the registered hooks in order.
// An empty chain does nothing and answers none.
class HookChain final : public Hook {
public:
    explicit HookChain(std::vector<std::shared_ptr<Hook>> hooks);

    // The hooks in registration order.
    [[nodiscard]] std::vector<std::shared_ptr<Hook>> const& hooks() const { return hooks_; }

    korvane::async::Task<void> on_session_start(std::vector<Message>& conversation, bool resumed) override;
    korvane::async::Task<std::optional<std::string>> on_user_prompt(std::string& prompt) override;
    korvane::async::Task<void> refresh_on_turn_start(std::vector<Message>& conversation) override;
    korvane::async::Task<void> on_turn_start(std::span<Message const> conversation) override;
    std::optional<korvane::json::Value> sync_query() const override;
    korvane::async::Task<void> pre_request(std::vector<Message>& messages, TurnContext const& context) override;
    korvane::async::Task<void> before_request(std::span<Message const> messages, RequestOptions& options,
                                              TurnContext const& context) override;
    korvane::async::Task<void> observe_request(std::span<Message const> messages, std::span<ToolDefinition const> tools,
                                               RequestOptions const& options, TurnContext const& context) override;
    korvane::async::Task<void> filter_text(std::string& piece) override;
    korvane::async::Task<void> filter_reasoning(std::string& piece) override;
    korvane::async::Task<void> on_assistant_message(Message const& message) override;
    korvane::async::Task<std::optional<std::string>> before_finish(std::span<Message const> conversation) override;
    korvane::async::Task<std::optional<ContinuationOffer>>
    offer_continuation(std::span<Message const> conversation) override;
    korvane::async::Task<void> on_turn_end(std::span<Message const> conversation, StopReason reason) override;
    korvane::async::Task<void> on_error(std::string const& error) override;
    korvane::async::Task<std::optional<RateLimitDecision>> on_rate_limited(RateLimitInfo const& info) override;
    korvane::async::Task<void> on_session_end(std::span<Message const> conversation) override;

private:
    std::vector<std::shared_ptr<Hook>> hooks_;
};

} // namespace nimbrell
