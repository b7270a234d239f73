// The few URL operations the HTTP layer needs: the scheme and host of a URL, and the redacted form
// of a URL that is safe to show in an error text or a log line (no user name, password, query or
// fragment, where credentials and signed tokens travel).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// The parts of a URL that decide where a request goes.
struct UrlParts {
    std::string scheme; // lower case
    std::string host;   // lower case (ASCII); IPv6 addresses in brackets
    friend bool operator==(UrlParts const&, UrlParts const&) = default;
};

// Scheme and host of an absolute URL; nullopt when the text is no URL or has no host.
[[nodiscard]] std::optional<UrlParts> parse_url(std::string_view url);

// The URL without user name, password, query and fragment; a text that is no URL is cut before its
// first "?" or "#".
[[nodiscard]] std::string redact_url(std::string_view url);

} // namespace korvane::http
