/*
 * Tests the token store and refresher against a local scripted HTTP server in a temporary folder.
 * They cover the 60-second expiry boundary, and the fresh and expired paths with the exact form
 * body and the stored file's contents and mode. They check that concurrent callers cause a single
 * refresh, that each kind of refresh failure keeps the stored token, and that an invalid file is
 * reported and left untouched. The environment is a plain map the fixture hands to the refresher.
 */
#include "engine/capabilities/mcp/oauth.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/async/runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::mcp {
namespace {

namespace async = korvane::async;
namespace http = korvane::http;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;

std::string read_text(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class OAuthTest : public ::testing::Test {
protected:
    // The lookup reads the `env` member. The refresher is declared last, so `env`, `endpoint` and
    // `runtime` exist before it is built.
    OAuthTest()
        : refresher(runtime, [this](std::string_view name) -> std::optional<std::string> {
              auto found = env.find(std::string(name));
              if (found == env.end()) return std::nullopt;
              return found->second;
          }) {}

    // Gives a token expiring `in_seconds` from now that carries everything a refresh needs, with
    // its endpoint on the local server. Any value of 60 or below yields a token already counted as
    // expired.
    McpOAuthToken expiring_token(std::int64_t in_seconds) {
        McpOAuthToken token;
        token.provider = "docs";
        token.access_token = "old-access";
        token.refresh_token = "old-refresh";
        token.expires_at = static_cast<std::uint64_t>(mcp_auth::unix_now() + in_seconds);
        token.scopes = {"read"};
        token.client_id = "client-1";
        token.token_endpoint = endpoint.url("/token");
        return token;
    }

    // ASSERT inside this helper returns only from the helper, but it still fails the test.
    void store(McpOAuthToken const& token, std::string const& server = "docs") {
        ASSERT_TRUE(mcp_auth::save_token(path, server, token).has_value());
    }

    std::expected<std::optional<std::string>, McpError> access() {
        // block_on runs the task to completion; `.value()` unwraps its outer result, leaving the
        // refresher's own expected.
        return runtime.block_on(refresher.access_token(path, "docs")).value();
    }

    std::map<std::string, std::string> env;
    TempDir home;
    // The "engine" subfolder does not exist at first, so the first save must create it.
    std::filesystem::path path = home / "engine" / "mcp_auth.toml";
    HttpServer endpoint;
    async::Runtime runtime;
    TokenRefresher refresher;
};

TEST_F(OAuthTest, ExpiryRule) {
    // Only the gap to now matters; the fixed value keeps the boundaries exact.
    std::int64_t const now = 1'700'000'000;
    McpOAuthToken token;
    EXPECT_FALSE(mcp_auth::token_is_expired(token, now));
    // 59 and 60 seconds ahead fall inside the margin; 61 is the first fresh value.
    token.expires_at = now + 59;
    EXPECT_TRUE(mcp_auth::token_is_expired(token, now));
    token.expires_at = now + 60;
    EXPECT_TRUE(mcp_auth::token_is_expired(token, now));
    token.expires_at = now + 61;
    EXPECT_FALSE(mcp_auth::token_is_expired(token, now));
}

TEST_F(OAuthTest, FreshTokensAreSentAndExpiredOnesRefreshedAndStored) {
    // No file, then no entry for the server: no token, and nothing is written.
    EXPECT_EQ(access().value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(path));
    store(expiring_token(3600), "other");
    EXPECT_EQ(access().value(), std::nullopt);

    // 120 seconds is past the margin, so the stored token is sent and the endpoint sees no
    // request.
    store(expiring_token(120));
    EXPECT_EQ(access().value(), "old-access");
    EXPECT_TRUE(endpoint.requests().empty());

    // The '&' in the secret and the ':' and '/' in the resource check that each form value is
    // escaped.
    env["DOCS_SECRET"] = "s&cret";
    auto token = expiring_token(30);
    token.client_secret_env = "DOCS_SECRET";
    token.resource = "https://api.test/";
    store(token);
    endpoint.enqueue(ScriptedResponse::text(
        200, R"({"access_token":"new-access","expires_in":3600,"scope":"read   write","token_type":"bearer"})"));
    // Taken before the refresh so the stored expiry can be bounded from both sides.
    std::int64_t const before = mcp_auth::unix_now();
    EXPECT_EQ(access().value(), "new-access");
    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(http::find_header(requests[0].headers, "accept"), "application/json");
    EXPECT_EQ(http::find_header(requests[0].headers, "content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&refresh_token=old-refresh&client_id=client-1"
                                "&client_secret=s%26cret&resource=https%3A%2F%2Fapi.test%2F");

    auto stored = mcp_auth::load_token(path, "docs").value().value();
    EXPECT_EQ(stored.access_token, "new-access");
    // The response had no refresh_token, so the old one is kept.
    EXPECT_EQ(stored.refresh_token, "old-refresh");
    EXPECT_EQ(stored.token_type, "bearer");
    EXPECT_EQ(stored.scopes, (std::vector<std::string>{"read", "write"}));
    EXPECT_GE(*stored.expires_at, static_cast<std::uint64_t>(before + 3600));
    EXPECT_LE(*stored.expires_at, static_cast<std::uint64_t>(mcp_auth::unix_now() + 3600));
    EXPECT_EQ(stored.client_secret_env, "DOCS_SECRET");
    // Only the variable name is stored, never the secret's value.
    EXPECT_EQ(read_text(path).find("s&cret"), std::string::npos);
    // The other server's entry is kept; the file stays the owner's alone.
    EXPECT_TRUE(mcp_auth::load_token(path, "other").value().has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A new refresh token replaces the old one.
    store(expiring_token(0));
    endpoint.enqueue(ScriptedResponse::text(200, R"({"access_token":"a2","refresh_token":"r2"})"));
    EXPECT_EQ(access().value(), "a2");
    auto rotated = mcp_auth::load_token(path, "docs").value().value();
    EXPECT_EQ(rotated.refresh_token, "r2");
    EXPECT_EQ(rotated.token_type, "Bearer");
    EXPECT_FALSE(rotated.expires_at.has_value());
    EXPECT_TRUE(rotated.scopes.empty());
}

TEST_F(OAuthTest, ConcurrentRefreshesSendOneRequest) {
    store(expiring_token(10));
    // A chunked body delivered slowly keeps the first refresh running while the second caller
    // waits on the lock. Only one response is queued, and the second caller must take the token
    // the first one stored.
    ScriptedResponse slow =
        ScriptedResponse::pieces({R"({"access_token":"shared",)", R"("expires_in":3600})"},
                                 ScriptedResponse::Framing::Chunked, std::chrono::milliseconds(200));
    endpoint.enqueue(slow);
    auto first = runtime.spawn(refresher.access_token(path, "docs"));
    auto second = runtime.spawn(refresher.access_token(path, "docs"));
    auto a = first.wait().value();
    auto b = second.wait().value();
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(*a, "shared");
    EXPECT_EQ(*b, "shared");
    EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(OAuthTest, RefreshFailuresLeaveTheStoredToken) {
    std::string const expired = "MCP server docs OAuth token is expired; run `nimbrell mcp login docs`: ";
    struct Case {
        char const* what;
        std::function<void(McpOAuthToken&)> change;
        std::optional<ScriptedResponse> reply;
        std::string text;
    };
    std::vector<Case> const cases = {
        {"revoked",
         {},
         ScriptedResponse::text(400, R"({"error":"invalid_grant"})"),
         expired + "MCP OAuth refresh failed: HTTP 400 Bad Request"},
        {"odd status", {}, ScriptedResponse::text(299, "{}"), expired + "Failed to parse MCP OAuth refresh response: "},
        {"not json",
         {},
         ScriptedResponse::text(200, "<html>"),
         expired + "Failed to parse MCP OAuth refresh response: "},
        {"network error", [](McpOAuthToken& t) { t.token_endpoint = "http://127.0.0.1:1/token"; }, std::nullopt,
         expired + "Failed to refresh MCP OAuth token: "},
        {"no refresh token",
         [](McpOAuthToken& t) {
             // All three are cleared to show the refresh token is checked first.
             t.refresh_token.reset();
             t.token_endpoint.reset();
             t.client_id.reset();
         },
         std::nullopt, expired + "MCP server docs OAuth token is expired and has no refresh token"},
        {"no endpoint", [](McpOAuthToken& t) { t.token_endpoint.reset(); }, std::nullopt,
         expired + "MCP server docs OAuth token is expired and has no saved token endpoint"},
        {"no client id", [](McpOAuthToken& t) { t.client_id.reset(); }, std::nullopt,
         expired + "MCP server docs OAuth token is expired and has no saved client id"},
    };
    for (auto const& c : cases) {
        auto token = expiring_token(5);
        if (c.change) c.change(token);
        store(token);
        if (c.reply) endpoint.enqueue(*c.reply);
        auto result = access();
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_TRUE(result.error().text().starts_with(c.text)) << c.what << ": " << result.error().text();
        // The token on file must equal the one stored before the failed refresh.
        EXPECT_EQ(mcp_auth::load_token(path, "docs").value(), token) << c.what;
    }
}

TEST_F(OAuthTest, BrokenTokenFileIsReportedAndNeverOverwritten) {
    std::filesystem::create_directories(path.parent_path());
    // This entry lacks an access token, so the file reads as invalid.
    std::ofstream(path) << "[servers.docs]\ntoken_type = \"Bearer\"\n";
    auto loaded = access();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().text().starts_with("Invalid " + path.string())) << loaded.error().text();
    auto saved = mcp_auth::save_token(path, "docs", expiring_token(10));
    ASSERT_FALSE(saved.has_value());
    // The failed save left the file byte-for-byte as written.
    EXPECT_EQ(read_text(path), "[servers.docs]\ntoken_type = \"Bearer\"\n");
}

} // namespace
} // namespace nimbrell::mcp
