#include "base/http/client_handle.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;

constexpr auto kLimit = 20s; // only turns a hang into a failure

EnvLookup handle_env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(name);
        return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

async::Task<std::expected<Response, HttpError>> get(Client client, std::string url,
                                                    std::optional<std::chrono::milliseconds> header_timeout = {}) {
    Request request;
    request.url = std::move(url);
    request.header_timeout = header_timeout;
    co_return co_await client.send(std::move(request), {});
}

class ClientHandleTest : public ::testing::Test {
protected:
    std::expected<Response, HttpError> send(Client const& client, std::string const& path,
                                            std::optional<std::chrono::milliseconds> header_timeout = {}) {
        auto outcome = runtime.block_on(
            async::with_timeout(runtime.clock(), kLimit, get(client, server.url(path), header_timeout)));
        if (!outcome || !*outcome)
            return std::unexpected(HttpError{HttpErrorKind::Other, "the request did not finish"});
        return std::move(**outcome);
    }

    async::Runtime runtime;
    HttpServer server;
};

TEST_F(ClientHandleTest, BuildsFromTheEnvironmentAndTheSavedOptions) {
    ClientOptions options;
    options.user_agent = "agent/1";
    options.connect_timeout = 5s;
    options.header_timeout = 7s;
    options.insecure = true;
    auto handle = ClientHandle::create(
        runtime, options, false,
        handle_env_of(
            {{"HTTPS_PROXY", "http://proxy.internal:3128"}, {"NO_PROXY", ".corp"}, {"NIMBRELL_TLS_MAX", "1.2"}}));
    ASSERT_TRUE(handle) << handle.error().message;
    ClientSettings const& settings = (*handle)->current().settings();
    EXPECT_EQ(settings.https_proxy, "http://proxy.internal:3128");
    EXPECT_EQ(settings.no_proxy, ".corp");
    EXPECT_TRUE(settings.tls_max_1_2);
    EXPECT_EQ(settings.user_agent, "agent/1");
    EXPECT_EQ(settings.connect_timeout, 5s);
    EXPECT_EQ(settings.header_timeout, 7s);
    EXPECT_TRUE(settings.insecure);

    auto capped = (*handle)->rebuild(true);
    ASSERT_TRUE(capped);
    EXPECT_TRUE((*handle)->current().settings().tls_max_1_2);
}

TEST_F(ClientHandleTest, ARebuildAfterAHeaderTimeoutGetsAFreshPool) {
    auto handle = ClientHandle::create(runtime, ClientOptions{}, false, handle_env_of({}));
    ASSERT_TRUE(handle);
    Client const before = (*handle)->current();

    server.enqueue(ScriptedResponse::text(200, "one"));
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    server.enqueue(ScriptedResponse::text(200, "two"));
    server.enqueue(ScriptedResponse::text(200, "three"));

    ASSERT_TRUE(send(before, "/one"));
    // The pooled connection goes silent: the attempt times out and the pool is replaced once.
    auto silent_attempt = send(before, "/silent", 200ms);
    ASSERT_FALSE(silent_attempt);
    ASSERT_EQ(silent_attempt.error().kind, HttpErrorKind::HeaderTimeout);
    auto rebuilt = (*handle)->rebuild(false);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    Client const after = (*handle)->current();
    EXPECT_TRUE(after == *rebuilt);
    EXPECT_FALSE(after == before);

    auto retried = send(after, "/two");
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->body, "two");
    // The client an earlier request took keeps working on its own pool.
    auto old_client = send(before, "/three");
    ASSERT_TRUE(old_client) << old_client.error().message;
    EXPECT_EQ(old_client->body, "three");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].connection, requests[0].connection); // the silent attempt reused the pool
    EXPECT_NE(requests[2].connection, requests[0].connection); // the rebuilt pool connected anew
    EXPECT_NE(requests[2].connection, requests[3].connection); // two pools, two connections
}

TEST_F(ClientHandleTest, ABrokenTrustRootFileFallsBackToTheSystemStore) {
    TempDir dir;
    std::ofstream(dir / "broken.pem") << "not a certificate\n";
    auto const env = handle_env_of({{"SSL_CERT_FILE", (dir / "broken.pem").string()}});

    auto direct = build_client(runtime, ClientOptions{}, false, env);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, HttpErrorKind::Build);
    EXPECT_TRUE(build_failure_text(direct.error()).starts_with("http client build failed: "));
    EXPECT_NE(build_failure_text(direct.error()).find("broken.pem"), std::string::npos);

    auto handle = ClientHandle::create(runtime, ClientOptions{}, false, env);
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ((*handle)->current().settings().ca_bundle, std::nullopt);
    server.enqueue(ScriptedResponse::text(200, "ok"));
    EXPECT_TRUE(send((*handle)->current(), "/"));
}

} // namespace
} // namespace korvane::http
