#include "base/http/client.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/http/environment.hpp"
#include "base/http/retry.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace korvane::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;
using Framing = ScriptedResponse::Framing;
using Ending = ScriptedResponse::Ending;

// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kWaitLimit = 20s;

template <class T>
async::Task<std::optional<T>> bounded(async::Clock& clock, async::Task<T> task) {
    auto result = co_await async::with_timeout(clock, kWaitLimit, std::move(task));
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

// Runs task to its end on the runtime; nullopt (and a failure) when it does not end.
template <class T>
std::optional<T> run(async::Runtime& runtime, async::Task<T> task) {
    auto outcome = runtime.block_on(bounded(runtime.clock(), std::move(task)));
    if (!outcome) {
        ADD_FAILURE() << "the task threw: " << outcome.error().message;
        return std::nullopt;
    }
    if (!*outcome) ADD_FAILURE() << "the task did not finish";
    return std::move(*outcome);
}

std::string describe(HttpError const& error) {
    return std::string(kind_name(error.kind)) + ": " + error.message;
}

// A stream read to its end, piece by piece.
struct Collected {
    std::uint16_t status = 0;
    std::vector<std::string> chunks;
    std::optional<HttpError> error;

    std::string body() const {
        std::string all;
        for (auto const& chunk : chunks) all += chunk;
        return all;
    }
};

async::Task<Collected> collect(Client client, Request request, async::CancellationToken token = {}) {
    Collected out;
    auto stream = co_await client.open(std::move(request), std::move(token));
    if (!stream) {
        out.error = stream.error();
        co_return out;
    }
    out.status = stream->status();
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        if (!*chunk) break;
        out.chunks.push_back(std::move(**chunk));
    }
    co_return out;
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

class HttpClientTest : public ::testing::Test {
protected:
    Client make_client(ClientSettings settings = {}) { return Client::create(runtime, std::move(settings)).value(); }

    // Declared first: every client goes before the runtime does.
    async::Runtime runtime;
    HttpServer server;
};

// A shared body is sent in place of `body`, from the same string on every send, and the transfer
// keeps it alive: the caller may drop its own reference while the transfer is under way.
TEST_F(HttpClientTest, SendsASharedBodyInPlaceOfItsOwn) {
    Client client = make_client();
    std::string large(256 * 1024, 'x');
    for (std::size_t i = 0; i < large.size(); i += 97) large[i] = static_cast<char>('a' + i % 26);
    auto shared = std::make_shared<std::string const>(large);
    struct Case {
        char const* method;
        char const* own_body;
    };
    Case const cases[] = {{"POST", ""}, {"POST", "ignored"}, {"PUT", ""}};
    for (auto const& c : cases) {
        server.enqueue(ScriptedResponse::text(200, "ok"));
        Request request;
        request.method = c.method;
        request.url = server.url("/shared");
        request.body = c.own_body;
        request.shared_body = shared;
        auto sent = run(runtime, client.send(std::move(request), {}));
        ASSERT_TRUE(sent && *sent) << c.method;
        EXPECT_EQ((*sent)->status, 200);
    }
    // The last send holds the only reference from its start.
    server.enqueue(ScriptedResponse::text(200, "ok"));
    Request last;
    last.method = "POST";
    last.url = server.url("/shared");
    last.shared_body = std::exchange(shared, nullptr);
    auto sent = run(runtime, client.send(std::move(last), {}));
    ASSERT_TRUE(sent && *sent);

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, i == 2 ? "PUT" : "POST") << i;
        EXPECT_EQ(requests[i].body.size(), large.size()) << i;
        EXPECT_TRUE(requests[i].body == large) << i;
    }
}

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheWholeBodyInEveryFraming) {
    Client client = make_client();
    for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::None}) {
        ScriptedResponse response = ScriptedResponse::pieces({"hello ", "world"}, framing);
        response.status = 201;
        response.reason = "Created";
        response.headers = {{"X-Trace", "t-1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
        if (framing == Framing::None) response.ending = Ending::Close; // the close is what ends such a body
        server.enqueue(response);
        Request request{.method = "POST",
                        .url = server.url("/v1/chat?x=1"),
                        .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test"}},
                        .body = R"({"model":"m"})",
                        .header_timeout = std::nullopt};
        auto sent = run(runtime, client.send(request, {}));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(*sent) << describe(sent->error());
        EXPECT_EQ((*sent)->status, 201);
        EXPECT_EQ((*sent)->body, "hello world");
        auto const& headers = (*sent)->headers;
        EXPECT_EQ(find_header(headers, "x-trace"), "t-1");
        EXPECT_EQ(std::count(headers.begin(), headers.end(), Header{"Set-Cookie", "a=1"}), 1);
        EXPECT_EQ(std::count(headers.begin(), headers.end(), Header{"Set-Cookie", "b=2"}), 1);
    }

    // Any status is a response, not an error; a GET carries no body.
    server.enqueue(ScriptedResponse::text(404, "missing"));
    auto missing = run(runtime, client.send(get(server.url("/nothing")), {}));
    ASSERT_TRUE(missing && *missing);
    EXPECT_EQ((*missing)->status, 404);
    EXPECT_EQ((*missing)->body, "missing");

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat?x=1");
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
    EXPECT_EQ(find_header(requests[0].headers, "Authorization"), "Bearer sk-test");
    EXPECT_EQ(find_header(requests[0].headers, "Content-Type"), "application/json");
    EXPECT_EQ(find_header(requests[0].headers, "User-Agent"), "nimbrell");
    EXPECT_EQ(find_header(requests[0].headers, "Expect"), std::nullopt);
    EXPECT_EQ(requests[3].method, "GET");
    EXPECT_EQ(requests[3].body, "");
    // Complete responses leave the connection for the next request.
    EXPECT_EQ(requests[1].connection, requests[0].connection);
}

// A pooled connection keeps its socket's watch from one request to the next, and the watch goes
// with the socket: a connection the server closed while it sat in the pool is replaced by a new
// one (which may get the old socket's number) without the old watch standing in for it. Bodies
// of several socket writes go out whole on a pooled connection and on a fresh one alike.
TEST_F(HttpClientTest, PooledConnectionsServeRequestsUntilTheServerClosesThem) {
    Client client = make_client();
    std::string const large(300 * 1024 + 17, 'b');
    // Whether the server closes the connection after its response.
    std::vector<bool> const closes = {false, false, true, false, true, true, false, false};
    for (std::size_t i = 0; i < closes.size(); ++i) {
        ScriptedResponse response = ScriptedResponse::text(200, "reply " + std::to_string(i));
        if (closes[i]) response.ending = Ending::Close;
        server.enqueue(response);
        Request request{.method = "POST",
                        .url = server.url("/r" + std::to_string(i)),
                        .headers = {},
                        .body = i % 2 == 0 ? large : std::string("small"),
                        .header_timeout = std::nullopt};
        auto sent = run(runtime, client.send(request, {}));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(*sent) << i << ": " << describe(sent->error());
        EXPECT_EQ((*sent)->body, "reply " + std::to_string(i));
        // Lets the server's close reach the client before the next request.
        if (closes[i]) std::this_thread::sleep_for(50ms);
    }
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), closes.size());
    for (std::size_t i = 0; i < closes.size(); ++i) {
        EXPECT_EQ(requests[i].body.size(), i % 2 == 0 ? large.size() : 5u) << i;
        if (i == 0) continue;
        if (closes[i - 1])
            EXPECT_NE(requests[i].connection, requests[i - 1].connection) << i;
        else
            EXPECT_EQ(requests[i].connection, requests[i - 1].connection) << i;
    }
    EXPECT_EQ(requests[0].body, large);
}

TEST_F(HttpClientTest, UserAgentComesFromTheSettingsOrTheRequest) {
    ClientSettings settings;
    settings.user_agent = "korvane-test/1";
    Client client = make_client(settings);
    server.enqueue(ScriptedResponse::text(200, ""));
    server.enqueue(ScriptedResponse::text(200, ""));
    ASSERT_TRUE(run(runtime, client.send(get(server.url()), {})));
    Request own = get(server.url());
    own.headers = {{"User-Agent", "own/2"}};
    ASSERT_TRUE(run(runtime, client.send(own, {})));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(find_header(requests[0].headers, "User-Agent"), "korvane-test/1");
    EXPECT_EQ(find_header(requests[1].headers, "User-Agent"), "own/2");
}

TEST_F(HttpClientTest, APinnedNameConnectsToItsAddressWithoutResolving) {
    // ".invalid" never resolves: only the pin can lead the request to the server.
    std::string const port = std::to_string(server.port());
    ClientSettings settings;
    settings.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
    Client pinned = make_client(settings);
    server.enqueue(ScriptedResponse::text(200, "here"));
    auto reached = run(runtime, pinned.send(get("http://pinned.invalid:" + port + "/x"), {}));
    ASSERT_TRUE(reached && *reached) << (reached ? describe(reached->error()) : "");
    EXPECT_EQ((*reached)->body, "here");
    EXPECT_EQ(find_header(server.requests().at(0).headers, "Host"), "pinned.invalid:" + port);

    auto unpinned = run(runtime, make_client().send(get("http://pinned.invalid:" + port + "/x"), {}));
    ASSERT_TRUE(unpinned);
    ASSERT_FALSE(*unpinned);
    EXPECT_EQ(unpinned->error().kind, HttpErrorKind::Connect);
}

TEST_F(HttpClientTest, StreamedBodySplitAtEveryByteArrivesWholeAndInOrder) {
    std::string const sse = "event: delta\ndata: {\"t\":\"你好\"}\n\ndata: [DONE]\n\n";
    std::vector<ScriptedResponse> script;
    for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
        for (std::size_t cut = 1; cut < sse.size(); ++cut)
            script.push_back(ScriptedResponse::pieces({sse.substr(0, cut), sse.substr(cut)}, framing));
    }
    // The chunked framing itself cut at every byte: sizes, CRLFs and the last chunk included.
    std::string const wire = "d\r\nevent: delta\n\r\n" + [&] {
        std::string rest = sse.substr(13);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", rest.size());
        return std::string(size) + "\r\n" + rest + "\r\n0\r\n\r\n";
    }();
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        ScriptedResponse raw = ScriptedResponse::pieces({wire.substr(0, cut), wire.substr(cut)}, Framing::None);
        raw.headers = {{"Transfer-Encoding", "chunked"}};
        script.push_back(raw);
    }
    // Every byte a chunk of its own.
    std::vector<std::string> bytes;
    for (char c : sse) bytes.emplace_back(1, c);
    script.push_back(ScriptedResponse::pieces(bytes, Framing::Chunked));

    Client client = make_client();
    for (std::size_t i = 0; i < script.size(); ++i) {
        server.enqueue(script[i]);
        auto collected = run(runtime, collect(client, get(server.url("/stream"))));
        ASSERT_TRUE(collected);
        ASSERT_FALSE(collected->error) << "response " << i << ": " << describe(*collected->error);
        EXPECT_EQ(collected->status, 200);
        EXPECT_EQ(collected->body(), sse) << "response " << i;
    }
}

// Reads a stream to its end; the stream is opened first, so that the body piles up meanwhile.
async::Task<std::expected<std::string, HttpError>> read_rest(ResponseStream stream) {
    std::string body;
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return body;
        body += **chunk;
    }
}

TEST_F(HttpClientTest, ABodyFarBeyondWhatIsQueuedArrivesWholeWhenTheReaderLags) {
    // Far more than the queue holds before curl pauses: the transfer pauses and resumes many
    // times, and nothing may be lost, doubled or reordered across that.
    std::string body;
    for (int i = 0; body.size() < 8 * 1024 * 1024; ++i) body += "data: " + std::to_string(i) + "\n";
    for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
        server.enqueue(
            ScriptedResponse::pieces({body.substr(0, body.size() / 2), body.substr(body.size() / 2)}, framing, 0ms));
        Client client = make_client();
        auto opened = run(runtime, client.open(get(server.url("/big")), {}));
        ASSERT_TRUE(opened && *opened);
        auto rest = run(runtime, read_rest(std::move(**opened)));
        ASSERT_TRUE(rest);
        ASSERT_TRUE(*rest) << describe(rest->error());
        EXPECT_TRUE(**rest == body) << "got " << (*rest)->size() << " of " << body.size() << " bytes";
    }
}

// Reads from a stream until `expected` has arrived, then leaves (closing the stream).
async::Task<std::expected<std::string, HttpError>> read_until(Client client, Request request, std::string expected,
                                                              async::CancellationToken token = {}) {
    auto stream = co_await client.open(std::move(request), token);
    if (!stream) co_return std::unexpected(stream.error());
    std::string seen;
    while (seen.size() < expected.size()) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) break;
        seen += **chunk;
    }
    co_return seen;
}

TEST_F(HttpClientTest, BodyDataIsDeliveredAsItArrives) {
    // The server sends one event and then nothing: the reader must get it all the same.
    ScriptedResponse response = ScriptedResponse::pieces({"data: first\n\n"}, Framing::Chunked);
    response.ending = Ending::Stall;
    server.enqueue(response);
    Client client = make_client();
    auto seen = run(runtime, read_until(client, get(server.url("/events")), "data: first\n\n"));
    ASSERT_TRUE(seen);
    ASSERT_TRUE(*seen) << describe(seen->error());
    EXPECT_EQ(**seen, "data: first\n\n");
    // Dropping the stream closed the connection.
    EXPECT_TRUE(server.wait_for_client_close(0, kWaitLimit));
}

async::Task<std::expected<std::optional<std::string>, HttpError>> cancel_mid_stream(Client client, Request request) {
    async::CancellationToken token;
    auto stream = co_await client.open(std::move(request), token);
    if (!stream) co_return std::unexpected(stream.error());
    auto first = co_await stream->next_chunk();
    if (!first || !*first) co_return first;
    token.cancel();
    // Whatever was queued before the cancellation may still come; then the cancellation does.
    for (;;) {
        auto next = co_await stream->next_chunk();
        if (!next || !*next) co_return next;
    }
}

TEST_F(HttpClientTest, CancellingMidStreamClosesTheConnection) {
    ScriptedResponse response = ScriptedResponse::pieces({"data: a\n\n"}, Framing::Chunked);
    response.ending = Ending::Stall;
    server.enqueue(response);
    Client client = make_client();
    auto next = run(runtime, cancel_mid_stream(client, get(server.url("/events"))));
    ASSERT_TRUE(next);
    ASSERT_FALSE(*next);
    EXPECT_EQ(next->error().kind, HttpErrorKind::Cancelled) << describe(next->error());
    EXPECT_TRUE(server.wait_for_client_close(0, kWaitLimit));
}

TEST_F(HttpClientTest, CancellingBeforeTheHeadersClosesTheConnection) {
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    Client client = make_client();
    async::CancellationToken token;
    auto pending = runtime.spawn(bounded(runtime.clock(), client.send(get(server.url("/slow")), token)));
    ASSERT_TRUE(server.wait_for_requests(1, kWaitLimit));
    token.cancel();
    auto outcome = pending.wait();
    ASSERT_TRUE(outcome && *outcome);
    ASSERT_FALSE(**outcome);
    EXPECT_EQ((**outcome).error().kind, HttpErrorKind::Cancelled);
    EXPECT_TRUE(server.wait_for_client_close(0, kWaitLimit));

    // A token cancelled beforehand sends nothing at all.
    async::CancellationToken cancelled;
    cancelled.cancel();
    auto refused = run(runtime, client.send(get(server.url("/never")), cancelled));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, HeadersThatDoNotComeInTimeAreAHeaderTimeout) {
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    Client client = make_client();
    Request request = get(server.url("/silent"));
    request.header_timeout = 200ms;
    auto sent = run(runtime, client.send(request, {}));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().kind, HttpErrorKind::HeaderTimeout) << describe(sent->error());
    EXPECT_TRUE(is_retryable_transport_error(sent->error()));
    // The abandoned attempt does not linger on the server.
    EXPECT_TRUE(server.wait_for_client_close(0, kWaitLimit));
}

async::Task<std::expected<std::optional<std::string>, HttpError>>
wait_past_first_data(Client client, Request request, std::chrono::milliseconds first, std::chrono::milliseconds idle) {
    auto stream = co_await client.open(std::move(request), {});
    if (!stream) co_return std::unexpected(stream.error());
    for (;;) {
        auto chunk = co_await stream->next_chunk(first, idle);
        if (!chunk || !*chunk) co_return chunk;
    }
}

TEST_F(HttpClientTest, ABodyThatGoesQuietIsAStreamIdleTimeout) {
    ScriptedResponse quiet = ScriptedResponse::pieces({"data: a\n\n"}, Framing::Chunked);
    quiet.ending = Ending::Stall;
    server.enqueue(quiet);
    ScriptedResponse mute;
    mute.framing = Framing::Chunked;
    mute.ending = Ending::Stall;
    server.enqueue(mute);
    Client client = make_client();
    for (int i = 0; i < 2; ++i) {
        auto outcome = run(runtime, wait_past_first_data(client, get(server.url("/quiet")), 200ms, 200ms));
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().kind, HttpErrorKind::BodyTimeout);
        EXPECT_EQ(outcome->error().message, "stream idle timeout");
    }
}

TEST_F(HttpClientTest, ABrokenBodyIsAnErrorNotASuccess) {
    struct Case {
        std::string name;
        ScriptedResponse response;
        bool dropped;
    };
    std::vector<Case> cases;
    {
        ScriptedResponse reset = ScriptedResponse::pieces({"0123456789"}, Framing::ContentLength);
        reset.content_length = 100;
        reset.ending = Ending::Reset;
        cases.push_back({"reset mid-body", reset, true});
    }
    {
        ScriptedResponse closed = ScriptedResponse::pieces({"0123456789"}, Framing::ContentLength);
        closed.content_length = 100;
        closed.ending = Ending::Close;
        cases.push_back({"closed before the declared length", closed, false});
    }
    {
        ScriptedResponse closed = ScriptedResponse::pieces({"data: a\n\n", "data: b\n\n"}, Framing::Chunked);
        closed.ending = Ending::Close;
        cases.push_back({"closed before the last chunk", closed, false});
    }
    {
        ScriptedResponse reset = ScriptedResponse::pieces({"data: a\n\n", "data: b\n\n"}, Framing::Chunked);
        reset.ending = Ending::Reset;
        cases.push_back({"reset between chunks", reset, true});
    }
    Client client = make_client();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue(c.response);
        auto sent = run(runtime, client.send(get(server.url("/broken")), {}));
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent) << "a cut body was taken as complete";
        HttpError const& error = sent->error();
        EXPECT_EQ(error.kind, HttpErrorKind::Interrupted) << describe(error);
        EXPECT_TRUE(is_transport_interruption(error));
        EXPECT_EQ(is_dropped_connection(error), c.dropped) << describe(error);
        EXPECT_TRUE(is_retryable_transport_error(error));

        // Read as a stream, the data that did arrive comes first, then the failure.
        server.enqueue(c.response);
        auto collected = run(runtime, collect(client, get(server.url("/broken"))));
        ASSERT_TRUE(collected);
        ASSERT_TRUE(collected->error);
        EXPECT_EQ(collected->error->kind, HttpErrorKind::Interrupted);
        std::string sent_bytes;
        for (auto const& piece : c.response.body) sent_bytes += piece.bytes;
        EXPECT_TRUE(sent_bytes.starts_with(collected->body())) << collected->body();
    }
}

TEST_F(HttpClientTest, RetryAfterIsReadFromTheResponseInBothForms) {
    using namespace std::chrono;
    ScriptedResponse seconds_form = ScriptedResponse::text(429, "slow down");
    seconds_form.headers = {{"Retry-After", "120"}};
    ScriptedResponse date_form = ScriptedResponse::text(503, "later");
    date_form.headers = {{"Retry-After", "Wed, 01 Jan 2031 00:01:30 GMT"}};
    server.enqueue(seconds_form);
    server.enqueue(date_form);
    Client client = make_client();
    auto first = run(runtime, client.send(get(server.url()), {}));
    auto second = run(runtime, client.send(get(server.url()), {}));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->status, 429);
    EXPECT_EQ(retry_after((*first)->headers), 120u);
    EXPECT_TRUE(is_retryable_status((*first)->status));
    sys_seconds const now = sys_days(year(2031) / January / 1);
    EXPECT_EQ(retry_after((*second)->headers, now), 90u);
}

async::Task<std::vector<Collected>> collect_many(async::Runtime& runtime, Client client, std::string url, int count) {
    std::vector<async::JoinHandle<Collected>> handles;
    for (int i = 0; i < count; ++i) handles.push_back(runtime.spawn(collect(client, get(url))));
    std::vector<Collected> all;
    for (auto& handle : handles) {
        auto joined = co_await handle.join();
        all.push_back(joined ? std::move(*joined) : Collected{});
    }
    co_return all;
}

TEST_F(HttpClientTest, ManyStreamsRunAtOnce) {
    int const count = 40;
    for (int i = 0; i < count; ++i)
        server.enqueue(ScriptedResponse::pieces({"data: 1\n\n", "data: 2\n\n", "data: [DONE]\n\n"},
                                                i % 2 == 0 ? Framing::Chunked : Framing::ContentLength, 5ms));
    Client client = make_client();
    auto all = run(runtime, collect_many(runtime, client, server.url("/many"), count));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), static_cast<std::size_t>(count));
    for (auto const& collected : *all) {
        EXPECT_FALSE(collected.error) << describe(*collected.error);
        EXPECT_EQ(collected.body(), "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
    }
}

TEST(HttpClientShutdown, ARuntimeStoppedUnderOpenStreamsEndsCleanly) {
    HttpServer server;
    for (int i = 0; i < 4; ++i) {
        ScriptedResponse stalled = ScriptedResponse::pieces({"data: a\n\n"}, Framing::Chunked);
        stalled.ending = Ending::Stall;
        server.enqueue(stalled);
    }
    {
        auto runtime = std::make_unique<async::Runtime>();
        std::vector<async::JoinHandle<Collected>> streams;
        {
            Client client = Client::create(*runtime, {}).value();
            for (int i = 0; i < 4; ++i) streams.push_back(runtime->spawn(collect(client, get(server.url("/stalled")))));
        }
        ASSERT_TRUE(server.wait_for_requests(4, kWaitLimit));
        // The tasks, their streams and the last handle to the pool go with the runtime.
        runtime.reset();
        for (auto& stream : streams) EXPECT_FALSE(stream.wait());
    }
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(server.wait_for_client_close(i, kWaitLimit));
}

TEST_F(HttpClientTest, UnsafeOrUnusableRequestsAreRefusedBeforeSending) {
    Client client = make_client();
    std::vector<Request> requests;
    requests.push_back(get("not a url"));
    requests.push_back(get("ftp://127.0.0.1/file"));
    Request smuggled = get(server.url());
    smuggled.headers = {{"X-Note", "a\r\nX-Injected: 1"}};
    requests.push_back(smuggled);
    Request bad_name = get(server.url());
    bad_name.headers = {{"Bad Name", "1"}};
    requests.push_back(bad_name);
    Request bad_method = get(server.url());
    bad_method.method = "GE T";
    requests.push_back(bad_method);
    for (auto const& request : requests) {
        auto sent = run(runtime, client.send(request, {}));
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent) << request.url;
        EXPECT_EQ(sent->error().kind, HttpErrorKind::InvalidRequest) << describe(sent->error());
    }
    EXPECT_TRUE(server.requests().empty());
}

// --- child processes for the proxy and TLS tests --------------------------------------------------

bool on_path(std::string const& program) {
    char const* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        std::size_t const colon = rest.find(':');
        fs::path const candidate = fs::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// A program started for a test; stopped (SIGTERM) and reaped when the object goes.
class Child {
public:
    // Starts argv with its output appended to log.
    static std::optional<Child> start(std::vector<std::string> const& argv, fs::path const& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int const rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return std::nullopt;
        return Child(pid);
    }

    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    // Waits for the program to end; its exit status, or -1.
    int wait() {
        int status = 0;
        pid_t const pid = std::exchange(pid_, -1);
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

bool run_program(std::vector<std::string> const& argv, fs::path const& log) {
    auto child = Child::start(argv, log);
    return child && child->wait() == 0;
}

std::string file_text(fs::path const& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A loopback port nobody listens on (right now).
std::uint16_t free_port() {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool wait_until_listening(std::uint16_t port) {
    auto const give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < give_up) {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool const up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

EnvLookup client_env_of(std::map<std::string, std::string, std::less<>> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(name);
        return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

TEST_F(HttpClientTest, ProxiesThroughTheConfiguredProxyUnlessBypassed) {
    if (!on_path("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps installs it)";
    TempDir dir;
    std::uint16_t const port = free_port();
    std::ofstream(dir / "tinyproxy.conf") << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                                          << "Allow 127.0.0.1\nViaProxyName \"tinyproxy\"\nLogLevel Error\n";
    auto proxy = Child::start({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir / "tinyproxy.log");
    ASSERT_TRUE(proxy);
    ASSERT_TRUE(wait_until_listening(port)) << file_text(dir / "tinyproxy.log");
    std::string const proxy_url = "http://127.0.0.1:" + std::to_string(port);

    struct Case {
        std::string name;
        std::map<std::string, std::string, std::less<>> env;
        bool proxied;
    };
    Case const cases[] = {
        {"upper-case HTTP_PROXY", {{"HTTP_PROXY", proxy_url}}, true},
        {"lower-case http_proxy", {{"http_proxy", proxy_url}}, true},
        {"bypassed by NO_PROXY", {{"HTTP_PROXY", proxy_url}, {"NO_PROXY", "localhost,127.0.0.1"}}, false},
        {"turned off by the proxy mode", {{"HTTP_PROXY", proxy_url}, {"NIMBRELL_PROXY_MODE", "no_proxy"}}, false},
        {"an https proxy is not used for http", {{"HTTPS_PROXY", proxy_url}}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        Client client = make_client(settings_from_environment(client_env_of(cases[i].env), {}));
        server.enqueue(ScriptedResponse::text(200, "through"));
        auto sent = run(runtime, client.send(get(server.url("/via")), {}));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(*sent) << describe(sent->error()) << "\n" << file_text(dir / "tinyproxy.log");
        EXPECT_EQ((*sent)->body, "through");
        auto const requests = server.requests();
        ASSERT_EQ(requests.size(), i + 1);
        auto const via = find_header(requests[i].headers, "Via");
        EXPECT_EQ(via.has_value() && via->find("tinyproxy") != std::string_view::npos, cases[i].proxied);
    }
}

// A throwaway CA and a server certificate for 127.0.0.1 signed by it.
struct TestPki {
    fs::path ca;
    fs::path cert;
    fs::path key;
};

std::optional<TestPki> make_pki(TempDir const& dir) {
    fs::path const log = dir / "openssl.log";
    std::vector<std::string> const ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca{"openssl", "req", "-x509"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    ca.insert(ca.end(), {"-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj",
                         "/CN=Korvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"});
    std::vector<std::string> request{"openssl", "req"};
    request.insert(request.end(), ec_key.begin(), ec_key.end());
    request.insert(request.end(), {"-keyout", (dir / "server.key").string(), "-out", (dir / "server.csr").string(),
                                   "-subj", "/CN=127.0.0.1"});
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                      << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    std::vector<std::string> const sign{"openssl",
                                        "x509",
                                        "-req",
                                        "-in",
                                        (dir / "server.csr").string(),
                                        "-CA",
                                        (dir / "ca.pem").string(),
                                        "-CAkey",
                                        (dir / "ca.key").string(),
                                        "-CAcreateserial",
                                        "-out",
                                        (dir / "server.pem").string(),
                                        "-days",
                                        "2",
                                        "-extfile",
                                        (dir / "server.ext").string()};
    if (!run_program(ca, log) || !run_program(request, log) || !run_program(sign, log)) {
        ADD_FAILURE() << file_text(log);
        return std::nullopt;
    }
    return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

TEST_F(HttpClientTest, TlsTrustFollowsTheSettings) {
    if (!on_path("openssl")) GTEST_SKIP() << "openssl is not installed (scripts/install-deps installs it)";
    TempDir dir;
    auto pki = make_pki(dir);
    ASSERT_TRUE(pki);
    std::uint16_t const port = free_port();
    auto tls_server = Child::start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                    pki->cert.string(), "-key", pki->key.string(), "-www"},
                                   dir / "s_server.log");
    ASSERT_TRUE(tls_server);
    ASSERT_TRUE(wait_until_listening(port)) << file_text(dir / "s_server.log");
    std::string const url = "https://127.0.0.1:" + std::to_string(port) + "/";

    struct Case {
        std::string name;
        ClientSettings settings;
        bool accepted;
        std::string_view body_mentions;
    };
    ClientSettings trusted;
    trusted.ca_bundle = pki->ca;
    ClientSettings insecure;
    insecure.insecure = true;
    ClientSettings capped = trusted;
    capped.tls_max_1_2 = true;
    Case const cases[] = {
        {"trusted through the CA setting", trusted, true, "New, TLSv1.3,"},
        {"refused on the system's roots", ClientSettings{}, false, ""},
        {"accepted unverified when insecure", insecure, true, ""},
        {"capped at TLS 1.2", capped, true, "New, TLSv1.2,"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = make_client(c.settings);
        auto sent = run(runtime, client.send(get(url), {}));
        ASSERT_TRUE(sent);
        if (!c.accepted) {
            ASSERT_FALSE(*sent);
            EXPECT_EQ(sent->error().kind, HttpErrorKind::Tls) << describe(sent->error());
            EXPECT_TRUE(arose_while_connecting(sent->error()));
            continue;
        }
        ASSERT_TRUE(*sent) << describe(sent->error()) << "\n" << file_text(dir / "s_server.log");
        EXPECT_EQ((*sent)->status, 200);
        EXPECT_NE((*sent)->body.find(c.body_mentions), std::string::npos) << (*sent)->body;
    }
}

TEST_F(HttpClientTest, TrustRootsThatCannotWorkFailTheBuild) {
    TempDir dir;
    std::ofstream(dir / "empty.pem") << "no certificates here\n";
    for (fs::path const& roots : {dir / "missing.pem", dir / "empty.pem"}) {
        ClientSettings settings;
        settings.ca_bundle = roots;
        auto client = Client::create(runtime, settings);
        ASSERT_FALSE(client) << roots;
        EXPECT_EQ(client.error().kind, HttpErrorKind::Build);
        EXPECT_NE(client.error().message.find(roots.string()), std::string::npos) << client.error().message;
    }
}

// A client keeps what it learnt of the last URL it was asked for: requests that alternate between
// URLs are each named, and refused, by their own.
TEST_F(HttpClientTest, EachRequestIsNamedByItsOwnUrlWhenUrlsAlternate) {
    Client client = make_client();
    std::string const port = std::to_string(free_port());
    std::string const first = "http://127.0.0.1:" + port + "/first";
    std::string const second = "http://127.0.0.1:" + port + "/second";
    struct Case {
        std::string url;
        char const* named;
        HttpErrorKind kind;
    };
    Case const cases[] = {
        {first, "/first", HttpErrorKind::Connect},   {second, "/second", HttpErrorKind::Connect},
        {first, "/first", HttpErrorKind::Connect},   {"ftp://127.0.0.1/third", "/third", HttpErrorKind::InvalidRequest},
        {second, "/second", HttpErrorKind::Connect},
    };
    for (Case const& c : cases) {
        auto sent = run(runtime, client.send(get(c.url), {}));
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent) << c.url;
        EXPECT_EQ(sent->error().kind, c.kind) << c.url << ": " << describe(sent->error());
        EXPECT_NE(sent->error().message.find(c.named), std::string::npos) << sent->error().message;
    }
}

TEST_F(HttpClientTest, ErrorTextsNeverShowHeaderValuesOrUrlCredentials) {
    std::string const secret = "sk-SECRET-0123456789";
    auto with_secrets = [&](std::string const& url) {
        Request request = get(url);
        request.headers = {{"Authorization", "Bearer " + secret}, {"x-api-key", secret}, {"Cookie", "s=" + secret}};
        return request;
    };
    auto credentials = [](std::string url) {
        // http://127.0.0.1:port/x -> http://user:SECRETPASS@127.0.0.1:port/x?key=SECRETQUERY
        url.insert(std::string("http://").size(), "user:SECRETPASS@");
        return url + "?key=SECRETQUERY";
    };

    Client client = make_client();
    std::vector<Request> requests;
    requests.push_back(with_secrets(credentials("http://127.0.0.1:" + std::to_string(free_port()) + "/refused")));

    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    Request timeout = with_secrets(credentials(server.url("/silent")));
    timeout.header_timeout = 100ms;
    requests.push_back(timeout);

    ScriptedResponse reset = ScriptedResponse::pieces({"partial"}, Framing::ContentLength);
    reset.content_length = 50;
    reset.ending = Ending::Reset;
    server.enqueue(reset);
    requests.push_back(with_secrets(credentials(server.url("/reset"))));

    Request injected = with_secrets(credentials(server.url("/bad")));
    injected.headers.push_back({"X-Other", secret + "\r\nX-Injected: 1"});
    requests.push_back(injected);

    for (auto const& request : requests) {
        auto sent = run(runtime, client.send(request, {}));
        ASSERT_TRUE(sent);
        ASSERT_FALSE(*sent);
        std::string const& text = sent->error().message;
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
    }

    // A header value that the error text holds (here in the URL's path) and that could be part of
    // the replacement mark: scrubbed once, and the text ends.
    Request echoed = get("http://127.0.0.1:" + std::to_string(free_port()) + "/acted");
    echoed.headers = {{"X-Note", "acted"}};
    auto sent = run(runtime, client.send(echoed, {}));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error().message.find("acted"), std::string::npos) << sent->error().message;
    EXPECT_NE(sent->error().message.find("/***"), std::string::npos) << sent->error().message;
}

} // namespace
} // namespace korvane::http
