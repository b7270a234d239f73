/*
 * Maps each HttpErrorKind to the short stable name used in logs and tests.
 */
#include "base/http/error.hpp"

namespace korvane::http {

std::string_view kind_name(HttpErrorKind kind) {
    // There is no default case, so a compiler can warn when a new kind lacks a name. The return
    // after the switch covers values outside the enumerators.
    switch (kind) {
        case HttpErrorKind::Build:
            return "build";
        case HttpErrorKind::InvalidRequest:
            return "invalid_request";
        case HttpErrorKind::Connect:
            return "connect";
        case HttpErrorKind::Tls:
            return "tls";
        case HttpErrorKind::Timeout:
            return "timeout";
        case HttpErrorKind::HeaderTimeout:
            return "header_timeout";
        case HttpErrorKind::BodyTimeout:
            return "body_timeout";
        case HttpErrorKind::Interrupted:
            return "interrupted";
        case HttpErrorKind::Protocol:
            return "protocol";
        case HttpErrorKind::Cancelled:
            return "cancelled";
        case HttpErrorKind::Other:
            return "other";
    }
    return "other";
}

} // namespace korvane::http
