#include "engine/capabilities/provider/retry.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>

#include "base/async/race.hpp"
#include "base/http/retry.hpp"
#include "base/http/scrub.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"

namespace nimbrell {

namespace http = korvane::http;
namespace async = korvane::async;
namespace text = korvane::text;

ProviderFailure make_failure(std::string message, std::optional<std::string> kind, std::optional<std::uint16_t> status,
                             std::uint32_t attempt, bool retryable, std::optional<std::uint64_t> retry_after) {
    ProviderFailure failure;
    failure.retry_after = retry_after;
    failure.message = std::move(message);
    failure.code = std::move(kind);
    failure.status = status;
    failure.attempt = attempt;
    failure.error_class = retryable ? ErrorClass::Retryable : ErrorClass::Final;
    return failure;
}

ProviderFailure without_secret(ProviderFailure failure, std::string_view secret) {
    failure.message = http::scrub(std::move(failure.message), secret);
    if (failure.code) failure.code = http::scrub(std::move(*failure.code), secret);
    return failure;
}

bool is_retryable(ProviderFailure const& failure) {
    return is_retryable_class(failure.error_class);
}

namespace http_client {

namespace {

// Only ever goes from false to true, so no ordering is needed beyond the store itself.
std::atomic<bool> tls12_fallback{false};

} // namespace

bool tls12_fallback_active() {
    return tls12_fallback.load(std::memory_order_relaxed);
}

void set_tls12_fallback() {
    tls12_fallback.store(true, std::memory_order_relaxed);
}

bool trusted_https_host(std::string_view url) {
    return http::url_host_matches(url);
}

bool tls12_cap_for(std::string_view endpoint, http::EnvLookup const& env) {
    if (http::tls_max_is_1_2(env)) return true;
    return tls12_fallback_active() && trusted_https_host(endpoint);
}

std::expected<std::shared_ptr<http::ClientHandle>, ProviderFailure>
new_client_handle(async::Runtime& runtime, http::ClientOptions options, bool tls_1_2, http::EnvLookup env) {
    auto handle = http::ClientHandle::create(runtime, std::move(options), tls_1_2, std::move(env));
    if (!handle) return std::unexpected(make_failure(http::build_failure_text(handle.error())));
    return std::move(*handle);
}

std::expected<http::Client, ProviderFailure> rebuild_client(http::ClientHandle& handle, bool tls_1_2) {
    auto client = handle.rebuild(tls_1_2);
    if (!client) return std::unexpected(make_failure(http::build_failure_text(client.error())));
    return std::move(*client);
}

} // namespace http_client

namespace retry {

namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kMaxExponent = 16;

// The sub-second part of the wall clock as a fraction of a second: the jitter source, which needs
// no random-number generator.
double wall_clock_fraction() {
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0.0;
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return static_cast<double>(nanos) / 1e9;
}

// The text of a proxy address with everything up to the last "@" of its authority and path gone.
std::string proxy_display(std::string_view value) {
    std::size_t const scheme_end = value.find("://");
    std::size_t const scheme_len = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::string_view const scheme = value.substr(0, scheme_len);
    std::string_view rest = value.substr(scheme_len);
    std::size_t const cut = rest.find_first_of("?#");
    std::string_view authority = rest.substr(0, cut);
    std::string_view const tail = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut);
    if (std::size_t const at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string shown(scheme);
    shown += authority;
    shown += tail;
    return shown;
}

constexpr std::array<std::string_view, 4> kProxyVariables{"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};

std::string whole_seconds(milliseconds d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

} // namespace

milliseconds backoff_delay(std::uint32_t attempt, RetryPolicy const& policy, double jitter) {
    std::uint32_t const k = attempt == 0 ? 0 : attempt - 1;
    std::uint32_t const exponent = std::min(k, kMaxExponent);
    using Rep = milliseconds::rep;
    Rep const base = std::max<Rep>(policy.base_delay.count(), 0);
    Rep const cap = std::max<Rep>(policy.max_delay.count(), 0);
    // A nominal delay that does not fit counts as the largest one, which the cap then limits.
    Rep const nominal =
        base > (std::numeric_limits<Rep>::max() >> exponent) ? std::numeric_limits<Rep>::max() : base << exponent;
    auto const m = static_cast<std::uint64_t>(std::min(nominal, cap));
    if (!(jitter >= 0.0)) // NaN and negatives
        jitter = 0.0;
    jitter = std::min(jitter, 0.9999999999999998);
    double const spread = std::floor(static_cast<double>(m / 2) * jitter);
    std::uint64_t const extra = spread >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : static_cast<std::uint64_t>(spread);
    std::uint64_t const low = m - m / 4;
    std::uint64_t total = low + extra;
    if (total < low) total = std::numeric_limits<std::uint64_t>::max();
    auto const limit = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    return milliseconds(static_cast<Rep>(std::min(total, limit)));
}

milliseconds backoff_delay(std::uint32_t attempt, RetryPolicy const& policy) {
    return backoff_delay(attempt, policy, wall_clock_fraction());
}

std::string error_chain_text(http::HttpError const& error) {
    // The transport keeps no cause chain: its message already names what was being done, the
    // redacted URL and the underlying reason, and it scrubs header values and proxy credentials.
    return error.message;
}

std::string open_failure_text(http::HttpError const& error, http::EnvLookup const& env) {
    std::string const chain = error_chain_text(error);
    auto const proxy = http::first_set_variable(env, kProxyVariables);
    bool const proxies_off = env("NIMBRELL_PROXY_MODE") == std::optional<std::string>("no_proxy");
    // The transport reports a failed connection through a proxy as a connect failure; the phrase is
    // how other HTTP stacks put it.
    bool const via_proxy = chain.find("failed to create underlying connection") != std::string::npos ||
                           (error.kind == http::HttpErrorKind::Connect && proxy && !proxies_off);
    if (!via_proxy) return "open failed: " + chain;
    std::string description = "配置的代理";
    if (proxy) {
        std::string shown = proxy_display(*proxy);
        if (!shown.empty()) description = "代理 " + shown;
    }
    return "open failed: 无法连接到" + description +
           "(代理可能未运行或地址不可达)。若你不需要代理,请运行 /proxy 并选择 no_proxy(不使用代理)后重试。详情: " +
           chain;
}

ProviderFailure open_error_record(http::HttpError const& error, std::uint32_t attempt, http::EnvLookup const& env) {
    return make_failure(open_failure_text(error, env), std::nullopt, std::nullopt, attempt,
                        http::is_retryable_transport_error(error));
}

ProviderFailure header_timeout_error(milliseconds header_timeout, std::uint32_t attempt) {
    return make_failure("open failed: 等待首字节超过 " + whole_seconds(header_timeout) + "s(网关无响应)",
                        "open_timeout", std::nullopt, attempt, true);
}

ProviderFailure budget_exhausted_error(milliseconds budget) {
    return make_failure("等待响应头超时：连接恢复与重试总等待已达到 " + whole_seconds(budget) + "s，请稍后重试",
                        "open_timeout", std::nullopt, 0, false);
}

async::Task<std::expected<http::ResponseStream, ProviderFailure>>
open_within_budget(async::Clock& clock, milliseconds header_timeout,
                   async::Task<std::expected<http::ResponseStream, ProviderFailure>> open, diag::DiagnosticSink* sink) {
    if (header_timeout.count() > std::numeric_limits<milliseconds::rep>::max() / 2) co_return co_await std::move(open);
    milliseconds const budget = header_timeout * 2;
    auto result = co_await async::with_timeout(clock, budget, std::move(open));
    if (result) co_return std::move(*result);
    diag::write(sink, diag::Level::Warn, "provider open retry budget exhausted",
                {{"phase", std::string("response_headers")},
                 {"budget_ms", static_cast<std::uint64_t>(std::max<milliseconds::rep>(budget.count(), 0))}});
    co_return std::unexpected(budget_exhausted_error(budget));
}

ProviderFailure stream_idle_timeout_error() {
    return make_failure("stream idle timeout", "stream_idle_timeout");
}

ProviderFailure stream_line_too_long_error() {
    return make_failure("stream read error: the server sent a line longer than " +
                            std::to_string(kMaxStreamLineBytes / (1024 * 1024)) + " MiB without ending it",
                        "stream_line_too_long");
}

std::optional<std::string> transport_interruption_kind(http::HttpError const& error) {
    if (auto kind = http::transport_interruption_kind(error)) return std::string(*kind);
    return std::nullopt;
}

std::string stream_interruption_text(http::HttpError const& error, bool content_delivered, std::uint32_t reconnects) {
    std::string const chain = error_chain_text(error);
    if (!http::is_transport_interruption(error)) return "stream read error: " + chain;
    std::string text =
        content_delivered
            ? "响应中断:为避免重复输出或工具执行,未自动重放;已保留可安全保存的部分回复。无需重开会话——直接回复("
              "例如「继续」)即可,模型会带着已保留的部分接着往下。"
            : "网络连接中断:远端关闭或重置了连接,自动重连 " + std::to_string(reconnects) + " 次后仍失败,可重试。";
    // A reset by the peer is what corporate proxies and firewalls do to long streams.
    if (error.os_error == ECONNRESET || chain.find("os error 10054") != std::string::npos)
        text += "此错误常见于公司网络或代理环境,请检查代理/VPN/防火墙设置后重试。";
    text += "详情: ";
    text += chain;
    return text;
}

ProviderFailure stream_interruption_error(http::HttpError const& error, bool content_delivered,
                                          std::uint32_t reconnects) {
    return make_failure(stream_interruption_text(error, content_delivered, reconnects),
                        retry::transport_interruption_kind(error));
}

bool mentions_exhausted_quota(std::string_view text) {
    static constexpr std::array<std::string_view, 6> chinese{"额度已用完", "额度已耗尽", "额度耗尽",
                                                             "配额已用完", "配额已耗尽", "配额耗尽"};
    for (auto phrase : chinese) {
        if (text.find(phrase) != std::string_view::npos) return true;
    }
    static constexpr std::array<std::string_view, 5> english{"insufficient_quota", "quota exhausted", "quota exceeded",
                                                             "allocated quota", "balance too low"};
    std::string const lowered = text::ascii_lower(text);
    for (auto phrase : english) {
        if (lowered.find(phrase) != std::string::npos) return true;
    }
    return false;
}

} // namespace retry
} // namespace nimbrell
