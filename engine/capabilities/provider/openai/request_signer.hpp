// The interface through which a host signs the requests of a provider it supplies credentials
// for (the maker's token service): every attempt is signed afresh with the body it sends, and a
// request refused with HTTP 401 may ask the signer once to refresh its credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "base/http/headers.hpp"

namespace nimbrell {

// Why signing or refreshing failed.
enum class SignErrorKind : std::uint8_t {
    AuthenticationUnavailable,      // no credentials at all
    RequestSigningFailed,           // the credentials are there but signing failed
    AuthenticationRefreshTransient, // the refresh failed for now; the whole call may be tried again
    AuthenticationExpired,          // the sign-in is over; the user must sign in again
};

// The kind text a failure of this kind reports ("authentication_unavailable", ...).
[[nodiscard]] std::string_view kind_text(SignErrorKind kind);

// A signing or refresh failure.
struct SignError {
    SignErrorKind kind = SignErrorKind::RequestSigningFailed;
    std::string message; // also its display text; never contains a credential
};

// The headers of one signed attempt.
struct SignedRequest {
    korvane::http::Headers headers;          // added in this order after "Authorization"
    std::optional<std::string> bearer_token; // replaces the API key in "Authorization" when given
};

// A host's request signer. Shared by every call of the provider; must be safe from any thread.
class RequestSigner {
public:
    virtual ~RequestSigner() = default;
    // Signs one attempt whose body is `body`.
    [[nodiscard]] virtual std::expected<SignedRequest, SignError> sign(std::string_view body) = 0;
    // Refreshes the credentials after `last` was refused: true when they changed and the request
    // should be sent again. By default nothing changes.
    [[nodiscard]] virtual korvane::async::Task<std::expected<bool, SignError>> refresh(SignedRequest const& last);
};

} // namespace nimbrell
