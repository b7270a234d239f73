#include "engine/kernel/agent/provider_error.hpp"

#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

namespace nimbrell::engine {
namespace {

using namespace std::string_view_literals;

bool contains_any(std::string_view haystack, std::span<std::string_view const> phrases) {
    return std::ranges::any_of(phrases, [&](std::string_view p) { return haystack.contains(p); });
}

bool equals_any(std::string_view text, std::span<std::string_view const> phrases) {
    return std::ranges::find(phrases, text) != phrases.end();
}

// Phrases in a 400 message that mean the request did not fit the model's context.
constexpr std::array kOverflowPhrases = {
    "context length"sv,        "context window"sv,        "maximum context"sv,
    "prompt is too long"sv,    "reduce the length"sv,     "too many tokens"sv,
    "range of input length"sv, "maximum prompt length"sv, "too large for model with "sv,
};

constexpr std::array kOverflowCodes = {"context_length_exceeded"sv, "string_above_max_length"sv};

constexpr std::array kQuotaCodes = {
    "insufficient_quota"sv, "billing_hard_limit_reached"sv, "payment_required"sv, "insufficient_balance"sv, "1113"sv,
};

// Chinese providers report an empty balance only in Chinese; those phrases match as they are.
constexpr std::array kQuotaPhrases = {
    "insufficient quota"sv, "insufficient balance"sv,
    "billing hard limit"sv, "payment required"sv,
    "credit balance"sv,     "余额不足"sv,
    "无可用资源包"sv,       "请充值"sv,
};

constexpr std::string_view kRetryPhrase = "try again in ";

// Waits announced beyond this are too long to sit out inside a turn.
constexpr std::uint64_t kMaxRetryAfterSeconds = 120;

} // namespace

bool is_context_overflow_error(ProviderFailure const& e) {
    if (e.code && equals_any(korvane::text::ascii_lower(*e.code), kOverflowCodes)) return true;
    if (!e.status) return false;
    if (*e.status == 413) return true;
    if (*e.status != 400) return false;
    return contains_any(korvane::text::ascii_lower(e.message), kOverflowPhrases);
}

bool is_quota_error(ProviderFailure const& e) {
    if (e.code && equals_any(korvane::text::ascii_lower(*e.code), kQuotaCodes)) return true;
    return contains_any(korvane::text::ascii_lower(e.message), kQuotaPhrases);
}

std::optional<std::uint64_t> parse_retry_after(ProviderFailure const& e) {
    if (e.retry_after) return e.retry_after;
    // ASCII lower-casing keeps every byte in place, so positions in the copy hold for the original.
    std::string const lower = korvane::text::ascii_lower(e.message);
    auto const at = lower.find(kRetryPhrase);
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t seconds = 0;
    bool any_digit = false;
    // Only the leading digits count: "20s", "1.5s" and "500ms" give 20, 1 and 500.
    for (std::size_t i = at + kRetryPhrase.size(); i < lower.size(); ++i) {
        char const c = lower[i];
        if (c < '0' || c > '9') break;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
        any_digit = true;
    }
    if (!any_digit) return std::nullopt;
    return seconds;
}

std::string provider_error_label(ProviderFailure const& e) {
    if (e.status) {
        switch (*e.status) {
            case 500:
            case 502:
            case 503:
            case 504:
            case 529:
                return "上游服务暂时不可用";
            case 429:
                return "请求过于频繁或额度已用尽";
            default:
                break;
        }
    }
    if (e.code == "open_timeout") return "模型响应超时";
    std::string const lower = korvane::text::ascii_lower(e.message);
    if (lower.contains("timeout") || lower.contains("timed out")) return "模型响应超时";
    return "网络连接失败";
}

std::optional<std::string> provider_error_detail(ProviderFailure const& e) {
    // Clients without a status report rate limits, so the 429 prefix is the one to expect.
    std::string const prefix = "HTTP " + std::to_string(e.status.value_or(429)) + ": ";
    std::string_view rest = e.message;
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    rest = korvane::text::trim(rest);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

RateLimitDecision rate_limit_decision(RateLimitInfo const& info, double jitter) {
    if (info.quota_exhausted) {
        // An empty balance does not refill by waiting inside the turn.
        if (info.retry_after) return {RateLimitDecision::GiveUpAfter{.seconds = *info.retry_after}};
        return {RateLimitDecision::GiveUp{}};
    }
    if (info.retry_after) {
        if (*info.retry_after <= kMaxRetryAfterSeconds) {
            return {RateLimitDecision::RetryAfter{.seconds = *info.retry_after}};
        }
        return {RateLimitDecision::GiveUpAfter{.seconds = *info.retry_after}};
    }
    // Exponential back-off from 3 s, doubling up to 48 s from the fifth attempt on.
    std::uint32_t const k = std::min<std::uint32_t>(info.attempt == 0 ? 0 : info.attempt - 1, 4);
    double const base = 3.0 * static_cast<double>(1U << k);
    // A NaN would survive clamping and poison the delay; the midpoint is the neutral choice.
    double const j = std::isnan(jitter) ? 0.5 : std::clamp(jitter, 0.0, 1.0);
    double const delay = std::max(std::round(base * (0.75 + 0.5 * j)), 1.0);
    auto constexpr kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    std::uint64_t const seconds =
        delay >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(delay);
    return {RateLimitDecision::RetryAfter{.seconds = seconds}};
}

RateLimitDecision rate_limit_decision_now(RateLimitInfo const& info) {
    // The sub-second part of the wall clock is spread evenly enough to keep parallel sessions
    // from retrying in lockstep, and costs nothing.
    auto const since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    double jitter = 0.5;
    if (since_epoch.count() >= 0) {
        jitter = static_cast<double>(since_epoch.count() % 1'000'000'000) / 1e9;
    }
    return rate_limit_decision(info, jitter);
}

std::optional<std::chrono::nanoseconds> capped_retry_wait(std::chrono::nanoseconds wait, std::chrono::nanoseconds spent,
                                                          std::chrono::nanoseconds budget) {
    using std::chrono::nanoseconds;
    nanoseconds const remaining = spent >= budget ? nanoseconds::zero() : budget - spent;
    if (remaining <= nanoseconds::zero()) return std::nullopt;
    return std::clamp(wait, nanoseconds::zero(), remaining);
}

std::string empty_response_message(bool unreadable, std::uint32_t estimated_tokens, std::uint32_t context_window,
                                   std::uint32_t failures, bool near_limit_warned) {
    std::string const n = std::to_string(failures);
    if (unreadable) {
        return "模型连续 " + n + " 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。";
    }
    // Integer products keep the 90% test exact; 64 bits hold ten times any 32-bit count.
    auto const t = static_cast<std::uint64_t>(estimated_tokens);
    auto const w = static_cast<std::uint64_t>(context_window);
    if (w == 0 || 10 * t < 9 * w) {
        return "模型连续 " + n + " 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。";
    }
    if (near_limit_warned) {
        return "模型连续 " + n +
               " 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 /compact 后重试。";
    }
    return "模型连续 " + n + " 次返回空响应。当前请求约 " + std::to_string(t / 1000) +
           "K tokens，已接近或超过模型上下文窗口（约 " + std::to_string(w / 1000) +
           "K），很可能是请求过大所致。建议 /compact 或精简输入后重试。";
}

std::optional<std::string> context_near_limit_warning(std::uint32_t estimated_tokens, std::uint32_t context_window,
                                                      std::uint32_t threshold) {
    if (context_window == 0 || estimated_tokens < threshold) return std::nullopt;
    return "请求约 " + std::to_string(estimated_tokens / 1000) + "K tokens 接近当前模型可用上限（窗口约 " +
           std::to_string(context_window / 1000) + "K，需为回复预留空间）：请精简输入或换用更大窗口的模型。";
}

} // namespace nimbrell::engine
