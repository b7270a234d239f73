/*
 * Table-driven tests for the provider-failure helpers. Each test builds ProviderFailure values
 * with `failure`, runs one pure function on them and tags every expectation with its row's name.
 * The tables pin down the matching rules: which codes, statuses and phrases classify a failure,
 * how a delay is read out of a message, the label precedence, the removal of the detail prefix,
 * the back-off arithmetic with its clamped jitter, the cut to the retry budget and the exact user
 * texts. No test shares state with another. The rate-limit rows are written with `info` and the
 * decision builders so that each row stays on one line.
 */
#include "engine/kernel/agent/provider_error.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace nimbrell::engine {
namespace {

using namespace std::chrono_literals;

// Sets only status, message, code and the client's delay, leaving every other field of
// ProviderFailure at its default, so two rows differ only in what their names say.
ProviderFailure failure(std::optional<std::uint16_t> status, std::string message,
                        std::optional<std::string> code = std::nullopt,
                        std::optional<std::uint64_t> retry_after = std::nullopt) {
    ProviderFailure f;
    f.retry_after = retry_after;
    f.message = std::move(message);
    f.code = std::move(code);
    f.status = status;
    return f;
}

// One row for the two yes/no classifiers: a name printed on failure, the input and the expected
// verdict.
struct ClassCase {
    char const* name;
    ProviderFailure error;
    bool expected;
};

// The rows trace the order of the checks. A known code wins on its own, whatever the status. An
// unknown code does not stop the status checks. Status 413 needs no message. A phrase counts only
// under status 400, so the same text under 500 or 401, or with no status, is false. The 'too
// large' phrase needs its trailing blank: 'request too large for model with' alone is false.
TEST(ProviderErrorTest, ContextOverflow) {
    ClassCase const cases[] = {
        {"code upper case", failure(std::nullopt, "", "CONTEXT_LENGTH_EXCEEDED"), true},
        {"string too long code", failure(std::nullopt, "", "string_above_max_length"), true},
        {"413 any message", failure(413, "whatever"), true},
        {"400 maximum context", failure(400, "This model's maximum context length is 8192 tokens"), true},
        {"500 same text", failure(500, "This model's maximum context length is 8192 tokens"), false},
        {"no status, phrase", failure(std::nullopt, "prompt is too long"), false},
        {"other code goes on to 413", failure(413, "", "rate_limit"), true},
        {"other code goes on to 400 text", failure(400, "Too Many Tokens in request", "invalid"), true},
        {"400 context window", failure(400, "exceeds the Context Window"), true},
        {"400 prompt too long", failure(400, "Prompt is too long: 210000 tokens"), true},
        {"400 reduce length", failure(400, "Please reduce the length of the messages"), true},
        {"400 input range", failure(400, "Range of input length should be [1, 30720]"), true},
        {"400 max prompt length", failure(400, "exceeds maximum prompt length"), true},
        {"400 too large with blank", failure(400, "request too large for model with 8k"), true},
        {"400 too large without blank", failure(400, "request too large for model with"), false},
        {"400 context length", failure(400, "context length exceeded"), true},
        {"400 unrelated", failure(400, "invalid tool schema"), false},
        {"401 phrase", failure(401, "context length"), false},
    };
    for (auto const& c : cases) {
        // A table reports every row at this one expectation, so the streamed name is the only way
        // to tell which row failed.
        EXPECT_EQ(is_context_overflow_error(c.error), c.expected) << c.name;
    }
}

// Unlike the overflow check, no status is needed here, and a code that is not a quota code does
// not hide a quota phrase in the message. Codes and Latin phrases match in any case, and the
// Chinese phrases match as they are. An ordinary rate-limit message with a rate-limit code stays
// false, so a plain 429 is not read as exhausted quota.
TEST(ProviderErrorTest, Quota) {
    ClassCase const cases[] = {
        {"code 1113", failure(std::nullopt, "", "1113"), true},
        {"code upper case", failure(429, "", "INSUFFICIENT_QUOTA"), true},
        {"billing code", failure(std::nullopt, "", "billing_hard_limit_reached"), true},
        {"payment code", failure(std::nullopt, "", "payment_required"), true},
        {"balance code", failure(std::nullopt, "", "insufficient_balance"), true},
        {"chinese balance", failure(std::nullopt, "余额不足，请充值"), true},
        {"chinese no package", failure(400, "当前无可用资源包"), true},
        {"chinese top up", failure(400, "请充值后重试"), true},
        {"mixed case phrase", failure(429, "Insufficient Quota"), true},
        {"balance phrase", failure(402, "INSUFFICIENT BALANCE"), true},
        {"billing phrase", failure(429, "Billing hard limit has been reached"), true},
        {"payment phrase", failure(402, "Payment Required"), true},
        {"credit phrase", failure(400, "Your credit balance is too low"), true},
        {"plain rate limit", failure(429, "Rate limit reached", "rate_limit_exceeded"), false},
        {"code not a quota code, message decides", failure(429, "insufficient quota", "other"), true},
        {"empty", failure(std::nullopt, ""), false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_quota_error(c.error), c.expected) << c.name;
    }
}

// The client's own value wins, even when it is 0. Otherwise only the first 'try again in ' counts,
// and digits must follow it directly: a second blank or a word gives nothing, even when a later
// occurrence has a number. Digits are read up to the first non-digit and no unit is applied, so
// '1.5s' gives 1 and '500ms' gives 500. The value 2^64-1 is accepted, while one more, or a longer
// number, gives nothing instead of wrapping.
TEST(ProviderErrorTest, RetryAfter) {
    struct Case {
        char const* name;
        ProviderFailure error;
        std::optional<std::uint64_t> expected;
    };
    Case const cases[] = {
        {"from message", failure(429, "Rate limit reached. Please try again in 7s."), 7},
        {"client value wins", failure(429, "try again in 7s", std::nullopt, 3), 3},
        {"client zero", failure(429, "", std::nullopt, 0), 0},
        {"upper case phrase", failure(429, "TRY AGAIN IN 20s"), 20},
        {"fraction read up to the dot", failure(429, "try again in 1.5s"), 1},
        {"units not read", failure(429, "try again in 500ms"), 500},
        {"phrase at the very end", failure(429, "please try again in "), std::nullopt},
        {"second blank", failure(429, "try again in  5s"), std::nullopt},
        {"words", failure(429, "try again in a minute"), std::nullopt},
        {"first occurrence only", failure(429, "try again in a bit, or try again in 9s"), std::nullopt},
        {"no phrase", failure(429, "slow down"), std::nullopt},
        {"largest value", failure(429, "try again in 18446744073709551615"), 18446744073709551615ULL},
        {"too large", failure(429, "try again in 18446744073709551616"), std::nullopt},
        {"far too large", failure(429, "try again in 99999999999999999999999"), std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(parse_retry_after(c.error), c.expected) << c.name;
    }
}

// Precedence, as the rows show it. Statuses 500, 502, 503, 504 and 529 give the upstream label
// even when the message says timed out, and 429 gives the rate-or-quota label. Other statuses,
// such as 501, fall through to the code and then the message. The code 'open_timeout' must match
// exactly, so its upper-case form misses, while a timeout in the message is found in any case.
// Anything else gets the connection label.
TEST(ProviderErrorTest, Label) {
    struct Case {
        char const* name;
        ProviderFailure error;
        char const* expected;
    };
    Case const cases[] = {
        {"500", failure(500, ""), "上游服务暂时不可用"},
        {"502", failure(502, ""), "上游服务暂时不可用"},
        {"503 beats timed out", failure(503, "upstream timed out"), "上游服务暂时不可用"},
        {"504", failure(504, ""), "上游服务暂时不可用"},
        {"529", failure(529, ""), "上游服务暂时不可用"},
        {"429", failure(429, "timeout"), "请求过于频繁或额度已用尽"},
        {"501 falls through to message", failure(501, "Gateway Timeout"), "模型响应超时"},
        {"open_timeout code", failure(std::nullopt, "", "open_timeout"), "模型响应超时"},
        {"code compared as is", failure(std::nullopt, "", "OPEN_TIMEOUT"), "网络连接失败"},
        {"timed out", failure(std::nullopt, "Connection Timed Out"), "模型响应超时"},
        {"anything else", failure(400, "bad request"), "网络连接失败"},
        {"nothing", failure(std::nullopt, ""), "网络连接失败"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(provider_error_label(c.error), c.expected) << c.name;
    }
}

// Only the prefix 'HTTP <status>: ' for the failure's own status is removed, and it is matched
// case-sensitively. With no status, the 429 prefix is the one tried, so 'HTTP 500: ' stays.
// Trimming covers Unicode white space (ideographic, no-break and em spaces) as well as ASCII. An
// empty or blank remainder gives nothing.
TEST(ProviderErrorTest, Detail) {
    struct Case {
        char const* name;
        ProviderFailure error;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"prefix and blank dropped", failure(429, "HTTP 429: Too Many Requests "), "Too Many Requests"},
        {"only the prefix", failure(429, "HTTP 429: "), std::nullopt},
        {"status absent tests 429", failure(std::nullopt, "HTTP 429: slow down"), "slow down"},
        {"status absent keeps other prefix", failure(std::nullopt, "HTTP 500: boom"), "HTTP 500: boom"},
        {"prefix of another status kept", failure(503, "HTTP 429: busy"), "HTTP 429: busy"},
        {"own status", failure(503, "HTTP 503: busy"), "busy"},
        {"prefix case sensitive", failure(429, "http 429: busy"), "http 429: busy"},
        {"unicode white space trimmed", failure(500, "\u3000\u00A0 上游错误 \u2003\n"), "上游错误"},
        {"no prefix", failure(400, "  bad request\t"), "bad request"},
        {"empty", failure(400, ""), std::nullopt},
        {"blank", failure(400, " \n\t"), std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(provider_error_detail(c.error), c.expected) << c.name;
    }
}

// Every rate-limit row uses status 429; only the server's delay, the attempt number and the quota
// flag vary.
RateLimitInfo info(std::optional<std::uint64_t> retry_after, std::uint32_t attempt, bool quota = false) {
    return RateLimitInfo{.retry_after = retry_after, .status = 429, .attempt = attempt, .quota_exhausted = quota};
}

// Builders for the three decision kinds. The stop kinds carry empty title and detail texts, which
// is what `rate_limit_decision` returns and what whole-value equality in the tables relies on.
RateLimitDecision retry(std::uint64_t s) {
    return {RateLimitDecision::RetryAfter{.seconds = s}};
}
RateLimitDecision give_up_after(std::uint64_t s) {
    return {RateLimitDecision::GiveUpAfter{.seconds = s}};
}
RateLimitDecision give_up() {
    return {RateLimitDecision::GiveUp{}};
}

// Quota stops every time: as GiveUpAfter when the delay is known, even one of 5 seconds, else as
// GiveUp. A known delay of up to 120 seconds is waited out as it is, whatever the attempt, and 121
// gives up. Without a known delay, the base is 3 seconds doubling per attempt up to 48, with
// attempt 0 treated as 1. Jitter j then scales it by 0.75 + 0.5j, so attempt 3 (base 12) gives 9
// at j = 0 and 15 at j = 1. Jitter outside [0, 1] is clamped, and NaN takes 0.5.
TEST(ProviderErrorTest, RateLimitDecisions) {
    struct Case {
        char const* name;
        RateLimitInfo info;
        double jitter;
        RateLimitDecision expected;
    };
    Case const cases[] = {
        {"quota with known time", info(3600, 1, true), 0.5, give_up_after(3600)},
        {"quota short time still stops", info(5, 1, true), 0.5, give_up_after(5)},
        {"quota without time", info(std::nullopt, 1, true), 0.5, give_up()},
        {"retry after 120", info(120, 1), 0.5, retry(120)},
        {"retry after 121 too long", info(121, 1), 0.5, give_up_after(121)},
        {"retry after 0 is at once", info(0, 7), 0.5, retry(0)},
        {"attempt 1 middle", info(std::nullopt, 1), 0.5, retry(3)},
        {"attempt 0 like attempt 1", info(std::nullopt, 0), 0.5, retry(3)},
        {"attempt 1 low", info(std::nullopt, 1), 0.0, retry(2)},  // 2.25 rounds to 2
        {"attempt 1 high", info(std::nullopt, 1), 1.0, retry(4)}, // 3.75 rounds to 4
        {"attempt 2 middle", info(std::nullopt, 2), 0.5, retry(6)},
        {"attempt 3 low", info(std::nullopt, 3), 0.0, retry(9)},   // 12 x 0.75
        {"attempt 3 high", info(std::nullopt, 3), 1.0, retry(15)}, // 12 x 1.25
        {"attempt 4 middle", info(std::nullopt, 4), 0.5, retry(24)},
        {"attempt 5 low", info(std::nullopt, 5), 0.0, retry(36)},
        {"attempt 9 high", info(std::nullopt, 9), 1.0, retry(60)}, // 48 x 1.25
        {"largest attempt", info(std::nullopt, std::numeric_limits<std::uint32_t>::max()), 0.5, retry(48)},
        {"rounds to nearest", info(std::nullopt, 2), 0.25, retry(5)}, // 6 x 0.875 = 5.25
        {"jitter below 0 clamped", info(std::nullopt, 3), -3.0, retry(9)},
        {"jitter above 1 clamped", info(std::nullopt, 3), 7.0, retry(15)},
        {"jitter NaN takes the middle", info(std::nullopt, 3), std::numeric_limits<double>::quiet_NaN(), retry(12)},
        {"jitter infinite clamped", info(std::nullopt, 3), std::numeric_limits<double>::infinity(), retry(15)},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(rate_limit_decision(c.info, c.jitter), c.expected) << c.name;
    }
}

TEST(ProviderErrorTest, RoundingHalvesAwayFromZero) {
    // Exact halves: 6 x 0.75 = 4.5 and 24 x 0.8125 = 19.5. Rounding half to even would give 4.
    EXPECT_EQ(rate_limit_decision(info(std::nullopt, 2), 0.0), retry(5));
    EXPECT_EQ(rate_limit_decision(info(std::nullopt, 4), 0.125), retry(20));
}

// Sweeps the jitter from 0 to 1 in steps of 0.01 for attempts 0 to 6. Each delay must stay within
// the rounded ±25% band of its attempt's base and be at least one second.
TEST(ProviderErrorTest, BackOffStaysWithinAQuarterOfItsBase) {
    // Expected base per attempt: attempts 0 and 1 share 3 seconds, and attempts 5 and 6 both sit
    // at the 48-second ceiling.
    std::uint64_t const bases[] = {3, 3, 6, 12, 24, 48, 48};
    for (std::uint32_t attempt = 0; attempt < std::size(bases); ++attempt) {
        for (int step = 0; step <= 100; ++step) {
            double const j = step / 100.0;
            auto const d = rate_limit_decision(info(std::nullopt, attempt), j);
            auto const* r = std::get_if<RateLimitDecision::RetryAfter>(&d.value);
            ASSERT_NE(r, nullptr) << attempt;
            double const base = static_cast<double>(bases[attempt]);
            // Rounding to whole seconds may move the delay by up to half a second past the bound.
            EXPECT_GE(static_cast<double>(r->seconds), base * 0.75 - 0.5) << attempt << " " << j;
            EXPECT_LE(static_cast<double>(r->seconds), base * 1.25 + 0.5) << attempt << " " << j;
            // The smallest delay here, 3 x 0.75 = 2.25, rounds to 2, so this bound holds with room
            // to spare.
            EXPECT_GE(r->seconds, 1u);
        }
    }
}

TEST(ProviderErrorTest, DecisionFromTheClockFollowsTheSameRules) {
    // The clock only supplies the jitter: known times and quota decide as without it.
    EXPECT_EQ(rate_limit_decision_now(info(3600, 1, true)), give_up_after(3600));
    EXPECT_EQ(rate_limit_decision_now(info(30, 1)), retry(30));
    // The jitter the clock supplies is unknown, so only attempt 3's band is checked: 12 x 0.75 to
    // 12 x 1.25, that is 9 to 15 seconds.
    auto const d = rate_limit_decision_now(info(std::nullopt, 3));
    auto const* r = std::get_if<RateLimitDecision::RetryAfter>(&d.value);
    ASSERT_NE(r, nullptr);
    EXPECT_GE(r->seconds, 9u);
    EXPECT_LE(r->seconds, 15u);
}

TEST(ProviderErrorTest, StoppingDecisionsLeaveTheNoticeTextsEmpty) {
    // A 500-second delay is over the 120-second limit, so the decision is GiveUpAfter.
    auto const d = rate_limit_decision(info(500, 1), 0.5);
    auto const* g = std::get_if<RateLimitDecision::GiveUpAfter>(&d.value);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->title.empty());
    EXPECT_TRUE(g->detail.empty());
}

// The wait is cut to the budget minus what was spent. A budget that is reached or passed gives
// nothing. A zero wait within the budget passes as zero. The remainder keeps sub-second precision:
// 600 s minus 599.5 s leaves 500 ms of a 3 s wait.
TEST(ProviderErrorTest, CappedRetryWait) {
    struct Case {
        char const* name;
        std::chrono::nanoseconds wait, spent, budget;
        std::optional<std::chrono::nanoseconds> expected;
    };
    Case const cases[] = {
        {"cut to what is left", 10s, 595s, 600s, 5s},
        {"budget fully spent", 10s, 600s, 600s, std::nullopt},
        {"spent beyond the budget", 10s, 700s, 600s, std::nullopt},
        {"fits", 10s, 0s, 600s, 10s},
        {"exactly what is left", 5s, 595s, 600s, 5s},
        {"zero wait", 0s, 10s, 600s, 0s},
        {"no budget", 1s, 0s, 0s, std::nullopt},
        {"sub-second remainder", 3s, 599'500ms, 600s, 500ms},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(capped_retry_wait(c.wait, c.spent, c.budget), c.expected) << c.name;
    }
}

// Three kinds of text. The unreadable text is given whatever the size. The text that rules out
// context length is given when there is no window or the estimate is below 90% of it. At 90% or
// more, the text is either a short reference back to the earlier warning or one that states both
// sizes. Sizes are in thousands, rounded down: 116000 of 128000 (90.6%) shows 116K and 128K, and 9
// of 10 is exactly 90% and shows 0K. The last row checks that the 90% test and the count hold at
// the u32 maximum.
TEST(ProviderErrorTest, EmptyResponseMessage) {
    struct Case {
        char const* name;
        bool unreadable;
        std::uint32_t tokens, window, failures;
        bool warned;
        char const* expected;
    };
    Case const cases[] = {
        {"unreadable", true, 127000, 128000, 5, true,
         "模型连续 5 次返回无法解析的响应（上游偶发）。可直接重试，或稍后再试。"},
        {"below 90%", false, 115000, 128000, 5, false,
         "模型连续 5 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
        {"no window", false, 999999, 0, 3, true,
         "模型连续 3 次返回空响应（上游偶发，与上下文长度无关）。可直接重试，或稍后再试。"},
        {"at 90%, warned", false, 116000, 128000, 5, true,
         "模型连续 5 次返回空响应。如开头所述，本次请求已超过模型上下文窗口——请精简输入或 /compact 后重试。"},
        {"at 90%, not warned", false, 116000, 128000, 5, false,
         "模型连续 5 次返回空响应。当前请求约 116K tokens，已接近或超过模型上下文窗口（约 "
         "128K），很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
        {"exactly 90%", false, 9, 10, 5, false,
         "模型连续 5 次返回空响应。当前请求约 0K tokens，已接近或超过模型上下文窗口（约 "
         "0K），很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
        {"thousands rounded down", false, 131999, 131072, 2, false,
         "模型连续 2 次返回空响应。当前请求约 131K tokens，已接近或超过模型上下文窗口（约 "
         "131K），很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
        {"largest counts do not overflow", false, 4294967295u, 4294967295u, 4294967295u, false,
         "模型连续 4294967295 次返回空响应。当前请求约 4294967K tokens，已接近或超过模型上下文窗口（约 "
         "4294967K），很可能是请求过大所致。建议 /compact 或精简输入后重试。"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(empty_response_message(c.unreadable, c.tokens, c.window, c.failures, c.warned), c.expected) << c.name;
    }
}

// Warns when the estimate reaches the threshold and the window is non-zero. A zero window gives
// nothing, even with a zero threshold. Both sizes are shown in thousands rounded down, so 120999
// and 200999 show 120K and 200K.
TEST(ProviderErrorTest, ContextNearLimitWarning) {
    struct Case {
        char const* name;
        std::uint32_t tokens, window, threshold;
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"at threshold", 100000, 128000, 100000,
         "请求约 100K tokens 接近当前模型可用上限（窗口约 128K，需为回复预留空间）：请精简输入或换用更大窗口的模型。"},
        {"above, rounded down", 120999, 200999, 100000,
         "请求约 120K tokens 接近当前模型可用上限（窗口约 200K，需为回复预留空间）：请精简输入或换用更大窗口的模型。"},
        {"below threshold", 99999, 128000, 100000, std::nullopt},
        {"no window", 500000, 0, 0, std::nullopt},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(context_near_limit_warning(c.tokens, c.window, c.threshold), c.expected) << c.name;
    }
}

} // namespace
} // namespace nimbrell::engine
