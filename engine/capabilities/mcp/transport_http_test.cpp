/*
 * Tests for HttpTransport against a scripted local HTTP server, which answers each request with
 * the next enqueued response and records what it received, and one test against a real reference
 * server. Each fixture test first enqueues the responses in the order the transport will ask for
 * them. It then builds a transport named "docs" aimed at the server's "/mcp" path and drives its
 * coroutines to the end with block_on. Finally it checks the returned values or error texts and
 * the recorded request bodies and headers. find_sse_response is also tested directly, without a
 * transport.
 */
#include "engine/capabilities/mcp/transport_http.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/headers.hpp"
#include "engine/capabilities/mcp/mcp_test_servers.hpp"
#include "testing/http_server.hpp"

namespace nimbrell::mcp {
namespace {

namespace async = korvane::async;
namespace http = korvane::http;
using korvane::json::Value;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using namespace std::chrono_literals;

// An initialize result whose protocolVersion is the value later requests are expected to send back
// in mcp-protocol-version.
constexpr char const* kInitResult =
    R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}})";

// The caller's headers are kept and Content-Type is appended after them, so a test can add a
// session id header to a JSON reply.
ScriptedResponse json_reply(std::string body, http::Headers headers = {}) {
    ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
    response.headers = std::move(headers);
    response.headers.push_back({"Content-Type", "application/json"});
    return response;
}

// Unlike json_reply, this replaces the headers outright, so the only header is the content type;
// tests pass a mixed-case type with a parameter to check how it is matched.
ScriptedResponse sse_reply(std::string body, std::string type = "text/event-stream") {
    ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
    response.headers = {{"Content-Type", std::move(type)}};
    return response;
}

// Builds a success envelope; reply_text(2, "{\"tools\":[]}") gives
// {"jsonrpc":"2.0","id":2,"result":{"tools":[]}}. The id matters only for event-stream replies,
// where the transport looks for the request's own id.
std::string reply_text(std::uint64_t id, std::string_view result) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + std::string(result) + "}";
}

// Yields nullopt for an absent header, so tests can assert that a header was not sent at all.
std::optional<std::string> header(korvane::testing::RecordedRequest const& request, std::string_view name) {
    auto found = http::find_header(request.headers, name);
    if (!found) return std::nullopt;
    return std::string(*found);
}

class HttpTransportTest : public ::testing::Test {
protected:
    // Any url in the options is overwritten, and the default name "docs" is the one that appears
    // in every expected error text.
    std::shared_ptr<HttpTransport> make(HttpTransportOptions options = {}) {
        if (options.name.empty()) options.name = "docs";
        options.url = server.url("/mcp");
        return HttpTransport::create(runtime, std::move(options));
    }

    // Drives the task to completion on the runtime and unwraps block_on's outer result, recording
    // a test failure when that outer result is empty.
    template <class T>
    T run(async::Task<T> task) {
        auto done = runtime.block_on(std::move(task));
        EXPECT_TRUE(done.has_value());
        return std::move(*done);
    }

    async::Runtime runtime;
    HttpServer server;
};

// The transport's request ids start at 1 and the initialized notification takes none, so the two
// tools/list calls go out as ids 2 and 3.
TEST_F(HttpTransportTest, SessionAndVersionGoBackOnEveryLaterRequest) {
    server.enqueue(json_reply(reply_text(1, kInitResult), {{"mcp-session-id", "sess-1"}}));
    server.enqueue(ScriptedResponse::text(202, ""));
    // A later response with a bad session id keeps the earlier one.
    server.enqueue(json_reply(reply_text(2, R"({"tools":[]})"), {{"Mcp-Session-Id", "bad\xc3\xa9"}}));
    // The third response already failed to replace the session (its value is not plain ASCII), and
    // request 3 below still shows sess-1.
    server.enqueue(json_reply(reply_text(3, R"({"tools":[{"name":"t"}]})"), {{"Mcp-Session-Id", ""}}));
    auto transport = make();
    // A new transport reports Disconnected until initialize succeeds.
    EXPECT_EQ(transport->status().kind, McpConnectionStatus::Kind::Disconnected);
    ASSERT_TRUE(run(transport->initialize()).has_value());
    EXPECT_EQ(transport->status().kind, McpConnectionStatus::Kind::Connected);
    ASSERT_TRUE(run(transport->list_tools()).has_value());
    auto tools = run(transport->list_tools());
    ASSERT_TRUE(tools.has_value());
    EXPECT_EQ(tools->at(0).name, "t");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // The expected body has its keys in sorted order, so the serializer's key order is part of
    // what this compares.
    EXPECT_EQ(requests[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"nimbrell","version":"5.2.3"},"protocolVersion":"2025-11-25"}})");
    EXPECT_EQ(header(requests[0], "accept"), "application/json, text/event-stream");
    EXPECT_EQ(header(requests[0], "content-type"), "application/json");
    // The first request has no session id or protocol version yet; both come from the initialize
    // reply.
    EXPECT_EQ(header(requests[0], "mcp-session-id"), std::nullopt);
    EXPECT_EQ(header(requests[0], "mcp-protocol-version"), std::nullopt);
    // The notification carries no id, which is why the later ids skip nothing.
    EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(header(requests[i], "mcp-session-id"), "sess-1") << i;
        EXPECT_EQ(header(requests[i], "mcp-protocol-version"), "2025-11-25") << i;
    }
    EXPECT_EQ(requests[3].body, R"({"id":3,"jsonrpc":"2.0","method":"tools/list"})");
}

// Configured header names match the transport's own regardless of case ("ACCEPT",
// "Mcp-Session-ID"). The configured values are sent in place of the transport's Accept, session id
// and protocol version, and the session id the server hands out is never used.
TEST_F(HttpTransportTest, ConfiguredHeadersReplaceTheTransportsOwn) {
    server.enqueue(json_reply(reply_text(1, kInitResult), {{"mcp-session-id", "from-server"}}));
    // A 500 answer to the initialized notification does not fail initialize, and the status stays
    // Connected.
    server.enqueue(ScriptedResponse::text(500, "no"));
    server.enqueue(json_reply(reply_text(2, R"({"tools":[]})")));
    HttpTransportOptions options;
    options.headers = {{"ACCEPT", "application/json"},
                       {"Authorization", "Bearer static"},
                       {"Mcp-Session-ID", "mine"},
                       {"mcp-protocol-version", "x"}};
    // With a static Authorization configured and oauth left false, the token source is never
    // called.
    bool asked = false;
    options.access_token = [&asked]() -> async::Task<std::expected<std::optional<std::string>, McpError>> {
        asked = true;
        co_return std::optional<std::string>("oauth-token");
    };
    auto transport = make(options);
    ASSERT_TRUE(run(transport->initialize()).has_value());
    // A refused notification still leaves the transport connected.
    EXPECT_EQ(transport->status().kind, McpConnectionStatus::Kind::Connected);
    ASSERT_TRUE(run(transport->list_tools()).has_value());
    EXPECT_FALSE(asked);
    for (auto const& request : server.requests()) {
        EXPECT_EQ(header(request, "accept"), "application/json");
        EXPECT_EQ(header(request, "authorization"), "Bearer static");
        EXPECT_EQ(header(request, "mcp-session-id"), "mine");
        EXPECT_EQ(header(request, "mcp-protocol-version"), "x");
        // Exactly one session header on each request: the configured value replaces the
        // transport's own rather than being added beside it.
        std::size_t sessions = 0;
        for (auto const& h : request.headers) sessions += http::header_name_equals(h.name, "mcp-session-id");
        EXPECT_EQ(sessions, 1u);
    }
}

// Without initialize, a request still goes out. The first call's token is sent as "Bearer tok-1".
// The second call's source failure is returned with its text unchanged, and no request is sent for
// it, so the recorded count stays 1.
TEST_F(HttpTransportTest, BearerTokenFromTheSourceAndItsFailure) {
    server.enqueue(json_reply(reply_text(1, R"({"tools":[]})")));
    HttpTransportOptions options;
    options.oauth = true;
    int calls = 0;
    options.access_token = [&calls]() -> async::Task<std::expected<std::optional<std::string>, McpError>> {
        if (++calls == 1) co_return std::optional<std::string>("tok-1");
        co_return std::unexpected(McpError::plain("token store broken"));
    };
    auto transport = make(options);
    ASSERT_TRUE(run(transport->list_tools()).has_value());
    EXPECT_EQ(header(server.requests().at(0), "authorization"), "Bearer tok-1");
    auto failed = run(transport->list_tools());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "token store broken");
    EXPECT_EQ(server.requests().size(), 1u);
}

// Each case uses a fresh transport whose list_tools is request id 1. Texts are compared by prefix
// because some end with a parser's detail.
TEST_F(HttpTransportTest, ReplyFailuresCarryTheirTexts) {
    struct Case {
        char const* what;
        ScriptedResponse response;
        bool oauth;
        std::string text;
    };
    // Shared by two cases that differ only in oauth: without it the status and body are reported,
    // with it the sign-in hint replaces them.
    ScriptedResponse unauthorized = ScriptedResponse::text(401, "sign in first");
    ScriptedResponse teapot = ScriptedResponse::text(418, "short and stout");
    std::vector<Case> const cases = {
        {"error wins over result",
         json_reply(R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":-32601,"message":"nope"}})"), false,
         "MCP error nope (code -32601): "},
        {"null result", json_reply(R"({"jsonrpc":"2.0","id":1,"result":null})"), false, "MCP response missing result"},
        {"401 without oauth", unauthorized, false, "MCP server docs returned HTTP 401 Unauthorized: sign in first"},
        {"401 with oauth", unauthorized, true,
         "MCP server docs requires OAuth; run `nimbrell mcp login docs` or `/mcp login docs`"},
        {"unknown status", teapot, false, "MCP server docs returned HTTP 418 <unknown status code>: short and stout"},
        {"not json", json_reply("<html>"), false,
         "Failed to parse MCP HTTP response from docs (content-type=application/json, first 200 bytes: <html>): "},
        {"sse without the reply",
         sse_reply(
             "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n"),
         false,
         "Failed to parse MCP SSE response from docs (first 200 bytes: data: "
         "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n): "
         "event-stream contained no JSON-RPC response matching id 1"},
        {"bad tools", json_reply(reply_text(1, R"({"tools":[{}]})")), false, "Failed to parse tools/list result: "},
    };
    // The server replays one enqueued response per case, in table order.
    for (auto const& c : cases) {
        server.enqueue(c.response);
        HttpTransportOptions options;
        options.oauth = c.oauth;
        auto transport = make(options);
        auto listed = run(transport->list_tools());
        ASSERT_FALSE(listed.has_value()) << c.what;
        EXPECT_TRUE(listed.error().text().starts_with(c.text)) << c.what << ": " << listed.error().text();
    }
}

// The body shows the event-stream framing the transport accepts. A first event has event and id
// fields and holds a notification. A comment line follows, then a reply to id 7 ended by CRLF
// CRLF, and only then the reply to id 1.
TEST_F(HttpTransportTest, EventStreamRepliesAreFoundByIdAndPlainRepliesAreNot) {
    // A progress notification and another request's reply come first; the content type is written in
    // mixed case with a parameter.
    std::string const body = "event: message\nid: a\ndata: "
                             R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
                             "\n\n: comment\ndata: " +
                             reply_text(7, R"({"tools":[{"name":"wrong"}]})") +
                             "\r\n\r\ndata: " + reply_text(1, R"({"tools":[{"name":"right"}]})") + "\n\n";
    // The content type is recognised as an event stream despite its case and parameter.
    server.enqueue(sse_reply(body, "Text/Event-Stream; charset=utf-8"));
    // The plain JSON reply's id is not compared with the request's.
    server.enqueue(json_reply(reply_text(99, R"({"tools":[{"name":"plain"}]})")));
    auto transport = make();
    auto first = run(transport->list_tools());
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // "right" proves the notification and the id 7 reply were both skipped.
    EXPECT_EQ(first->at(0).name, "right");
    auto second = run(transport->list_tools());
    ASSERT_TRUE(second.has_value()) << second.error().text();
    // This second request has id 2, yet a plain JSON reply with id 99 is accepted.
    EXPECT_EQ(second->at(0).name, "plain");
}

// Every case searches for id 3. Data lines of one event are joined, and a space after "data:" is
// optional. A final event without its blank line still counts. Only a whole, non-negative number
// id matches, and the field name is case-sensitive. An empty priming event before the reply is
// skipped.
TEST(FindSseResponse, EventFraming) {
    struct Case {
        char const* what;
        std::string body;
        bool found;
    };
    std::vector<Case> const cases = {
        {"split over two data lines",
         "data: {\"jsonrpc\":\"2.0\",\n"
         "data:\"id\":3,\"result\":{}}\n\n",
         true},
        {"no final empty line", "data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}", true},
        {"text id", "data: {\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{}}\n\n", false},
        {"fractional id", "data: {\"jsonrpc\":\"2.0\",\"id\":3.5,\"result\":{}}\n\n", false},
        {"negative id", "data: {\"jsonrpc\":\"2.0\",\"id\":-3,\"result\":{}}\n\n", false},
        {"upper-case field", "DATA: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n", false},
        {"empty priming event first",
         "id: x\ndata: \n\nevent: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":1}\n\n", true},
    };
    for (auto const& c : cases) {
        auto found = transport_http::find_sse_response(c.body, 3);
        EXPECT_EQ(found.has_value(), c.found) << c.what;
    }
}

TEST_F(HttpTransportTest, BodyLimitIsExactAndInvalidUtf8IsReplaced) {
    std::string const prefix = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"t","description":")";
    std::string const suffix = R"("}]}})";
    // Pads the description with 'x' so the whole reply is exactly `total` bytes: the padding is
    // total minus the prefix and suffix sizes.
    auto sized = [&](std::size_t total) {
        return prefix + std::string(total - prefix.size() - suffix.size(), 'x') + suffix;
    };
    // Exactly the limit, streamed without a length.
    ScriptedResponse exact = ScriptedResponse::pieces({sized(kHttpBodyLimit)}, ScriptedResponse::Framing::Chunked);
    exact.headers = {{"Content-Type", "application/json"}};
    server.enqueue(exact);
    // One byte over the limit fails, so the limit is inclusive: 10485760 bytes pass.
    ScriptedResponse over = ScriptedResponse::pieces({sized(kHttpBodyLimit + 1)}, ScriptedResponse::Framing::Chunked);
    over.headers = {{"Content-Type", "application/json"}};
    server.enqueue(over);
    // A declared length over the limit fails before any body byte is sent.
    ScriptedResponse declared = ScriptedResponse::text(200, "");
    declared.content_length = kHttpBodyLimit + 1;
    declared.ending = ScriptedResponse::Ending::Stall;
    server.enqueue(declared);
    // The 0xff byte is not valid UTF-8; it comes back as U+FFFD (EF BF BD) between "a" and "b".
    server.enqueue(json_reply(reply_text(4, "{\"tools\":[{\"name\":\"a\xff"
                                            "b\"}]}")));

    auto transport = make();
    auto fits = run(transport->list_tools());
    ASSERT_TRUE(fits.has_value()) << fits.error().text();
    auto too_big = run(transport->list_tools());
    ASSERT_FALSE(too_big.has_value());
    EXPECT_EQ(too_big.error().text(), "MCP server docs response body exceeds limit: received more than 10485760 bytes");
    auto refused = run(transport->list_tools());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "MCP server docs response body exceeds limit: declared 10485761 bytes (max 10485760 bytes)");
    auto replaced = run(transport->list_tools());
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    EXPECT_EQ(replaced->at(0).name, "a\xef\xbf\xbd"
                                    "b");
}

// Each list_tools gets the 300ms deadline. A server that never sends a head yields the exact
// request_timeout_error text. A chunked body that stops partway fails as a body read error
// instead.
TEST_F(HttpTransportTest, SilentServerAndStalledBodyRunOutTheTimeOut) {
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    ScriptedResponse stalled = ScriptedResponse::pieces({"{\"jsonrpc\""}, ScriptedResponse::Framing::Chunked);
    stalled.ending = ScriptedResponse::Ending::Stall;
    server.enqueue(stalled);
    HttpTransportOptions options;
    options.timeout_ms = 300;
    auto transport = make(options);
    auto head = run(transport->list_tools());
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error().text(), "HTTP request to MCP server docs timed out after 300ms");
    auto body = run(transport->list_tools());
    ASSERT_FALSE(body.has_value());
    EXPECT_TRUE(body.error().text().starts_with("Failed to read MCP HTTP body from docs: ")) << body.error().text();
}

TEST_F(HttpTransportTest, ReleaseClosesTheSessionItHolds) {
    // The closing DELETE runs in this group, so join_all is what lets the test wait for it after
    // release.
    auto background = std::make_shared<async::TaskGroup>(runtime, async::CancellationToken{});
    server.enqueue(json_reply(reply_text(1, kInitResult), {{"mcp-session-id", "sess-9"}}));
    server.enqueue(ScriptedResponse::text(202, ""));
    // Third response answers the DELETE sent on release.
    server.enqueue(ScriptedResponse::text(200, ""));
    HttpTransportOptions options;
    options.background = background;
    options.headers = {{"X-Team", "core"}};
    auto transport = make(options);
    ASSERT_TRUE(run(transport->initialize()).has_value());
    // Releasing the last reference starts the DELETE; join_all then waits until it has been sent.
    transport.reset();
    ASSERT_TRUE(runtime.block_on(background->join_all()).has_value());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The DELETE has an empty body and carries the session id, protocol version and configured
    // headers. It is not sent with the POST requests' Accept value.
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].body, "");
    EXPECT_EQ(header(requests[2], "mcp-session-id"), "sess-9");
    EXPECT_EQ(header(requests[2], "mcp-protocol-version"), "2025-11-25");
    EXPECT_EQ(header(requests[2], "x-team"), "core");
    EXPECT_NE(header(requests[2], "accept"), "application/json, text/event-stream");

    // A transport that never got a session id sends nothing when released.
    server.enqueue(json_reply(reply_text(1, R"({"tools":[]})")));
    auto other = make(options);
    ASSERT_TRUE(run(other->list_tools()).has_value());
    other.reset();
    ASSERT_TRUE(runtime.block_on(background->join_all()).has_value());
    EXPECT_EQ(server.requests().size(), 4u);
}

} // namespace
} // namespace nimbrell::mcp

namespace nimbrell::mcp {
namespace {

// The real reference server in streamable-HTTP mode: a session id handed out by "initialize", replies
// as event streams that open with an empty priming event, and the session closed on release.
TEST(HttpTransportEverything, SessionToolsAndResults) {
    // Runs against the reference server; start returns null when that server cannot be started,
    // and the test then stops.
    async::Runtime runtime;
    auto server = test::EverythingHttp::start(runtime);
    ASSERT_NE(server, nullptr);
    auto background = std::make_shared<async::TaskGroup>(runtime, async::CancellationToken{});
    HttpTransportOptions options;
    options.name = "everything";
    options.url = server->url();
    options.background = background;
    auto transport = HttpTransport::create(runtime, options);
    auto init = runtime.block_on(transport->initialize()).value();
    ASSERT_TRUE(init.has_value()) << init.error().text();
    EXPECT_EQ(init->server_info.name, "mcp-servers/everything");
    ASSERT_TRUE(transport->session_id().has_value());

    auto tools = runtime.block_on(transport->list_tools()).value();
    ASSERT_TRUE(tools.has_value()) << tools.error().text();
    EXPECT_TRUE(std::any_of(tools->begin(), tools->end(), [](auto const& t) { return t.name == "get-tiny-image"; }));

    // The non-ASCII argument must come back unchanged, which checks UTF-8 both ways.
    auto echo = runtime.block_on(transport->call_tool("echo", Value{{"message", "über"}})).value();
    ASSERT_TRUE(echo.has_value()) << echo.error().text();
    ASSERT_EQ(echo->content.size(), 1u);
    EXPECT_EQ(std::get<ContentBlock::Text>(echo->content[0].block).text, "Echo: über");

    auto image = runtime.block_on(transport->call_tool("get-tiny-image", Value::object())).value();
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_TRUE(std::any_of(image->content.begin(), image->content.end(), [](auto const& block) {
        return std::holds_alternative<ContentBlock::Image>(block.block);
    }));
    auto resource = runtime
                        .block_on(transport->call_tool("get-resource-reference",
                                                       Value{{"resourceType", "Blob"}, {"resourceId", 2}}))
                        .value();
    ASSERT_TRUE(resource.has_value()) << resource.error().text();
    EXPECT_TRUE(std::any_of(resource->content.begin(), resource->content.end(), [](auto const& block) {
        auto const* embedded = std::get_if<ContentBlock::Resource>(&block.block);
        return embedded != nullptr && embedded->resource.blob.has_value();
    }));
    // An unknown tool is reported inside a successful result with is_error set, not as a transport
    // error.
    auto unknown = runtime.block_on(transport->call_tool("no-such-tool", Value::object())).value();
    ASSERT_TRUE(unknown.has_value()) << unknown.error().text();
    EXPECT_TRUE(unknown->is_error);

    // Released, the transport ends its session: the server then no longer knows the old id.
    std::string const session = *transport->session_id();
    transport.reset();
    ASSERT_TRUE(runtime.block_on(background->join_all()).has_value());
    // The copy keeps the same background group. A configured session id replaces the transport's
    // own, so this transport sends the released id without initializing. The 400 reply shows the
    // DELETE ended that session.
    HttpTransportOptions stale = options;
    stale.headers = {{"Mcp-Session-Id", session}};
    auto after = HttpTransport::create(runtime, stale);
    auto refused = runtime.block_on(after->list_tools()).value();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("MCP server everything returned HTTP 400 Bad Request: "))
        << refused.error().text();
}

} // namespace
} // namespace nimbrell::mcp
