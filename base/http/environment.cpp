/*
 * Reads HTTP client settings through an EnvLookup, so the same code serves the process environment
 * and test maps. unicode_variable gates every reading except the proxy-mode switch: an unset or
 * non-UTF-8 value counts as absent. The no-argument overloads only bind process_environment, and
 * trusted_host_list computes its list once per process.
 */
#include "base/http/environment.hpp"

#include <array>
#include <cstdlib>

#include "base/http/url.hpp"
#include "base/text/utf8.hpp"

namespace korvane::http {

namespace {

// The variable's value when it is set and valid UTF-8 (the only values these settings accept).
std::optional<std::string> unicode_variable(EnvLookup const& env, std::string_view name) {
    auto value = env(name);
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

} // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        std::string const key(name);
        char const* value = std::getenv(key.c_str());
        if (value == nullptr) return std::nullopt;
        // Copied at once, since the pointer getenv returns may be invalidated by later changes to
        // the environment.
        return std::string(value);
    };
}

bool tls_max_is_1_2(EnvLookup const& env) {
    auto value = unicode_variable(env, "NIMBRELL_TLS_MAX");
    if (!value) return false;
    std::string_view const trimmed = text::trim(*value);
    // The trimmed length picks the one spelling worth comparing, so only those lengths are
    // lower-cased. For example, " TLSv1.2" trims to 7 characters and lowers to "tlsv1.2", which is
    // true, while "1.2.0" has 5 and is false.
    switch (trimmed.size()) {
        case 3:
            return trimmed == "1.2";
        case 6:
            return text::ascii_lower(trimmed) == "tls1.2";
        case 7:
            return text::ascii_lower(trimmed) == "tlsv1.2";
        default:
            return false;
    }
}

bool tls_max_is_1_2() {
    return tls_max_is_1_2(process_environment());
}

std::vector<std::string> trusted_hosts(EnvLookup const& env, std::span<std::string const> defaults) {
    auto value = unicode_variable(env, "NIMBRELL_TRUSTED_HOSTS");
    // Unset or invalid gives the defaults; any set value replaces them, even one whose pieces are
    // all blank.
    if (!value) return {defaults.begin(), defaults.end()};
    std::vector<std::string> hosts;
    std::string_view rest = *value;
    for (;;) {
        std::size_t const comma = rest.find(',');
        // substr with npos takes the rest, so the last piece goes through the same step as the
        // others. For example, "a, ,b" gives a and b. The case of each piece is kept as written.
        std::string_view const piece = text::trim(rest.substr(0, comma));
        if (!piece.empty()) hosts.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return hosts;
}

std::vector<std::string> trusted_hosts(std::span<std::string const> defaults) {
    return trusted_hosts(process_environment(), defaults);
}

std::span<std::string const> trusted_host_list() {
    // The built-in defaults name the deployment's own code-hosting services; this build has none.
    static std::vector<std::string> const list = trusted_hosts(process_environment(), {});
    return list;
}

bool host_matches_domain(std::string_view host, std::string_view domain) {
    std::string const folded_host = text::ascii_lower(host);
    std::string const folded_domain = text::ascii_lower(domain);
    if (folded_host == folded_domain) return true;
    // The leading dot keeps badexample.com from matching example.com. A domain written as
    // .example.com therefore needs two dots in a row in the host to match as a subdomain.
    return folded_host.ends_with("." + folded_domain);
}

bool url_host_matches(std::string_view url, std::span<std::string const> hosts) {
    auto parts = parse_url(url);
    if (!parts || parts->scheme != "https" || parts->host.empty()) return false;
    for (auto const& entry : hosts) {
        if (host_matches_domain(parts->host, entry)) return true;
    }
    return false;
}

bool url_host_matches(std::string_view url) {
    return url_host_matches(url, trusted_host_list());
}

std::optional<std::string> first_set_variable(EnvLookup const& env, std::span<std::string_view const> names) {
    for (std::string_view name : names) {
        auto value = unicode_variable(env, name);
        // An unset, invalid or blank variable does not end the search; the next name is tried.
        if (!value) continue;
        std::string_view const trimmed = text::trim(*value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

ClientSettings settings_from_environment(EnvLookup const& env, ClientSettings base) {
    // ALL_PROXY and all_proxy end both lists, so they fill whichever scheme has no variable of its
    // own.
    static constexpr std::array<std::string_view, 4> http_names{"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
    static constexpr std::array<std::string_view, 4> https_names{"HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                                                 "all_proxy"};
    static constexpr std::array<std::string_view, 2> no_proxy_names{"NO_PROXY", "no_proxy"};
    static constexpr std::array<std::string_view, 1> ca_names{"SSL_CERT_FILE"};

    if (auto proxy = first_set_variable(env, http_names)) base.http_proxy = std::move(proxy);
    if (auto proxy = first_set_variable(env, https_names)) base.https_proxy = std::move(proxy);
    if (auto bypass = first_set_variable(env, no_proxy_names)) base.no_proxy = std::move(*bypass);
    // The user's "/proxy no_proxy" choice wins over whatever the shell exports.
    if (env("NIMBRELL_PROXY_MODE") == std::optional<std::string>("no_proxy")) {
        base.http_proxy.reset();
        base.https_proxy.reset();
    }
    if (auto roots = first_set_variable(env, ca_names)) base.ca_bundle = std::filesystem::path(*roots);
    // Only ever sets the cap, so a base that already has it keeps it.
    if (tls_max_is_1_2(env)) base.tls_max_1_2 = true;
    return base;
}

} // namespace korvane::http
