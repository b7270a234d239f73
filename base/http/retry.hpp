// The transport side of retrying a request: which HTTP statuses and which transport failures are
// worth another attempt, and how long a Retry-After header asks us to wait. Pure functions; the
// retry loops themselves (attempt counts, back-off, rebuilding the client) belong to the callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http/error.hpp"
#include "base/http/headers.hpp"

namespace korvane::http {

// The kind text a broken stream reports when the transport was interrupted.
inline constexpr char const* kStreamTransportInterrupted = "stream_transport_interrupted";

// Whole seconds the "Retry-After" header asks for: its decimal seconds (an optional "+", digits
// only), or the time from `now` until its HTTP date (zero for a date now or past). None when the
// header is absent, holds anything but visible ASCII and tabs, or reads as neither.
[[nodiscard]] std::optional<std::uint64_t> retry_after(Headers const& headers,
                                                       std::chrono::system_clock::time_point now);
// The same against the wall clock.
[[nodiscard]] std::optional<std::uint64_t> retry_after(Headers const& headers);

// An HTTP date in any of HTTP/1.1's three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

// 408, 425, 429, 500, 502, 503, 504 and 529: statuses that a later attempt may well not get.
[[nodiscard]] bool is_retryable_status(std::uint16_t status);

// The socket was reset, aborted, not connected, broken or timed out.
[[nodiscard]] bool is_dropped_connection(HttpError const& error);

// A dropped connection, or one closed before the response was complete.
[[nodiscard]] bool is_transport_interruption(HttpError const& error);

// The TLS layer could not decrypt a record (a middlebox that mangles TLS 1.3, typically).
[[nodiscard]] bool mentions_tls_decrypt_error(HttpError const& error);

// The failure happened while connecting (resolving, TCP, proxy tunnel, TLS handshake).
[[nodiscard]] bool arose_while_connecting(HttpError const& error);

// A time-out, a connect failure, an interruption or a TLS decrypt failure: worth another attempt.
[[nodiscard]] bool is_retryable_transport_error(HttpError const& error);

// kStreamTransportInterrupted for a transport interruption, else none.
[[nodiscard]] std::optional<std::string_view> transport_interruption_kind(HttpError const& error);

} // namespace korvane::http
