#include "base/http/url.hpp"

#include <gtest/gtest.h>

namespace korvane::http {
namespace {

TEST(RedactUrl, DropsCredentialsQueryAndFragment) {
    struct Case {
        std::string_view url;
        std::string_view redacted;
    };
    Case const cases[] = {
        {"https://user:secret@api.example.com:8443/v1/chat?key=abc#frag", "https://api.example.com:8443/v1/chat"},
        {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
        {"http://token@127.0.0.1:9/x", "http://127.0.0.1:9/x"},
        {"https://example.com?sig=1", "https://example.com/"},
        // Not a URL: cut before the query or fragment, whatever it is.
        {"not a url?key=abc", "not a url"},
        {"relative/path#x?y", "relative/path"},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(redact_url(c.url), c.redacted) << c.url;
}

TEST(ParseUrl, GivesLowerCaseSchemeAndHost) {
    EXPECT_EQ(parse_url("HTTPS://User:pw@Api.Example.COM:8443/x"), (UrlParts{"https", "api.example.com"}));
    EXPECT_EQ(parse_url("http://127.0.0.1:80/"), (UrlParts{"http", "127.0.0.1"}));
    EXPECT_EQ(parse_url("http://[::1]:80/"), (UrlParts{"http", "[::1]"}));
    EXPECT_EQ(parse_url("no scheme here"), std::nullopt);
    EXPECT_EQ(parse_url(std::string_view("https://a.example\0.evil", 24)), std::nullopt);
}

} // namespace
} // namespace korvane::http
