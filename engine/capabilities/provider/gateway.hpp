// The extra headers two known gateways want on every request: a session key for the gateway that
// keys its caching and routing by session, and the attribution headers of the gateway that ranks
// the applications using it. Every other host gets neither. Used by the opens of every client
// that may be pointed at such a gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/http/headers.hpp"

namespace nimbrell::openai_compat {

// The domain of the session-keyed gateway (its subdomains count too).
inline constexpr std::string_view kSessionGatewayDomain = "opencode.ai";
// The domain of the attribution gateway.
inline constexpr std::string_view kAttributionGatewayDomain = "openrouter.ai";
// The "HTTP-Referer" the attribution gateway is given: the product's public page.
inline constexpr std::string_view kAttributionReferer = "https://nimbrell.dev";
// The "X-Title" the attribution gateway is given.
inline constexpr std::string_view kAttributionTitle = "Nimbrell";

// The host part of a URL text: after "://", before the first "/", "?" or "#", after the last "@",
// before the first ":". Never fails (a text that is no URL gives whatever those cuts leave).
[[nodiscard]] std::string url_host(std::string_view url);

// "nimbrell-" and 32 lower-case hex digits, made once per process from the system's random
// source: the session key sent to the session gateway when the provider has no session text.
[[nodiscard]] std::string const& fallback_gateway_session();

// Adds "x-opencode-session" (the session text, or the fallback) when `endpoint` is on the
// session gateway.
void add_gateway_session_header(korvane::http::Headers& headers, std::string_view endpoint, std::string_view session);

// Adds "HTTP-Referer" and "X-Title" when `endpoint` is on the attribution gateway.
void add_gateway_attribution_headers(korvane::http::Headers& headers, std::string_view endpoint);

} // namespace nimbrell::openai_compat
