#include "engine/capabilities/provider/retry.hpp"

#include <cerrno>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"

namespace nimbrell::retry {
namespace {

using namespace std::chrono_literals;
using korvane::http::HttpError;
using korvane::http::HttpErrorKind;
using std::chrono::milliseconds;

korvane::http::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
}

// Collects every record written to it.
class RecordingSink final : public diag::DiagnosticSink {
public:
    bool wants(diag::Level) const override { return true; }
    void write(diag::Record record) override {
        std::lock_guard guard(lock_);
        records_.push_back(std::move(record));
    }
    std::vector<diag::Record> records() const {
        std::lock_guard guard(lock_);
        return records_;
    }

private:
    mutable std::mutex lock_;
    std::vector<diag::Record> records_;
};

TEST(Backoff, DefaultPolicyRanges) {
    RetryPolicy const policy;
    struct Case {
        std::uint32_t attempt;
        std::int64_t low;
        std::int64_t high; // exclusive
    };
    Case const cases[] = {{0, 375, 625},   {1, 375, 625},    {2, 750, 1250},   {3, 1500, 2500},
                          {4, 3000, 5000}, {5, 6000, 10000}, {40, 6000, 10000}};
    for (auto const& c : cases) {
        for (double jitter : {0.0, 0.5, 0.9999999999, 1.0, 7.0, -1.0}) {
            auto const delay = backoff_delay(c.attempt, policy, jitter).count();
            EXPECT_GE(delay, c.low) << c.attempt << " " << jitter;
            EXPECT_LT(delay, c.high) << c.attempt << " " << jitter;
        }
    }
    EXPECT_EQ(backoff_delay(2, policy, 0.0), 750ms);
    EXPECT_EQ(backoff_delay(1, policy, 0.5), 375ms + 125ms);
}

TEST(Backoff, OverflowingBaseStillGivesTheMaximum) {
    RetryPolicy policy;
    policy.base_delay = milliseconds(std::numeric_limits<milliseconds::rep>::max() / 3);
    EXPECT_EQ(backoff_delay(40, policy, 0.0), 6000ms);
    policy.max_delay = milliseconds(std::numeric_limits<milliseconds::rep>::max());
    EXPECT_GT(backoff_delay(40, policy, 0.9).count(), 0);
}

TEST(OpenFailureText, NamesTheProxyWithoutItsCredentials) {
    HttpError const connect{HttpErrorKind::Connect, "error sending request to https://api.x/v1: Couldn't connect", 111};
    EXPECT_EQ(open_failure_text(connect, env_of({})), "open failed: " + connect.message);

    std::string const hinted = open_failure_text(
        connect, env_of({{"HTTPS_PROXY", "  "}, {"https_proxy", " http://user:secret@proxy.local:8080/p?q=1 "}}));
    EXPECT_EQ(hinted,
              "open failed: 无法连接到代理 http://proxy.local:8080/p?q=1(代理可能未运行或地址不可达)。若你不需要代理,"
              "请运行 /proxy 并选择 no_proxy(不使用代理)后重试。详情: " +
                  connect.message);
    EXPECT_EQ(hinted.find("secret"), std::string::npos);

    // Proxies turned off: a connect failure is not the proxy's.
    EXPECT_EQ(open_failure_text(connect, env_of({{"HTTPS_PROXY", "http://p:1"}, {"NIMBRELL_PROXY_MODE", "no_proxy"}})),
              "open failed: " + connect.message);

    HttpError const phrased{HttpErrorKind::Other, "failed to create underlying connection", 0};
    EXPECT_NE(open_failure_text(phrased, env_of({})).find("无法连接到配置的代理("), std::string::npos);

    auto const record = open_error_record(connect, 2, env_of({}));
    EXPECT_EQ(record.attempt, 2u);
    EXPECT_TRUE(is_retryable(record));
    EXPECT_FALSE(record.code);
    EXPECT_FALSE(
        is_retryable(open_error_record(HttpError{HttpErrorKind::InvalidRequest, "bad url", 0}, 1, env_of({}))));
}

TEST(StreamInterruptionText, ByWhatHappened) {
    HttpError const reset{HttpErrorKind::Interrupted, "error reading the response body from http://h/: reset",
                          ECONNRESET};
    EXPECT_EQ(stream_interruption_text(reset, false, 2),
              "网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。此错误常见于公司网络或代理环境,"
              "请检查代理/VPN/防火墙设置后重试。详情: " +
                  reset.message);
    HttpError const cut{HttpErrorKind::Interrupted, "transfer closed with outstanding read data", 0};
    EXPECT_EQ(
        stream_interruption_text(cut, true, 0),
        "响应中断:为避免重复输出或工具执行,未自动重放;已保留可安全保存的部分回复。无需重开会话——直接回复(例如「继续」)"
        "即可,模型会带着已保留的部分接着往下。详情: " +
            cut.message);
    HttpError const other{HttpErrorKind::Protocol, "weird", 0};
    EXPECT_EQ(stream_interruption_text(other, false, 0), "stream read error: weird");

    auto const record = stream_interruption_error(reset, false, 1);
    EXPECT_EQ(record.code, std::optional<std::string>("stream_transport_interrupted"));
    EXPECT_FALSE(is_retryable(record));
    EXPECT_FALSE(stream_interruption_error(other, false, 0).code);
}

TEST(FixedRecords, TimeoutsAndBudget) {
    auto const header = header_timeout_error(90s, 3);
    EXPECT_EQ(header.message, "open failed: 等待首字节超过 90s(网关无响应)");
    EXPECT_EQ(header.code, std::optional<std::string>("open_timeout"));
    EXPECT_EQ(header.attempt, 3u);
    EXPECT_TRUE(is_retryable(header));

    auto const budget = budget_exhausted_error(180s);
    EXPECT_EQ(budget.message, "等待响应头超时：连接恢复与重试总等待已达到 180s，请稍后重试");
    EXPECT_FALSE(is_retryable(budget));

    auto const idle = stream_idle_timeout_error();
    EXPECT_EQ(idle.message, "stream idle timeout");
    EXPECT_EQ(idle.code, std::optional<std::string>("stream_idle_timeout"));
}

TEST(ExhaustedQuota, Phrases) {
    EXPECT_TRUE(mentions_exhausted_quota("Error: INSUFFICIENT_QUOTA"));
    EXPECT_TRUE(mentions_exhausted_quota("您的额度已用完，请充值"));
    EXPECT_TRUE(mentions_exhausted_quota("Balance too low"));
    EXPECT_FALSE(mentions_exhausted_quota("quota"));
}

TEST(Tls12Cap, FollowsTheEnvironment) {
    EXPECT_TRUE(http_client::tls12_cap_for("https://api.x/v1", env_of({{"NIMBRELL_TLS_MAX", " TLSv1.2 "}})));
    EXPECT_FALSE(http_client::tls12_cap_for("https://api.x/v1", env_of({{"NIMBRELL_TLS_MAX", "1.3"}})));
}

// An open that never completes on its own.
korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>>
never_opens(korvane::async::Clock& clock) {
    co_await clock.sleep_for(std::chrono::hours(24 * 365));
    co_return std::unexpected(make_failure("unreachable"));
}

korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>> fails_at_once() {
    co_return std::unexpected(make_failure("own failure", "x", 500, 2, true));
}

TEST(OpenBudget, EndsAnOpenAtTwiceTheHeaderTimeout) {
    auto clock = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime({.task_threads = 2, .blocking_threads = 1, .clock = clock});
    RecordingSink sink;
    auto pending = runtime.spawn(open_within_budget(*clock, 90s, never_opens(*clock), &sink));
    ASSERT_TRUE(clock->wait_for_timers(2, 20s));
    clock->advance(179s);
    EXPECT_FALSE(pending.is_finished());
    clock->advance(1s);
    auto result = pending.wait();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "等待响应头超时：连接恢复与重试总等待已达到 180s，请稍后重试");
    EXPECT_EQ(result->error().code, std::optional<std::string>("open_timeout"));
    auto const records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "provider open retry budget exhausted");
    EXPECT_EQ(records[0].level, diag::Level::Warn);
    EXPECT_EQ(diag::to_text(*diag::find_field(records[0], "budget_ms")), "180000");
    EXPECT_EQ(diag::to_text(*diag::find_field(records[0], "phase")), "response_headers");

    // An open that ends by itself passes its own result through.
    auto own = runtime.block_on(open_within_budget(*clock, 90s, fails_at_once(), nullptr));
    ASSERT_TRUE(own);
    ASSERT_FALSE(*own);
    EXPECT_EQ(own->error(), make_failure("own failure", "x", 500, 2, true));
}

} // namespace
} // namespace nimbrell::retry
