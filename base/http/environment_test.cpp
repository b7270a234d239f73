/*
 * Tests the environment readers against fixed variable maps, without touching the process
 * environment. env_of gives each test its own lookup. The cases cover the TLS-cap spellings,
 * trusted-host splitting and its fallback to defaults, domain matching, https-only URL matching,
 * and the proxy, bypass, trust-root and cap settings built over a base.
 */
#include "base/http/environment.hpp"

#include <map>

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

// std::less<> lets the map's find take the string_view name directly, without building a
// std::string key.
EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(name);
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
}

TEST(TlsMax, AsksForTls12OnlyInItsThreeSpellings) {
    // The mixed-case and padded spellings exercise trimming and ASCII lower-casing. The last entry
    // expects text::trim to strip the non-ASCII code points around 1.2 as well.
    for (std::string_view yes : {"1.2", "tlsv1.2", "TLSv1.2", "TlSv1.2", "  tlsv1.2\t", "TLS1.2", "tls1.2",
                                 "\u3000"
                                 "1.2"
                                 "\u00a0"})
        EXPECT_TRUE(tls_max_is_1_2(env_of({{"NIMBRELL_TLS_MAX", std::string(yes)}}))) << yes;
    // These fail at different steps. "v1.2" and "1 .2" have lengths no spelling uses. "tls 1.2"
    // has 7 characters but does not lower to "tlsv1.2". "TLSv1.2x" has 8. The leading 0xFF byte
    // makes the value invalid UTF-8, so it is rejected before any trimming.
    for (std::string_view no : {"", "1.3", "1.2.0", "v1.2", "tls 1.2", "1 .2", "tlsv1.3", "TLSv1.2x",
                                "\xff"
                                "1.2"})
        EXPECT_FALSE(tls_max_is_1_2(env_of({{"NIMBRELL_TLS_MAX", std::string(no)}}))) << no;
    // Unset is false too.
    EXPECT_FALSE(tls_max_is_1_2(env_of({})));
}

TEST(TrustedHosts, SplitsTrimsAndDropsEmptyPieces) {
    std::vector<std::string> const defaults{"code.example", "git.example"};
    // The pieces are " a.example ", "", " ", "b.Example ", "" and "". Trimming leaves four of them
    // empty, and those are dropped; b.Example keeps its case.
    EXPECT_EQ(trusted_hosts(env_of({{"NIMBRELL_TRUSTED_HOSTS", " a.example ,, ,b.Example ,,"}}), defaults),
              (std::vector<std::string>{"a.example", "b.Example"}));
    // Set but blank is an empty list, not the defaults.
    EXPECT_TRUE(trusted_hosts(env_of({{"NIMBRELL_TRUSTED_HOSTS", ""}}), defaults).empty());
    EXPECT_TRUE(trusted_hosts(env_of({{"NIMBRELL_TRUSTED_HOSTS", " , ,"}}), defaults).empty());
    EXPECT_EQ(trusted_hosts(env_of({}), defaults), defaults);
    // Invalid UTF-8 falls back to the defaults, unlike a valid blank value.
    EXPECT_EQ(trusted_hosts(env_of({{"NIMBRELL_TRUSTED_HOSTS", "a.example\xff"}}), defaults), defaults);
}

TEST(HostMatchesDomain, IsTheDomainOrASubdomain) {
    struct Case {
        std::string_view host;
        std::string_view domain;
        bool matches;
    };
    // The trailing-dot host fails because nothing is normalised. The .example.com domain needs two
    // dots before example.com in the host, so here only the identical string matches.
    Case const cases[] = {
        {"example.com", "example.com", true},     {"EXAMPLE.com", "example.COM", true},
        {"api.example.com", "example.com", true}, {"a.b.c.example.com", "Example.Com", true},
        {"badexample.com", "example.com", false}, {"example.com", "api.example.com", false},
        {"example.com.", "example.com", false},   {"api.example.com", ".example.com", false},
        {".example.com", ".example.com", true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(host_matches_domain(c.host, c.domain), c.matches) << c.host << " / " << c.domain;
}

TEST(UrlHostMatches, OnlyHttpsUrlsOfTrustedHosts) {
    std::vector<std::string> const hosts{"example.com"};
    EXPECT_TRUE(url_host_matches("https://api.example.com/v1", hosts));
    EXPECT_TRUE(url_host_matches("HTTPS://API.EXAMPLE.COM/v1", hosts));
    // Credentials and a port do not change the host that is compared.
    EXPECT_TRUE(url_host_matches("https://user:pw@api.example.com:8443/v1", hosts));
    EXPECT_FALSE(url_host_matches("http://api.example.com/v1", hosts));
    EXPECT_FALSE(url_host_matches("https://api.example.org/v1", hosts));
    EXPECT_FALSE(url_host_matches("not a url", hosts));
    // An empty host list matches nothing.
    EXPECT_FALSE(url_host_matches("https://api.example.com/v1", {}));
}

TEST(SettingsFromEnvironment, TakesProxiesBypassAndRoots) {
    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> vars;
        std::optional<std::string> http_proxy;
        std::optional<std::string> https_proxy;
        std::string no_proxy;
    };
    Case const cases[] = {
        // Upper-case HTTP_PROXY counts here, unlike in curl's own reading.
        {"upper case", {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://q:2"}}, "http://p:1", "http://q:2", ""},
        {"lower case", {{"http_proxy", "http://p:1"}, {"https_proxy", "http://q:2"}}, "http://p:1", "http://q:2", ""},
        {"upper before lower",
         {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
         std::nullopt,
         "http://up:1",
         ""},
        {"all proxy fallback",
         {{"ALL_PROXY", "socks5://s:3"}, {"https_proxy", "http://q:2"}},
         "socks5://s:3",
         "http://q:2",
         ""},
        {"blank is skipped", {{"HTTPS_PROXY", "  "}, {"https_proxy", " http://q:2 "}}, std::nullopt, "http://q:2", ""},
        {"bypass",
         {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "localhost,127.0.0.1"}},
         "http://p:1",
         std::nullopt,
         "localhost,127.0.0.1"},
        {"proxy mode off",
         {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://q:2"}, {"NIMBRELL_PROXY_MODE", "no_proxy"}},
         std::nullopt,
         std::nullopt,
         ""},
        {"proxy mode must be exact",
         {{"HTTP_PROXY", "http://p:1"}, {"NIMBRELL_PROXY_MODE", " no_proxy"}},
         "http://p:1",
         std::nullopt,
         ""},
        {"nothing", {}, std::nullopt, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A default base leaves no_proxy empty, which the cases expect whenever no bypass variable
        // is set.
        ClientSettings const settings = settings_from_environment(env_of(c.vars), ClientSettings{});
        EXPECT_EQ(settings.http_proxy, c.http_proxy);
        EXPECT_EQ(settings.https_proxy, c.https_proxy);
        EXPECT_EQ(settings.no_proxy, c.no_proxy);
    }

    ClientSettings base;
    base.user_agent = "agent";
    ClientSettings const settings =
        settings_from_environment(env_of({{"SSL_CERT_FILE", "/etc/roots.pem"}, {"NIMBRELL_TLS_MAX", "1.2"}}), base);
    EXPECT_EQ(settings.ca_bundle, std::filesystem::path("/etc/roots.pem"));
    EXPECT_TRUE(settings.tls_max_1_2);
    EXPECT_EQ(settings.user_agent, "agent");
}

} // namespace
} // namespace korvane::http
