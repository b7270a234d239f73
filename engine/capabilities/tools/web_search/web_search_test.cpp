/*
 * Runs the web search tool end to end against a local scripted HTTP server: each test enqueues
 * replies, runs a fresh tool to completion, then checks both the answer text and what the server
 * received. The tests cover the hosted JSON-RPC backend, its failure texts, and the HTML results
 * page backend, so any change to the request shape or to the wording of results and failures shows
 * up here.
 */
#include "engine/capabilities/tools/web_search/web_search.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "testing/http_server.hpp"

namespace nimbrell::web_search {
namespace {

using korvane::json::Value;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;

// Appended to each backend failure asserted below; the argument error at the end of the failures
// test carries none.
std::string const hint =
    "\n\nIf web search keeps failing here (blocked / unreachable network) and a `web-access` skill is listed under "
    "Available Skills, call it to perform this via a real browser instead of retrying web_search.";

class WebSearchTest : public ::testing::Test {
protected:
    // A new tool per call keeps calls independent; a task that does not end normally fails the
    // expectation and yields an empty result, so later checks fail rather than read nothing.
    ToolResult search(WebSearchTool config, std::string const& arguments) {
        WebSearch tool(runtime, std::move(config));
        auto result = runtime.block_on(tool.execute(arguments, ToolContext{}));
        EXPECT_TRUE(result);
        return result ? *result : ToolResult{};
    }
    WebSearchTool hosted(std::optional<std::string> key = std::nullopt) {
        WebSearchTool config;
        config.endpoint = server.url("/mcp");
        config.api_key = std::move(key);
        return config;
    }
    static ScriptedResponse sse(std::string body) {
        ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
        response.headers = {{"Content-Type", "text/event-stream"}};
        return response;
    }

    korvane::async::Runtime runtime;
    HttpServer server;
};

TEST_F(WebSearchTest, HostedServiceCallAndReply) {
    // The first data line has empty content and is skipped; of the second line's items only the
    // two texts are kept, joined by a blank line. Lines end in CRLF here and in LF below, and both
    // must parse.
    server.enqueue(sse("event: message\r\ndata: {\"result\":{\"content\":[]}}\r\n"
                       "data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"one\"},{\"type\":\"image\"},"
                       "{\"type\":\"text\",\"text\":\"two\"}]}}\r\n\r\n"));
    // The key's '+', '/' and '=' reach the query unescaped, as the path assertion shows, and
    // max_results 50 is sent as 20.
    ToolResult const found = search(hosted("sk-secret+/="), R"({"query":"asio strand","max_results":50})");
    EXPECT_FALSE(found.is_error);
    EXPECT_EQ(found.output, "Search results for \"asio strand\":\n\none\n\ntwo");
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/mcp?exaApiKey=sk-secret+/=");
    EXPECT_EQ(korvane::http::find_header(requests[0].headers, "accept"), "application/json, text/event-stream");
    EXPECT_EQ(Value::parse(requests[0].body),
              Value::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa",)"
                           R"("arguments":{"query":"asio strand","numResults":20}}})"));

    // max_results 0 becomes 1 and an absent value becomes 8, so the count stays within 1 to 20;
    // with no key the path carries no query at all.
    server.enqueue(sse("data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}\n"));
    (void)search(hosted(), R"({"query":"q","max_results":0})");
    EXPECT_EQ(server.requests().at(1).path, "/mcp");
    EXPECT_EQ(Value::parse(server.requests().at(1).body)["params"]["arguments"]["numResults"], 1);
    server.enqueue(sse("data: {\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"x\"}]}}\n"));
    (void)search(hosted(), R"({"query":"q"})");
    EXPECT_EQ(Value::parse(server.requests().at(2).body)["params"]["arguments"]["numResults"], 8);
}

TEST_F(WebSearchTest, FailuresCarryTheHintAndNeverTheKey) {
    std::string const plain(120, 'x');
    server.enqueue(ScriptedResponse::text(200, plain));
    EXPECT_EQ(search(hosted(), R"({"query":"q"})").output,
              "Exa web search returned no usable results for 'q' (120 bytes received)." + hint);

    // Only 500 of the 800 body characters are kept; a body of spaces trims to nothing, leaving the
    // status message alone.
    server.enqueue(ScriptedResponse::text(429, std::string(800, 'r')));
    EXPECT_EQ(search(hosted(), R"({"query":"q"})").output,
              "Exa web search: HTTP 429 for 'q': " + std::string(500, 'r') + hint);
    server.enqueue(ScriptedResponse::text(500, "   "));
    EXPECT_EQ(search(hosted(), R"({"query":"q"})").output, "Exa web search: HTTP 500 for 'q'" + hint);

    // Nothing listens there: the transport's error names the endpoint without the key.
    WebSearchTool unreachable;
    // Port 1 on loopback has no listener; the message may name the host but neither the key nor
    // its parameter name.
    unreachable.endpoint = "http://127.0.0.1:1/mcp";
    unreachable.api_key = "sk-do-not-show";
    ToolResult const failed = search(unreachable, R"({"query":"q"})");
    EXPECT_TRUE(failed.is_error);
    EXPECT_TRUE(failed.output.starts_with("Exa web search could not reach 127.0.0.1 for 'q': ")) << failed.output;
    EXPECT_EQ(failed.output.find("sk-do-not-show"), std::string::npos) << failed.output;
    EXPECT_EQ(failed.output.find("exaApiKey"), std::string::npos) << failed.output;

    ToolResult const bad = search(hosted(), R"({"max_results":3})");
    EXPECT_EQ(bad.output, "web_search: invalid arguments: missing field `query` at line 1 column 17. Expected "
                          "{\"query\":\"...\"}.");
}

// The first link's target sits percent-encoded in a redirect link's uddg parameter and must come
// out decoded, raw bytes included, without rut. Markup is stripped and entities decoded; the
// scheme-relative second link gains https, and its missing snippet leaves an indented empty line.
// The empty-title link is dropped, so three results parse and max_results 2 keeps the first two.
TEST_F(WebSearchTest, HtmlResultsPage) {
    std::string const page =
        R"(<div><a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.org%2F%E4%B8%AD%3Fa%3D1&amp;rut=x">Example <b>Title</b></a>)"
        R"(<a class="result__snippet" href="x">A <b>snippet</b> &amp; more</a></div>)"
        R"(<a class="result__a" href="//plain.example/p">Plain</a>)"
        R"(<a class="result__a" href="https://no-title.example/"></a>)"
        R"(<a class="result__a" href="https://third.example/">Third</a>)";
    WebSearchTool config;
    config.html_only = true;
    config.results_page = server.url("/html/");
    server.enqueue(ScriptedResponse::text(200, page));
    ToolResult const found = search(config, R"({"query":"a b&c","max_results":2})");
    EXPECT_FALSE(found.is_error);
    EXPECT_EQ(found.output, "Search results for \"a b&c\":\n\n"
                            "1. Example Title\n   https://example.org/\xE4\xB8\xAD?a=1\n   A snippet & more\n\n"
                            "2. Plain\n   https://plain.example/p\n   \n\n");
    // The query is sent form-encoded: the space becomes '+' and '&' becomes %26.
    EXPECT_EQ(server.requests().at(0).body, "q=a+b%26c");
    EXPECT_EQ(parse_results_page(page, 20).size(), 3u);

    // A page with no result links is a failure with the hint; the 20 bytes are the body's length.
    server.enqueue(ScriptedResponse::text(200, "<html>nothing</html>"));
    EXPECT_EQ(search(config, R"({"query":"q"})").output, "web_search: no results for 'q' (20 bytes received)" + hint);
}

} // namespace
} // namespace nimbrell::web_search
