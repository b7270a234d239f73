// HTTP client settings taken from the process environment: the standard proxy variables, the
// trust-root file, the switch that turns proxies off, the TLS-1.2 cap and the list of trusted
// hosts for which a provider request may fall back to a TLS-1.2 client.
//
// libcurl's own reading of the proxy variables is never used: it ignores an upper-case HTTP_PROXY,
// and settings read here are explicit and testable. The readers take an EnvLookup so that tests
// pass a map instead of changing the process environment (which is set only at start-up).
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/settings.hpp"

namespace korvane::http {

// Looks up one environment variable: its raw bytes, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] EnvLookup process_environment();

// Whether NIMBRELL_TLS_MAX asks for TLS 1.2 as the highest version: after trimming, exactly "1.2",
// or "tls1.2" / "tlsv1.2" in any ASCII case. Read afresh on every call.
[[nodiscard]] bool tls_max_is_1_2(EnvLookup const& env);
[[nodiscard]] bool tls_max_is_1_2();

// NIMBRELL_TRUSTED_HOSTS split at commas, pieces trimmed, empty pieces dropped; a copy of
// `defaults` when the variable is unset or not valid UTF-8 (set but blank gives an empty list).
[[nodiscard]] std::vector<std::string> trusted_hosts(EnvLookup const& env, std::span<std::string const> defaults);
[[nodiscard]] std::vector<std::string> trusted_hosts(std::span<std::string const> defaults);

// The process-wide trusted-host list: built once from the process environment on first use, over
// no built-in defaults, and never rebuilt.
[[nodiscard]] std::span<std::string const> trusted_host_list();

// Whether `host` is `domain` or one of its subdomains (ASCII case-insensitive, nothing else
// normalised: a trailing dot is kept).
[[nodiscard]] bool host_matches_domain(std::string_view host, std::string_view domain);

// Whether `url` is an https URL whose host matches an entry of `hosts`.
[[nodiscard]] bool url_host_matches(std::string_view url, std::span<std::string const> hosts);
// The same against the process-wide trusted-host list.
[[nodiscard]] bool url_host_matches(std::string_view url);

// The first of `names` that is set, valid UTF-8 and not blank, trimmed.
[[nodiscard]] std::optional<std::string> first_set_variable(EnvLookup const& env,
                                                            std::span<std::string_view const> names);

// Settings from the environment over `base`: proxies for http URLs from HTTP_PROXY, http_proxy,
// ALL_PROXY, all_proxy and for https URLs from HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy (the
// first that is set and not blank), the bypass list from NO_PROXY / no_proxy, no proxy at all when
// NIMBRELL_PROXY_MODE is exactly "no_proxy", trust roots from SSL_CERT_FILE, and the TLS-1.2 cap
// when NIMBRELL_TLS_MAX asks for it. Fields of `base` stay where the environment says nothing.
[[nodiscard]] ClientSettings settings_from_environment(EnvLookup const& env, ClientSettings base);

} // namespace korvane::http
