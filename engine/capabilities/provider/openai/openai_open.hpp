// One open of the OpenAI-compatible client: the POST of the serialised body, repeated until the
// server answers 2xx or the open gives up. Each attempt is signed afresh (when the provider has a
// signer), carries the session and gateway headers and waits at most the header time-out; a
// silent server gets the connection pool rebuilt once per open, a TLS failure towards a trusted
// host gets a client capped at TLS 1.2, a 401 gets one credential refresh, Retry-After is
// honoured, and every failure becomes a `ProviderFailure` with the user's text, the server's
// code, the status, the attempt and whether the whole call may be tried again.
//
// An open always runs inside `retry::open_within_budget`; the stream reader opens again with the
// same request when the connection breaks before anything was delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/http/client.hpp"
#include "base/http/client_handle.hpp"
#include "base/http/environment.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/openai/request_signer.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::openai_compat {

// What one open needs; shared unchanged by the reconnects of its stream.
struct OpenRequest {
    std::shared_ptr<korvane::http::ClientHandle> handle;
    std::string endpoint;
    std::shared_ptr<std::string const> body; // built once per call
    std::shared_ptr<RequestSigner> signer;   // null for ordinary providers
    std::string api_key;
    std::string session; // empty when never set
    RetryPolicy policy;
    std::chrono::milliseconds header_timeout{std::chrono::seconds(90)};
    bool no_retry_on_429 = false;
    std::shared_ptr<korvane::async::Clock> clock; // times the back-off sleeps
    std::shared_ptr<diag::DiagnosticSink> sink;
    korvane::http::EnvLookup env = korvane::http::process_environment();
};

// Opens the request: a response with status 200 to 299 whose body is still to be read, or the
// failure. Cancelling it at any point cancels the attempt in flight.
[[nodiscard]] korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>>
open_stream(std::shared_ptr<OpenRequest const> request);

// `open_stream` inside the open budget of twice the header time-out.
[[nodiscard]] korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>>
open_with_budget(std::shared_ptr<OpenRequest const> request);

} // namespace nimbrell::openai_compat
