/*
 * Gives each sign failure kind its report text, and supplies the default refresh, which reports
 * that nothing changed so the refused request is not resent.
 */
#include "engine/capabilities/provider/openai/request_signer.hpp"

namespace nimbrell {

std::string_view kind_text(SignErrorKind kind) {
    switch (kind) {
        case SignErrorKind::AuthenticationUnavailable:
            return "authentication_unavailable";
        case SignErrorKind::RequestSigningFailed:
            return "request_signing_failed";
        case SignErrorKind::AuthenticationRefreshTransient:
            return "authentication_refresh_transient";
        case SignErrorKind::AuthenticationExpired:
            return "authentication_expired";
    }
    // Reached only when `kind` holds a value outside the four enumerators; it then reports as a
    // signing failure.
    return "request_signing_failed";
}

korvane::async::Task<std::expected<bool, SignError>> RequestSigner::refresh(SignedRequest const&) {
    co_return false;
}

} // namespace nimbrell
