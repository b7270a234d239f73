// What an HTTP exchange can fail with, said in a way that a retry loop can decide on and a user
// can read.
//
// Every outgoing request of Korvane carries credentials in its headers (API keys, bearer tokens),
// so the text of an error is built from the redacted URL and the transport's own reason only: no
// request header value ever appears in it, and the client scrubs any that a lower layer might
// have echoed.
#pragma once

#include <string>
#include <string_view>

namespace korvane::http {

// The class of a failure. The comments say whether trying the same request again makes sense.
enum class HttpErrorKind {
    // The client could not be created (unreadable trust roots, ...). Same settings, same result.
    Build,
    // The request itself is unusable (malformed URL, unsupported scheme). Never worth a retry.
    InvalidRequest,
    // Name resolution, the TCP connect or the proxy tunnel failed. Worth a retry.
    Connect,
    // The TLS handshake or the server certificate failed while connecting. Worth a retry only when
    // something changes (another TLS version, other trust roots), though retry loops treat it as a
    // connect failure.
    Tls,
    // The connect time-out passed. Worth a retry.
    Timeout,
    // The response headers did not arrive within the header time-out. Worth a retry, best on a
    // fresh connection pool (a silent server often sits behind a dead pooled connection).
    HeaderTimeout,
    // No body data arrived within the first-chunk or idle time-out ("stream idle timeout").
    BodyTimeout,
    // The connection was reset, broken or closed before the message was complete. Worth a retry.
    Interrupted,
    // The server's answer is not valid HTTP. Not worth a retry.
    Protocol,
    // The caller cancelled, or closed the stream. Never retried.
    Cancelled,
    // Anything else the transport reports (out of memory, ...).
    Other,
};

// A failed exchange.
struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    // Display text: what was being done, the redacted URL and the transport's reason.
    std::string message;
    // The errno behind a socket-level failure (ECONNRESET, ...), 0 when there is none.
    int os_error = 0;
};

// A short stable name of the kind ("connect", "header_timeout", ...), for logs and tests.
[[nodiscard]] std::string_view kind_name(HttpErrorKind kind);

} // namespace korvane::http
