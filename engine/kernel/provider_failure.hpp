// What a provider failure is and what a turn makes of a rate limit, as records every layer shares:
// provider clients report a `ProviderFailure`, the turn loop and hooks read and decide with
// `RateLimitInfo` and `RateLimitDecision`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace nimbrell {

// The class of a failure (`class` on the wire): whether it is worth trying again. The turn loop
// reads only "final or not"; clients may use any non-zero value for a failure worth retrying.
enum class ErrorClass : std::uint8_t {
    Final = 0,     // the client considers the failure final: the turn ends with it
    Retryable = 1, // worth retrying: the turn retries the round within its budget
    Engine = 2,    // raised by the engine itself, not by a provider
};

// True for every class but `Final`.
[[nodiscard]] constexpr bool is_retryable_class(ErrorClass error_class) {
    return error_class != ErrorClass::Final;
}

// The error a provider client reports through its event stream.
struct ProviderFailure {
    std::optional<std::uint64_t> retry_after; // seconds, when the client already extracted a delay
    std::string message;                      // the provider's error message, as received
    std::optional<std::string> code;          // e.g. "context_length_exceeded"
    std::optional<std::uint16_t> status;      // HTTP status of the failed response
    std::uint32_t attempt = 0;                // attempts the client itself made (0: it does not count)
    // Named `class` in the design; that is a C++ keyword.
    ErrorClass error_class = ErrorClass::Final;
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

} // namespace nimbrell
