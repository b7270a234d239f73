// Error classes of failed and rate-limited turns: what the engine reports about a provider failure
// (an optional service code, an optional HTTP status and the error text) becomes one of 21 classes,
// sent to the front end as "category", from which it chooses what to offer (sign in again, change the
// key, top up, shorten the context, wait...). The session's provider kind switches off the classes
// that only make sense for the token service (kind 2 never yields them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::error_class {

enum class ErrorClass : std::uint8_t {
    AuthExpired,
    ClientUpgradeRequired,
    KeyDisabled,
    KeyInvalid,
    AccountRestricted,
    FreeQuotaExhausted,
    PlanQuotaExhausted,
    BalanceInsufficient,
    TeamQuotaExhausted,
    TeamModelQuotaExhausted,
    TeamModelForbidden,
    TeamSuspended,
    TeamAccountDisabled,
    ModelUnavailable,
    ContextTooLong,
    ContentBlocked,
    RequestInvalid,
    RateLimited,
    ServiceBusy,
    ServiceError,
    Unknown,
};

// The class's text as the front end receives it ("auth_expired" ... "unknown").
[[nodiscard]] std::string_view code_name(ErrorClass error_class);

// The bracketed code at the start of an error body ("HTTP 429: [1113/rate] ..." gives ("1113",
// "rate"); "[x]" gives ("x", "x")), or nothing.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_http_error_text(std::string_view text);

// The class of one failure; never fails.
[[nodiscard]] ErrorClass classify_error_text(std::uint8_t provider_kind, std::optional<std::uint16_t> http_status,
                                             std::optional<std::string_view> code, std::string_view message);

} // namespace korvane::error_class
