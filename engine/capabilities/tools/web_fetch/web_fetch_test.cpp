/*
 * Tests the web_fetch address policy, the parser for the fallback program's output, and `run` end
 * to end against a local scripted HTTP server. Each fixture test owns a runtime and a server whose
 * queued responses are served in order, one per request. Settings are built per call, and most
 * tests allow loopback so the local server can be reached. Error cases also check that refused
 * fetches never reach the server.
 */
#include "engine/capabilities/tools/web_fetch/web_fetch.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace nimbrell::web_fetch {
namespace {

using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;

// Each case parses an address and expects `check_address` under the default policy to return
// either nothing or the exact reason text. IPv4-mapped (`::ffff:`) and IPv4-compatible
// (`::a.b.c.d`) forms are judged and named by their embedded IPv4 address.
TEST(WebFetchAddress, RefusedRangesAndTheirLabels) {
    struct {
        char const* address;
        std::optional<std::string> label; // none: allowed
        char const* shown = nullptr;      // the address the reason names, when not the address itself
    } const cases[] = {
        {"127.0.0.1", "loopback 127.0.0.0/8"},
        {"10.1.2.3", "private network"},
        {"172.31.0.1", "private network"},
        {"192.168.1.1", "private network"},
        {"169.254.169.254", "link-local / cloud metadata"},
        {"0.0.0.0", "unspecified 0.0.0.0"},
        {"0.1.2.3", "reserved 0.0.0.0/8"},
        {"100.64.0.1", "CGNAT 100.64/10"},
        {"224.0.0.1", "multicast"},
        {"240.0.0.1", "reserved 240.0.0.0/4"},
        {"255.255.255.255", "broadcast"},
        {"::", "unspecified ::"},
        {"::1", "loopback ::1"},
        {"ff02::1", "multicast"},
        {"fd00::1", "unique-local fc00::/7"},
        {"fe80::1", "link-local fe80::/10"},
        {"::ffff:127.0.0.1", "loopback 127.0.0.0/8", "127.0.0.1"},
        {"::ffff:10.0.0.1", "private network", "10.0.0.1"},
        {"::169.254.169.254", "link-local / cloud metadata", "169.254.169.254"},
        {"172.32.0.1", std::nullopt},
        {"100.128.0.1", std::nullopt},
        {"100.63.255.255", std::nullopt},
        {"192.0.2.1", std::nullopt},
        {"fec0::1", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"::ffff:8.8.8.8", std::nullopt},
    };
    for (auto const& c : cases) {
        std::optional<IpAddress> const address = parse_ip(c.address);
        ASSERT_TRUE(address) << c.address;
        std::optional<std::string> const expected =
            c.label
                ? std::optional<std::string>("refusing to connect to " + std::string(c.shown ? c.shown : c.address) +
                                             " (" + *c.label + ") \u2014 SSRF protection")
                : std::nullopt;
        EXPECT_EQ(check_address(*address), expected) << c.address;
    }
    EXPECT_EQ(check_address(*parse_ip("127.0.0.2"), AddressPolicy{.allow_loopback = true}), std::nullopt);
    EXPECT_TRUE(check_address(*parse_ip("10.0.0.1"), AddressPolicy{.allow_loopback = true}));
    EXPECT_EQ(parse_ip("0177.0.0.1"), std::nullopt);
    EXPECT_EQ(parse_ip("2130706433"), std::nullopt);
    // The resolve value is `host:port:address`, with IPv6 addresses in brackets.
    EXPECT_EQ(curl_resolve_value("h", 443, *parse_ip("::1")), "h:443:[::1]");
    EXPECT_EQ(curl_resolve_value("h", 80, *parse_ip("1.2.3.4")), "h:80:1.2.3.4");
}

// The split is at the last marker, so an earlier marker stays in the body. A leading `+` on the
// status is accepted, and `(nil)` means no content type. No marker, or a status too large for 16
// bits (99999), gives nothing.
TEST(WebFetchAddress, CurlFallbackOutput) {
    EXPECT_EQ(parse_curl_output("body\n__NIMBRELL_FETCH_META__200\ttext/html; charset=utf-8\n"),
              (CurlOutput{"body", 200, "text/html; charset=utf-8"}));
    EXPECT_EQ(parse_curl_output("a\n__NIMBRELL_FETCH_META__x\n__NIMBRELL_FETCH_META__+204\t(nil)"),
              (CurlOutput{"a\n__NIMBRELL_FETCH_META__x", 204, std::nullopt}));
    EXPECT_EQ(parse_curl_output("no marker at all here, long enough"), std::nullopt);
    EXPECT_EQ(parse_curl_output("b\n__NIMBRELL_FETCH_META__99999\t"), std::nullopt);
}

// `fetch` blocks on `run` with a default cancellation token. If the task yields no outcome, the
// helper fails the test and returns "did not finish" as the error.
class WebFetchTest : public ::testing::Test {
protected:
    std::expected<std::string, std::string> fetch(std::string arguments, WebFetchSettings settings) {
        auto outcome = runtime.block_on(run(runtime, settings, std::move(arguments), {}));
        EXPECT_TRUE(outcome);
        return outcome ? std::move(*outcome) : std::unexpected(std::string("did not finish"));
    }
    std::expected<std::string, std::string> fetch_url(std::string const& url, bool loopback = true) {
        WebFetchSettings settings;
        settings.policy.allow_loopback = loopback;
        return fetch(R"({"url":")" + url + R"("})", settings);
    }
    // A 302 with an empty body whose only header is `Location`.
    static ScriptedResponse redirect(std::string location) {
        ScriptedResponse response = ScriptedResponse::text(302, "");
        response.headers = {{"Location", std::move(location)}};
        return response;
    }

    korvane::async::Runtime runtime;
    HttpServer server;
};

// Every case must fail before any connection is made. Errors are compared by prefix because the
// invalid-URL and `localhost` messages end in text from the URL parser or the resolver.
TEST_F(WebFetchTest, ArgumentsSchemesAndHostsRefusedBeforeAnyRequest) {
    struct {
        std::string arguments;
        std::string error;
    } const cases[] = {
        {R"({})", "web_fetch: invalid arguments: missing field `url` at line 1 column 2. Expected "
                  "{\"url\":\"https://...\"}."},
        {R"({"url":"not a url"})", "web_fetch: invalid URL: "},
        {R"({"url":"ftp://example.com/x"})",
         "web_fetch blocked: scheme `ftp` not allowed \u2014 only http(s) URLs can be fetched"},
        {R"({"url":"http://169.254.169.254/latest/meta-data"})",
         "web_fetch blocked: refusing to connect to 169.254.169.254 (link-local / cloud metadata) \u2014 SSRF "
         "protection"},
        {R"({"url":"http://[::ffff:127.0.0.1]:1/"})",
         "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) \u2014 SSRF protection"},
        {R"({"url":"http://[fe80::1]/"})",
         "web_fetch blocked: refusing to connect to fe80::1 (link-local fe80::/10) \u2014 SSRF protection"},
        // Decimal, octal and hexadecimal host forms reach the same address as the dotted quad.
        {R"({"url":"http://2130706433/"})",
         "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) \u2014 SSRF protection"},
        {R"({"url":"http://0177.0.0.1/"})",
         "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) \u2014 SSRF protection"},
        {R"({"url":"http://0x7f.1/"})",
         "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) \u2014 SSRF protection"},
        {R"({"url":"http://localhost/"})", "web_fetch blocked: refusing to connect to "},
    };
    for (auto const& c : cases) {
        // Default settings, so loopback is refused here.
        auto const outcome = fetch(c.arguments, {});
        ASSERT_FALSE(outcome) << c.arguments << " gave " << *outcome;
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.arguments << ": " << outcome.error();
    }
    // No case may have reached the server.
    EXPECT_TRUE(server.requests().empty());
}

// The stub resolver records each lookup as `host:port`. The last line checks that the default port
// is 443 for https and 80 for http, and that each fetch resolves its host exactly once.
TEST_F(WebFetchTest, ResolvedAddressesAreCheckedAndTheConnectionPinnedToThem) {
    std::uint16_t const port = server.port();
    WebFetchSettings settings;
    settings.policy.allow_loopback = true;
    std::vector<std::string> lookups;
    settings.resolver = [&](std::string const& host,
                            std::uint16_t asked) -> std::expected<std::vector<IpAddress>, std::string> {
        lookups.push_back(host + ":" + std::to_string(asked));
        if (host == "mixed.test") return std::vector<IpAddress>{*parse_ip("93.184.216.34"), *parse_ip("10.0.0.5")};
        if (host == "empty.test") return std::vector<IpAddress>{};
        if (host == "site.test") return std::vector<IpAddress>{*parse_ip("127.0.0.1")};
        return std::unexpected(std::string("no such host"));
    };
    // One public and one private answer: the whole fetch is refused, naming the private address.
    auto const mixed = fetch(R"({"url":"https://mixed.test/"})", settings);
    EXPECT_EQ(mixed.error(),
              "web_fetch blocked: refusing to connect to 10.0.0.5 (private network) \u2014 SSRF protection");
    EXPECT_EQ(fetch(R"({"url":"http://empty.test/"})", settings).error(),
              "web_fetch blocked: DNS returned no addresses for `empty.test`");
    EXPECT_EQ(fetch(R"({"url":"http://gone.test/"})", settings).error(),
              "web_fetch blocked: DNS resolution failed for `gone.test`: no such host");
    // "site.test" resolves nowhere else: only the pin to the checked address reaches the server.
    server.enqueue(ScriptedResponse::text(200, "pinned page"));
    auto const pinned = fetch(R"({"url":"http://site.test:)" + std::to_string(port) + R"(/p"})", settings);
    ASSERT_TRUE(pinned) << pinned.error();
    // A successful result reads "Content from <url>:\n\n<text>".
    EXPECT_EQ(*pinned, "Content from http://site.test:" + std::to_string(port) + "/p:\n\npinned page");
    EXPECT_EQ(lookups, (std::vector<std::string>{"mixed.test:443", "empty.test:80", "gone.test:80",
                                                 "site.test:" + std::to_string(port)}));
}

// The relative `/next` is resolved against the current URL. The result names the final URL, and
// the HTML body renders as one line per paragraph.
TEST_F(WebFetchTest, RedirectsAreFollowedAndCheckedHopByHop) {
    // A relative target, then an absolute one, then the page.
    server.enqueue(redirect("/next"));
    server.enqueue(redirect(server.url("/final")));
    ScriptedResponse page = ScriptedResponse::text(200, "<html><body><p>Hello</p><p>World</p></body></html>");
    page.headers = {{"Content-Type", "text/html"}};
    server.enqueue(page);
    auto const followed = fetch_url(server.url("/start"));
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(*followed, "Content from " + server.url("/final") + ":\n\nHello\nWorld");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].path, "/next");
    // The first request carries a browser-like user agent.
    EXPECT_NE(korvane::http::find_header(requests[0].headers, "User-Agent")->find("Chrome/143"), std::string::npos);

    // A hop to a private address is refused where it is reached.
    server.enqueue(redirect("http://10.0.0.1/admin"));
    EXPECT_EQ(fetch_url(server.url("/a")).error(),
              "web_fetch blocked: refusing to connect to 10.0.0.1 (private network) \u2014 SSRF protection");

    // Five redirects are followed, a sixth is too many; the URL named is the one given.
    for (int i = 0; i < 6; ++i) server.enqueue(redirect("/r" + std::to_string(i)));
    // The six queued redirects are used up exactly: `/loop` and `/r0` to `/r4` take six responses,
    // and the sixth redirect exceeds the limit. Nothing is left queued for the next case.
    EXPECT_EQ(fetch_url(server.url("/loop?x=1")).error(),
              "web_fetch: too many redirects (>5) from " + server.url("/loop?x=1"));

    // A 3xx without `Location` is reported as a plain HTTP status error.
    ScriptedResponse no_location = ScriptedResponse::text(301, "");
    server.enqueue(no_location);
    EXPECT_EQ(fetch_url(server.url("/moved")).error(), "web_fetch: HTTP 301 from " + server.url("/moved"));

    // A redirect target gets the same scheme check as the first URL.
    server.enqueue(redirect("ftp://example.com/"));
    EXPECT_EQ(fetch_url(server.url("/ftp")).error(),
              "web_fetch blocked: scheme `ftp` not allowed \u2014 only http(s) URLs can be fetched");
}

TEST_F(WebFetchTest, BodiesStatusesAndLimits) {
    // Any non-2xx status is an error, whatever the body.
    server.enqueue(ScriptedResponse::text(404, "missing"));
    EXPECT_EQ(fetch_url(server.url("/404")).error(), "web_fetch: HTTP 404 from " + server.url("/404"));

    // A 2xx with an empty body is also an error.
    server.enqueue(ScriptedResponse::text(200, ""));
    EXPECT_EQ(fetch_url(server.url("/empty")).error(), "web_fetch: empty response from " + server.url("/empty"));

    // A body beyond 2 MiB is cut there; the character limit applies after rendering.
    ScriptedResponse big = ScriptedResponse::text(200, std::string(3'000'000, 'x'));
    big.headers = {{"Content-Type", "text/plain"}};
    server.enqueue(big);
    auto const cut = fetch_url(server.url("/big"));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->ends_with(std::string(100, 'x') +
                               "\n\n[Response exceeded 2097152 bytes \u2014 truncated before text extraction]"));
    // The 3,000,000-byte body is cut to exactly 2,097,152 bytes (2 MiB) before rendering. Plain
    // text renders unchanged, so the result is the header, those bytes, and the notice.
    EXPECT_EQ(cut->size(), std::string("Content from " + server.url("/big") + ":\n\n").size() + 2'097'152 +
                               std::string("\n\n[Response exceeded 2097152 bytes \u2014 truncated before text "
                                           "extraction]")
                                   .size());

    ScriptedResponse text = ScriptedResponse::text(200, "0123456789abcdefghijklmno");
    text.headers = {{"Content-Type", "text/plain"}};
    server.enqueue(text);
    WebFetchSettings settings;
    settings.policy.allow_loopback = true;
    // `max_chars` 10 on a 25-character body keeps the first 10 and reports the total.
    EXPECT_EQ(*fetch(R"({"url":")" + server.url("/t") + R"(","max_chars":10})", settings),
              "Content from " + server.url("/t") + ":\n\n0123456789\n\n[Truncated at 10 chars, 25 total]");

    // Without the loopback allowance the test server itself is out of reach.
    EXPECT_EQ(fetch_url(server.url("/"), false).error(),
              "web_fetch blocked: refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) \u2014 SSRF protection");
}

TEST_F(WebFetchTest, TheCurlFallbackRunsOnceWhenTheRequestCannotBeSent) {
    // Nothing listens on port 1: the built-in client fails to connect, and the fallback program
    // (a script that records its arguments) answers instead.
    korvane::testing::TempDir dir;
    std::string const script = (dir / "curl").string();
    // The script writes each argument on its own line to `args`, then prints a page, the marker,
    // status 200 and `text/plain`.
    std::ofstream(script) << "#!/bin/bash\nprintf '%s\\n' \"$@\" > " << (dir / "args").string()
                          << "\nprintf 'fallback page\\n__NIMBRELL_FETCH_META__200\\ttext/plain'\n";
    ::chmod(script.c_str(), 0755);
    WebFetchSettings settings;
    settings.policy.allow_loopback = true;
    settings.curl_program = script;
    settings.resolver = [](std::string const&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
        return std::vector<IpAddress>{*parse_ip("127.0.0.1")};
    };
    // Port 1 refuses the built-in client, so the only answer comes from the script.
    auto const fetched = fetch(R"({"url":"http://site.test:1/x"})", settings);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, "Content from http://site.test:1/x:\n\nfallback page");
    std::stringstream args;
    args << std::ifstream(dir / "args").rdbuf();
    // The script must be told to use no proxy for any host and to follow no redirects itself,
    // since the tool follows them. It must also get a `--resolve` pin to the checked address and a
    // `--` before the URL, so the URL cannot be read as an option.
    EXPECT_NE(args.str().find("--noproxy\n*\n"), std::string::npos) << args.str();
    EXPECT_NE(args.str().find("--max-redirs\n0\n"), std::string::npos);
    EXPECT_TRUE(args.str().ends_with("--resolve\nsite.test:1:127.0.0.1\n--\nhttp://site.test:1/x\n")) << args.str();

    // With no program at that path, the error joins the built-in client's failure with a note that
    // the fallback failed too.
    settings.curl_program = (dir / "missing").string();
    auto const failed = fetch(R"({"url":"http://site.test:1/x"})", settings);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("web_fetch: failed to fetch http://site.test:1/x: ")) << failed.error();
    EXPECT_TRUE(failed.error().ends_with(" (curl fallback also failed or curl is unavailable)"));
}

// Through the tool wrapper, no approval is asked, and a refused fetch comes back as a result
// record with `is_error` set, not as a failed task.
TEST_F(WebFetchTest, TheToolAnswersWithAResultRecord) {
    WebFetchTool tool(runtime, WebFetchSettings{});
    EXPECT_EQ(tool.name(), "web_fetch");
    EXPECT_FALSE(tool.requires_approval(R"({"url":"http://x"})"));
    auto result = runtime.block_on(tool.execute(R"({"url":"http://127.0.0.1/"})", ToolContext{}));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_TRUE(result->output.starts_with("web_fetch blocked: refusing to connect to 127.0.0.1"));
}

} // namespace
} // namespace nimbrell::web_fetch
