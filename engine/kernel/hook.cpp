/*
 * Supplies the base Hook behaviour, where each operation does nothing and answers none, and
 * HookChain, which runs one operation over its hooks in vector order, awaiting each call before
 * starting the next. Mutating operations pass the same reference along, so each hook sees the
 * previous hook's edits. Answering operations either stop at the first answer or run every hook
 * and keep the first answer. The default offer_continuation routes through before_finish, so a
 * hook overriding only before_finish still takes part in continuation offers.
 */
#include "engine/kernel/hook.hpp"

#include <utility>

namespace nimbrell {

using korvane::async::Task;

// Defaults: do nothing, answer none.

Task<void> Hook::on_session_start(std::vector<Message>&, bool) {
    co_return;
}
Task<std::optional<std::string>> Hook::on_user_prompt(std::string&) {
    co_return std::nullopt;
}
Task<void> Hook::refresh_on_turn_start(std::vector<Message>&) {
    co_return;
}
Task<void> Hook::on_turn_start(std::span<Message const>) {
    co_return;
}
std::optional<korvane::json::Value> Hook::sync_query() const {
    return std::nullopt;
}
Task<void> Hook::pre_request(std::vector<Message>&, TurnContext const&) {
    co_return;
}
Task<void> Hook::before_request(std::span<Message const>, RequestOptions&, TurnContext const&) {
    co_return;
}
Task<void> Hook::observe_request(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&,
                                 TurnContext const&) {
    co_return;
}
Task<void> Hook::filter_text(std::string&) {
    co_return;
}
Task<void> Hook::filter_reasoning(std::string&) {
    co_return;
}
Task<void> Hook::on_assistant_message(Message const&) {
    co_return;
}
Task<std::optional<std::string>> Hook::before_finish(std::span<Message const>) {
    co_return std::nullopt;
}

Task<std::optional<ContinuationOffer>> Hook::offer_continuation(std::span<Message const> conversation) {
    // A hook that only knows `before_finish` still makes the turn continue through this default.
    std::optional<std::string> text = co_await before_finish(conversation);
    if (!text) co_return std::nullopt;
    // hidden_round is engaged as false rather than left empty, and verification is false; a
    // before_finish answer of "continue with step 2" becomes {"continue with step 2", false,
    // false}.
    co_return ContinuationOffer{std::move(*text), false, false};
}

Task<void> Hook::on_turn_end(std::span<Message const>, StopReason) {
    co_return;
}
Task<void> Hook::on_error(std::string const&) {
    co_return;
}
Task<std::optional<RateLimitDecision>> Hook::on_rate_limited(RateLimitInfo const&) {
    co_return std::nullopt;
}
Task<void> Hook::on_session_end(std::span<Message const>) {
    co_return;
}

// The chain shares ownership of the hooks with any other holder of the pointers; the vector's
// order is the call order, and an empty vector makes every operation a no-op that answers none.
HookChain::HookChain(std::vector<std::shared_ptr<Hook>> hooks) : hooks_(std::move(hooks)) {}

// All in order: every hook, one after the other, each seeing what the previous one left.

Task<void> HookChain::on_session_start(std::vector<Message>& conversation, bool resumed) {
    // Each co_await finishes before the next hook starts and the same vector is passed on, so
    // edits accumulate: three hooks that each append one message see sizes 1, 2 and 3.
    for (auto const& hook : hooks_) co_await hook->on_session_start(conversation, resumed);
}

Task<void> HookChain::refresh_on_turn_start(std::vector<Message>& conversation) {
    for (auto const& hook : hooks_) co_await hook->refresh_on_turn_start(conversation);
}

Task<void> HookChain::on_turn_start(std::span<Message const> conversation) {
    for (auto const& hook : hooks_) co_await hook->on_turn_start(conversation);
}

Task<void> HookChain::pre_request(std::vector<Message>& messages, TurnContext const& context) {
    for (auto const& hook : hooks_) co_await hook->pre_request(messages, context);
}

Task<void> HookChain::before_request(std::span<Message const> messages, RequestOptions& options,
                                     TurnContext const& context) {
    for (auto const& hook : hooks_) co_await hook->before_request(messages, options, context);
}

Task<void> HookChain::observe_request(std::span<Message const> messages, std::span<ToolDefinition const> tools,
                                      RequestOptions const& options, TurnContext const& context) {
    for (auto const& hook : hooks_) co_await hook->observe_request(messages, tools, options, context);
}

Task<void> HookChain::filter_text(std::string& piece) {
    // The piece is rewritten in place along the chain: suffixes "+a" and "+b" turn "text" into
    // "text+a+b".
    for (auto const& hook : hooks_) co_await hook->filter_text(piece);
}

Task<void> HookChain::filter_reasoning(std::string& piece) {
    for (auto const& hook : hooks_) co_await hook->filter_reasoning(piece);
}

Task<void> HookChain::on_assistant_message(Message const& message) {
    for (auto const& hook : hooks_) co_await hook->on_assistant_message(message);
}

Task<void> HookChain::on_turn_end(std::span<Message const> conversation, StopReason reason) {
    for (auto const& hook : hooks_) co_await hook->on_turn_end(conversation, reason);
}

Task<void> HookChain::on_error(std::string const& error) {
    for (auto const& hook : hooks_) co_await hook->on_error(error);
}

Task<void> HookChain::on_session_end(std::span<Message const> conversation) {
    for (auto const& hook : hooks_) co_await hook->on_session_end(conversation);
}

// First answer stops: the remaining hooks are not asked.

Task<std::optional<std::string>> HookChain::on_user_prompt(std::string& prompt) {
    for (auto const& hook : hooks_) {
        // Awaited as its own statement: g++ 12 mishandles co_await inside a condition.
        auto rejection = co_await hook->on_user_prompt(prompt);
        // The first engaged answer returns at once, so later hooks never see the prompt; edits
        // made by earlier hooks, and by the rejecting one, remain in prompt.
        if (rejection) co_return rejection;
    }
    co_return std::nullopt;
}

Task<std::optional<RateLimitDecision>> HookChain::on_rate_limited(RateLimitInfo const& info) {
    for (auto const& hook : hooks_) {
        auto decision = co_await hook->on_rate_limited(info);
        if (decision) co_return decision;
    }
    co_return std::nullopt;
}

std::optional<korvane::json::Value> HookChain::sync_query() const {
    for (auto const& hook : hooks_) {
        // Not a coroutine: one plain call per hook, stopping at the first engaged answer.
        if (auto answer = hook->sync_query()) return answer;
    }
    return std::nullopt;
}

// All run, first answer kept: every hook sees the end of the turn even when an earlier one
// already asked to continue.

Task<std::optional<std::string>> HookChain::before_finish(std::span<Message const> conversation) {
    std::optional<std::string> kept;
    for (auto const& hook : hooks_) {
        auto answer = co_await hook->before_finish(conversation);
        // Once kept holds an answer, later answers are discarded but their hooks still run; an
        // empty answer leaves kept empty, so with answers none, "finish the to-do list", "a later
        // answer" the second is returned.
        if (!kept) kept = std::move(answer);
    }
    co_return kept;
}

Task<std::optional<ContinuationOffer>> HookChain::offer_continuation(std::span<Message const> conversation) {
    std::optional<ContinuationOffer> kept;
    for (auto const& hook : hooks_) {
        // Each hook's own offer_continuation runs, which for a hook without an override means its
        // before_finish, so a before_finish-only hook registered before an overriding one supplies
        // the kept offer.
        auto answer = co_await hook->offer_continuation(conversation);
        if (!kept) kept = std::move(answer);
    }
    co_return kept;
}

} // namespace nimbrell
