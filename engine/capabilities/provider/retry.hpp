// The provider side of retrying a model request: the retry policy and time-outs of a provider, the
// back-off between attempts, the budget that bounds a whole open, the failure records and texts of
// failed opens and broken streams, and the process-wide decision to start clients capped at
// TLS 1.2.
//
// The transport half (which statuses and which transport failures are worth another attempt, the
// Retry-After header, building clients and the shared client handle) lives in base/http; this
// layer turns its errors into the `ProviderFailure` records the kernel reads and the texts the
// user sees. The open loops themselves (when to retry, when to rebuild the client) belong to each
// client. Every text built here shows URLs without credentials, query and fragment, and proxy
// addresses without their user information.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/http/client.hpp"
#include "base/http/client_handle.hpp"
#include "base/http/environment.hpp"
#include "base/http/error.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/kernel/provider_failure.hpp"

namespace nimbrell {

// How often and how patiently a provider retries a request.
struct RetryPolicy {
    std::chrono::milliseconds base_delay{500};
    std::chrono::milliseconds max_delay{8000};
    std::uint64_t attempts = 3; // the highest attempt number that is tried
    friend bool operator==(RetryPolicy const&, RetryPolicy const&) = default;
};

// The time limits of one provider.
struct ProviderTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(30)};      // TCP/TLS connect
    std::chrono::milliseconds header{std::chrono::seconds(90)};       // response headers of one attempt
    std::chrono::milliseconds first_chunk{std::chrono::seconds(120)}; // first body chunk
    std::chrono::milliseconds idle{std::chrono::seconds(120)};        // every later body chunk
    friend bool operator==(ProviderTimeouts const&, ProviderTimeouts const&) = default;
};

// Builds a failure record. `retryable` becomes the kernel's error class.
[[nodiscard]] ProviderFailure make_failure(std::string message, std::optional<std::string> kind = std::nullopt,
                                           std::optional<std::uint16_t> status = std::nullopt,
                                           std::uint32_t attempt = 0, bool retryable = false,
                                           std::optional<std::uint64_t> retry_after = std::nullopt);

// The failure with every occurrence of `secret` replaced by "***" in each of its texts (the
// message and the code, where a server's error code or type lands): a server that echoes the key
// it was sent must not put it into an error. Secrets shorter than 4 bytes are left alone.
[[nodiscard]] ProviderFailure without_secret(ProviderFailure failure, std::string_view secret);

// Whether a failure record says another try may work.
[[nodiscard]] bool is_retryable(ProviderFailure const& failure);

namespace http_client {

// The process-wide TLS-1.2 fallback flag: once an open has recovered by capping TLS at 1.2, every
// later client for a trusted https host starts capped. Goes from false to true once.
[[nodiscard]] bool tls12_fallback_active();
void set_tls12_fallback();

// Whether `url` is an https URL on one of the trusted hosts.
[[nodiscard]] bool trusted_https_host(std::string_view url);

// Whether a client for `endpoint` starts capped at TLS 1.2: NIMBRELL_TLS_MAX asks for it, or the
// fallback flag is set and the endpoint is a trusted https host.
[[nodiscard]] bool tls12_cap_for(std::string_view endpoint,
                                 korvane::http::EnvLookup const& env = korvane::http::process_environment());

// Builds a provider's shared client handle; a failed build gives the "http client build failed: "
// record (attempt 0, not retryable).
[[nodiscard]] std::expected<std::shared_ptr<korvane::http::ClientHandle>, ProviderFailure>
new_client_handle(korvane::async::Runtime& runtime, korvane::http::ClientOptions options, bool tls_1_2,
                  korvane::http::EnvLookup env = korvane::http::process_environment());

// Rebuilds the handle's client with `tls_1_2`; a failure leaves the handle as it was and gives the
// build failure record.
[[nodiscard]] std::expected<korvane::http::Client, ProviderFailure> rebuild_client(korvane::http::ClientHandle& handle,
                                                                                   bool tls_1_2);

} // namespace http_client

namespace retry {

// The delay before the attempt after attempt `attempt` (counted from 1; 0 counts as 1): the base
// delay doubled per earlier attempt (exponent capped at 16), capped at the maximum, then spread
// to [0.75, 1.25) of itself by `jitter` in [0, 1).
[[nodiscard]] std::chrono::milliseconds backoff_delay(std::uint32_t attempt, RetryPolicy const& policy, double jitter);
// The same with the jitter taken from the sub-second part of the wall clock.
[[nodiscard]] std::chrono::milliseconds backoff_delay(std::uint32_t attempt, RetryPolicy const& policy);

// The error and its causes as one text, URLs redacted.
[[nodiscard]] std::string error_chain_text(korvane::http::HttpError const& error);

// "open failed: " and the error, with a hint naming the proxy when the connection could not be
// made through one (the proxy shown without its user information).
[[nodiscard]] std::string open_failure_text(korvane::http::HttpError const& error,
                                            korvane::http::EnvLookup const& env = korvane::http::process_environment());

// The record of an open that failed without a response: the open failure text, the attempt,
// retryable when the transport error is.
[[nodiscard]] ProviderFailure
open_error_record(korvane::http::HttpError const& error, std::uint32_t attempt,
                  korvane::http::EnvLookup const& env = korvane::http::process_environment());

// The record of an attempt whose response headers never came, on the last attempt:
// "open failed: 等待首字节超过 <n>s(网关无响应)", kind "open_timeout", retryable.
[[nodiscard]] ProviderFailure header_timeout_error(std::chrono::milliseconds header_timeout, std::uint32_t attempt);

// The record of an open that ran past its budget: kind "open_timeout", not retryable.
[[nodiscard]] ProviderFailure budget_exhausted_error(std::chrono::milliseconds budget);

// Runs `open` for at most twice `header_timeout`. When the budget runs out first the open is
// cancelled, the warning "provider open retry budget exhausted" is written and the budget record
// is the result. A budget that cannot be represented means none.
[[nodiscard]] korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>>
open_within_budget(korvane::async::Clock& clock, std::chrono::milliseconds header_timeout,
                   korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>> open,
                   diag::DiagnosticSink* sink);

// The record of a body that sent nothing in time: "stream idle timeout", kind
// "stream_idle_timeout", not retryable.
[[nodiscard]] ProviderFailure stream_idle_timeout_error();

// The longest line a streamed reply may send: 16 MiB, far beyond any event a server sends (a tool
// call written out whole is one line), so that it only stops a body whose line never ends, which
// would otherwise be held in memory without bound.
inline constexpr std::size_t kMaxStreamLineBytes = 16 * 1024 * 1024;

// The record of a reply whose line went past kMaxStreamLineBytes: "stream read error: ..." naming
// the limit, kind "stream_line_too_long", not retryable.
[[nodiscard]] ProviderFailure stream_line_too_long_error();

// "stream_transport_interrupted" for a transport interruption, else none.
[[nodiscard]] std::optional<std::string> transport_interruption_kind(korvane::http::HttpError const& error);

// The message of a stream broken by `error`, told whether content was already delivered (the
// reply is then not replayed) and how many reconnections were made.
[[nodiscard]] std::string stream_interruption_text(korvane::http::HttpError const& error, bool content_delivered,
                                                   std::uint32_t reconnects);

// The record of a broken stream: that message, the interruption kind, attempt 0, not retryable.
[[nodiscard]] ProviderFailure stream_interruption_error(korvane::http::HttpError const& error, bool content_delivered,
                                                        std::uint32_t reconnects);

// Whether a text says that the account's quota or balance is used up.
[[nodiscard]] bool mentions_exhausted_quota(std::string_view text);

} // namespace retry
} // namespace nimbrell
