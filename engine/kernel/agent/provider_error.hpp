// Provider failures and what the turn loop makes of them: whether a failed request was too large
// for the model, whether the account ran out of quota, how long a rate limit asks us to wait, the
// short texts shown to the user, and the retry delays. Everything here is a pure function of its
// arguments; the turn loop owns the retry counters, the events and the stop decisions.
// Error codes and messages are compared after ASCII lower-casing only, so Chinese phrases match
// as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nimbrell {

// The error a provider client reports through its event stream.
struct ProviderFailure {
    std::optional<std::uint64_t> retry_after; // seconds, when the client already extracted a delay
    std::string message;                      // the provider's error message, as received
    std::optional<std::string> code;          // e.g. "context_length_exceeded"
    std::optional<std::uint16_t> status;      // HTTP status of the failed response
    std::uint32_t attempt = 0;                // attempts the client itself made (0: it does not count)
    // Named `class` in the design; that is a C++ keyword. 0 marks a failure the client considers
    // final, anything else one worth retrying; errors raised by the engine itself carry 2.
    std::uint8_t error_class = 0;
    friend bool operator==(ProviderFailure const&, ProviderFailure const&) = default;
};

// What the turn loop records about one rate-limited attempt.
struct RateLimitInfo {
    std::optional<std::uint64_t> retry_after; // seconds, from `engine::parse_retry_after`
    std::optional<std::uint16_t> status;      // copied from the error
    std::uint32_t attempt = 0;                // counted from 1 by the turn loop, saturating
    bool quota_exhausted = false;             // from `engine::is_quota_error`
    friend bool operator==(RateLimitInfo const&, RateLimitInfo const&) = default;
};

// The answer to a rate limit. The stopping variants carry the two texts of the rate-limit notice;
// the functions below leave them empty, a hook deciding instead of them may fill them.
struct RateLimitDecision {
    // Stop; no time for a retry is known.
    struct GiveUp {
        std::string title{};
        std::string detail{};
        friend bool operator==(GiveUp const&, GiveUp const&) = default;
    };
    // Stop; the limit lifts after `seconds`, too long to wait inside the turn.
    struct GiveUpAfter {
        std::uint64_t seconds = 0;
        std::string title{};
        std::string detail{};
        friend bool operator==(GiveUpAfter const&, GiveUpAfter const&) = default;
    };
    // Wait `seconds`, then retry.
    struct RetryAfter {
        std::uint64_t seconds = 0;
        friend bool operator==(RetryAfter const&, RetryAfter const&) = default;
    };

    std::variant<GiveUp, GiveUpAfter, RetryAfter> value;
    friend bool operator==(RateLimitDecision const&, RateLimitDecision const&) = default;
};

namespace engine {

// True when the request exceeded the model's context (by code, status 413, or a 400 message).
[[nodiscard]] bool is_context_overflow_error(ProviderFailure const& e);
// True when the account has no quota or balance left.
[[nodiscard]] bool is_quota_error(ProviderFailure const& e);
// The retry delay in seconds: the client's own, else the digits after "try again in " in the message.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(ProviderFailure const& e);
// One of four fixed short texts for the user.
[[nodiscard]] std::string provider_error_label(ProviderFailure const& e);
// The message without its "HTTP <status>: " prefix, trimmed; nothing when that leaves it empty.
[[nodiscard]] std::optional<std::string> provider_error_detail(ProviderFailure const& e);
// Decides a rate limit; `jitter` in [0, 1] (clamped) spreads the back-off within ±25%.
[[nodiscard]] RateLimitDecision rate_limit_decision(RateLimitInfo const& info, double jitter);
// As `rate_limit_decision`, with the jitter taken from the sub-second part of the wall clock.
[[nodiscard]] RateLimitDecision rate_limit_decision_now(RateLimitInfo const& info);
// The wait cut to what is left of the turn's retry budget; nothing when the budget is spent.
[[nodiscard]] std::optional<std::chrono::nanoseconds>
capped_retry_wait(std::chrono::nanoseconds wait, std::chrono::nanoseconds spent, std::chrono::nanoseconds budget);
// The text a turn ends with after `failures` consecutive empty or unreadable responses.
[[nodiscard]] std::string empty_response_message(bool unreadable, std::uint32_t estimated_tokens,
                                                 std::uint32_t context_window, std::uint32_t failures,
                                                 bool near_limit_warned);
// The warning given when a request reaches `threshold` tokens of a non-zero window.
[[nodiscard]] std::optional<std::string>
context_near_limit_warning(std::uint32_t estimated_tokens, std::uint32_t context_window, std::uint32_t threshold);

} // namespace engine
} // namespace nimbrell
