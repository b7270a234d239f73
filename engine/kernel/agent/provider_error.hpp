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

#include "engine/kernel/provider_failure.hpp"

namespace nimbrell {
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
