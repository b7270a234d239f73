/*
 * Tests the Ollama chat client end to end against a scripted local HTTP server. Each test queues
 * NDJSON or plain status replies, builds a provider through the fixture's make, and runs chat in a
 * coroutine on a runtime driven by a manual clock. It then compares the collected events or call
 * failure, and the requests the server recorded, with expected values. Retry and timeout waits
 * pass only when a test moves the manual clock to a pending timer, so no test waits in real time.
 * The cases cover request encoding and headers, tool-call ids, batched reads, HTTP failures,
 * reconnects, idle limits, error lines, non-stream bodies, closing on drop and wire dumps.
 */
#include "engine/capabilities/provider/ollama/ollama.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/async/runtime.hpp"
#include "engine/capabilities/provider/error_texts.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "testing/http_server.hpp"
#include "testing/stream_batches.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::ollama {
namespace {

namespace async = korvane::async;
namespace http = korvane::http;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;
using Framing = ScriptedResponse::Framing;
using Ending = ScriptedResponse::Ending;
using namespace std::chrono_literals;
using Events = std::vector<ProviderEvent>;

constexpr char const* kApiKey = "ollama-proxy-secret-key";
// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kRealLimit = 20s;

// Either the chat call itself failed and no stream opened (failure set, no events), or a stream
// opened and its events are kept; errors met inside an open stream arrive as Error events, not in
// failure.
struct Outcome {
    std::optional<ProviderFailure> failure;
    Events events;
};

// Opens the stream, then pulls events until next yields nothing or stop_after events are held; a
// small stop_after returns early and drops the stream while the server may still be sending.
async::Task<Outcome> collect(std::shared_ptr<ProviderShared> shared, std::vector<Message> messages,
                             std::vector<ToolDefinition> tools, RequestOptions options, CallOptions call,
                             std::size_t stop_after) {
    Outcome out;
    auto stream = co_await chat(shared, messages, tools, options, call);
    // A call that fails before any stream exists returns with no events.
    if (!stream) {
        out.failure = stream.error();
        co_return out;
    }
    while (out.events.size() < stop_after) {
        auto event = co_await (*stream)->next();
        if (!event) break;
        out.events.push_back(std::move(*event));
    }
    co_return out;
}

using Batches = korvane::testing::StreamBatches;

// Reads a reply in batches (see read_in_batches).
async::Task<Batches> collect_batches(std::shared_ptr<ProviderShared> shared, bool first_alone) {
    // Named: g++ 12 destroys a braced temporary passed straight to a coroutine twice.
    std::vector<Message> const messages = {message::user_message("hi")};
    std::vector<ToolDefinition> const tools;
    RequestOptions const options;
    CallOptions const call;
    auto stream = co_await chat(shared, messages, tools, options, call);
    // With first_alone the first event is read by next and the rest in batches; otherwise every
    // read is a batch.
    co_return co_await korvane::testing::read_in_batches(std::move(stream), first_alone);
}

// Each line gets its own trailing line feed and becomes one piece of a chunked body with no delay
// between pieces; `ending` picks how the body ends after the last piece (the tests use Complete,
// Reset and Stall).
ScriptedResponse ndjson(std::vector<std::string> const& lines, Ending ending = Ending::Complete) {
    std::vector<std::string> pieces;
    for (auto const& l : lines) pieces.push_back(l + "\n");
    ScriptedResponse response = ScriptedResponse::pieces(pieces, Framing::Chunked, 0ms);
    response.headers = {{"Content-Type", "application/x-ndjson"}};
    response.ending = ending;
    return response;
}

ScriptedResponse status(std::uint16_t code, std::string body, http::Headers headers = {}) {
    ScriptedResponse response = ScriptedResponse::text(code, std::move(body));
    response.headers = std::move(headers);
    return response;
}

// Builds one non-final line whose assistant content is `text`, pasted in without JSON escaping, so
// the text must hold no quote or backslash.
std::string content(std::string const& text) {
    return R"({"model":"qwen3","message":{"role":"assistant","content":")" + text + R"("},"done":false})";
}

// The closing line: done_reason "stop" with 30 prompt and 4 output tokens, which the tests expect
// as Usage{30, 4, 0} followed by Finish{false}.
std::string const kDone =
    R"({"model":"qwen3","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":30,"eval_count":4})";

class OllamaClientTest : public ::testing::Test {
protected:
    // The config points at the server root with model qwen3; `tweak` runs before env is set, so
    // the fixture's lookup always replaces whatever env the tweak sets. On a construction failure
    // the failure is recorded and nullptr is returned.
    std::shared_ptr<ProviderShared> make(std::function<void(OllamaConfig&)> const& tweak = {}) {
        OllamaConfig config(server.url("/"), "qwen3");
        if (tweak) tweak(config);
        config.env = env();
        auto provider = new_provider(runtime, std::move(config));
        EXPECT_TRUE(provider.has_value());
        return provider ? (*provider)->shared() : nullptr;
    }

    http::EnvLookup env() {
        // Captures a copy of env_vars when env is called, so variables set after make do not reach
        // that provider; TheKeyIsNotDumped therefore sets its variable first.
        return [vars = env_vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    // Defaults give one user message "hi", no tools, default RequestOptions and no stop before the
    // stream ends.
    async::JoinHandle<Outcome> start(std::shared_ptr<ProviderShared> shared, CallOptions call = {},
                                     std::size_t stop_after = SIZE_MAX,
                                     std::vector<Message> messages = {message::user_message("hi")},
                                     std::vector<ToolDefinition> tools = {}) {
        return runtime.spawn(
            collect(std::move(shared), std::move(messages), std::move(tools), RequestOptions{}, call, stop_after));
    }

    // Waits at most kRealLimit, then takes the task's result; on a hang or a task error it records
    // a failure and returns a default T, so the test goes on with an empty outcome.
    template <class T>
    T finish(async::JoinHandle<T>& handle) {
        if (!handle.wait_for(kRealLimit)) {
            ADD_FAILURE() << "the call did not finish";
            return {};
        }
        auto outcome = handle.wait();
        if (!outcome) {
            ADD_FAILURE() << outcome.error().message;
            return {};
        }
        return std::move(*outcome);
    }

    Outcome run(std::shared_ptr<ProviderShared> shared, CallOptions call = {}) {
        auto handle = start(std::move(shared), call);
        return finish(handle);
    }

    // Waits until a timer due within `within` of the manual clock's now is pending, then moves the
    // clock to it. Only timers the test expects are that close, so nothing else fires early.
    void advance_to_timer_within(async::Clock::duration within) {
        if (!clock->wait_for_timer_within(within, kRealLimit)) {
            ADD_FAILURE() << "no timer came due";
            return;
        }
        clock->advance_to_next();
    }

    // Shared with the runtime: timers fire only when a test advances this clock.
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::map<std::string, std::string> env_vars;
    HttpServer server;
    // Last, so that it goes first: every client and task goes before the server and the clock.
    async::Runtime runtime{async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1, .clock = clock}};
};

// A thinking field and inline think tags both become ReasoningDelta, and the text after the
// closing tag becomes a TextDelta. The bare "<think>" line yields no event of its own. Tool calls
// in one line get ids from ollama_call_0 upward, and done_reason "length" gives Finish{true}.
TEST_F(OllamaClientTest, StreamsAWholeReplyOverTheWire) {
    server.enqueue(ndjson({
        R"({"model":"qwen3","message":{"role":"assistant","content":"","thinking":"Check the file."},"done":false})",
        content("<think>"),
        content("inline"),
        content("</think>Reading it."),
        R"({"model":"qwen3","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read","arguments":{"path":"a.txt"}}},{"function":{"name":"read","arguments":{"path":"b.txt"}}}]},"done":false})",
        R"({"model":"qwen3","message":{"role":"assistant","content":""},"done":true,"done_reason":"length","prompt_eval_count":30,"eval_count":4})",
    }));
    auto shared = make([](OllamaConfig& c) {
        c.api_key = kApiKey;
        c.num_ctx = 8192;
    });
    // The session id is set through a provider over the same shared state that the call then uses,
    // and it reaches the request header.
    OllamaProvider provider(shared);
    provider.set_session_id("sess-9");
    std::vector<ToolDefinition> const tools = {{"read", "Reads", korvane::json::Value::parse(R"({"type":"object"})")}};
    auto handle = start(shared, {}, SIZE_MAX, {message::system_message("S"), message::user_message("go")}, tools);
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::ReasoningDelta{"Check the file."},
                                      ProviderEvent::ReasoningDelta{"inline"}, ProviderEvent::TextDelta{"Reading it."},
                                      ProviderEvent::ToolCall{{"ollama_call_0", "read", R"({"path":"a.txt"})"}},
                                      ProviderEvent::ToolCall{{"ollama_call_1", "read", R"({"path":"b.txt"})"}},
                                      ProviderEvent::Usage{TokenUsage{30, 4, 0}}, ProviderEvent::Finish{true}}));

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/chat");
    EXPECT_EQ(http::find_header(requests[0].headers, "authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(http::find_header(requests[0].headers, "x-nimbrell-session-id"), "sess-9");
    EXPECT_EQ(http::find_header(requests[0].headers, "content-type"), "application/json");
    // The body has its keys in sorted order, num_ctx goes under options, stream is true, and each
    // tool is wrapped as a function.
    EXPECT_EQ(
        requests[0].body,
        R"({"messages":[{"content":"S","role":"system"},{"content":"go","role":"user"}],"model":"qwen3",)"
        R"("options":{"num_ctx":8192},"stream":true,)"
        R"("tools":[{"function":{"description":"Reads","name":"read","parameters":{"type":"object"}},"type":"function"}]})");

    // Without a key and a session: neither header.
    server.enqueue(ndjson({content("x"), kDone}));
    ASSERT_FALSE(run(make()).failure);
    auto const plain = server.requests().at(1);
    EXPECT_EQ(http::find_header(plain.headers, "authorization"), std::nullopt);
    EXPECT_EQ(http::find_header(plain.headers, "x-nimbrell-session-id"), std::nullopt);
}

// The history already uses ollama_call_0, and the new calls are expected as ollama_call_1 and
// ollama_call_2, so the numbering does not restart at 0 for each reply.
TEST_F(OllamaClientTest, ToolCallIdsStayUniqueAcrossRounds) {
    std::string const calls =
        R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read","arguments":{}}},{"function":{"name":"ls","arguments":{}}}]},"done":false})";
    server.enqueue(ndjson({calls, kDone}));
    auto handle =
        start(make(), {}, SIZE_MAX,
              {message::user_message("go"), message::assistant_with_tool_calls("", {{"ollama_call_0", "read", "{}"}}),
               message::tool_result_message("ollama_call_0", "x", false)});
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    ASSERT_GE(outcome.events.size(), 2u);
    ProviderEvent const first = ProviderEvent::ToolCall{{"ollama_call_1", "read", "{}"}};
    ProviderEvent const second = ProviderEvent::ToolCall{{"ollama_call_2", "ls", "{}"}};
    EXPECT_EQ(outcome.events[0], first);
    EXPECT_EQ(outcome.events[1], second);
}

// The same reply is read one event at a time and in batches under three chunkings, and both ways
// must yield equal events.
TEST_F(OllamaClientTest, BatchesHoldTheSameEventsAsOneByOne) {
    std::vector<std::string> const lines = {
        R"({"model":"qwen3","message":{"role":"assistant","content":"","thinking":"Look first."},"done":false})",
        content("Reading "),
        content("both."),
        R"({"model":"qwen3","message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read","arguments":{"path":"a"}}},{"function":{"name":"read","arguments":{"path":"b"}}}]},"done":false})",
        kDone,
    };
    // The same reply as one line a chunk and as a single chunk (ndjson ends it with a line feed).
    std::string whole = lines.front();
    // Lines are joined by line feeds; ndjson appends the last one.
    for (std::size_t i = 1; i < lines.size(); ++i) whole += "\n" + lines[i];
    ScriptedResponse const one_piece = ndjson({whole});
    struct Case {
        char const* what;
        ScriptedResponse response;
        bool first_alone;
    };
    Case const cases[] = {
        {"one line a chunk", ndjson(lines), false},
        {"the body in one piece", one_piece, false},
        {"the first event by next, the rest in batches", one_piece, true},
    };
    for (auto const& c : cases) {
        server.enqueue(c.response);
        Outcome const one_by_one = run(make());
        ASSERT_FALSE(one_by_one.failure) << c.what;
        ASSERT_FALSE(one_by_one.events.empty()) << c.what;
        // kDone's "stop" reason gives Finish{false}.
        EXPECT_EQ(one_by_one.events.back(), ProviderEvent{ProviderEvent::Finish{false}}) << c.what;

        // Queued again because each run consumes one scripted response.
        server.enqueue(c.response);
        auto shared = make();
        auto handle = runtime.spawn(collect_batches(shared, c.first_alone));
        Batches const batched = finish(handle);
        ASSERT_FALSE(batched.failure) << c.what;
        EXPECT_EQ(batched.events, one_by_one.events) << c.what;
        // The two tool calls of one line, and the usage with the finish, are ready together: some
        // call took more than one event.
        EXPECT_LT(batched.reads, batched.events.size()) << c.what;
        EXPECT_TRUE(batched.ended_quietly) << c.what;
    }
}

// Each case queues its responses, runs one call with the key set and checks the failure and the
// number of requests it made.
TEST_F(OllamaClientTest, FailedStatusesGiveTheAccountTexts) {
    struct Case {
        char const* what;
        std::vector<ScriptedResponse> responses;
        CallOptions call;
        ProviderFailure expected;
    };
    // With no_retry_on_429 the first 429 ends the call after 1 attempt, and its Retry-After of 2
    // is still carried as the failure's last value.
    CallOptions no_429;
    no_429.no_retry_on_429 = true;
    // 2100 filler bytes make the body longer than 2048, so the message keeps its first 2048 bytes
    // followed by an ellipsis.
    std::string const html = "<html><body>" + std::string(2100, 'p') + "</body></html>";
    std::vector<Case> const cases = {
        {"a model that is not installed",
         {status(404, R"({"error":"model \"qwen9\" not found, try pulling it first"})")},
         {},
         make_failure(R"(HTTP 404: model "qwen9" not found, try pulling it first)", std::nullopt, 404, 1, false)},
        {"401 echoing the key",
         {status(401, std::string(R"({"error":"bad token )") + kApiKey + "\"}")},
         {},
         make_failure("API key 未授权或已失效（HTTP 401）：bad token ***", std::nullopt, 401, 1, false)},
        {"429 with the no-retry switch",
         {status(429, R"({"error":"busy"})", {{"Retry-After", "2"}})},
         no_429,
         make_failure("HTTP 429: busy", std::nullopt, 429, 1, true, 2)},
        {"429 on every attempt",
         {status(429, "busy"), status(429, "busy"), status(429, "busy")},
         {},
         make_failure("HTTP 429: busy", std::nullopt, 429, 3, true)},
        {"an HTML page",
         {status(502, html), status(502, html), status(502, html)},
         {},
         make_failure("HTTP 502: " + html.substr(0, 2048) + "…", std::nullopt, 502, 3, true)},
    };
    for (auto const& c : cases) {
        std::size_t const before = server.requests().size();
        for (auto const& r : c.responses) server.enqueue(r);
        auto shared = make([](OllamaConfig& config) { config.api_key = kApiKey; });
        auto handle = start(shared, c.call);
        // One backoff timer lies between each pair of attempts, so n scripted responses need n − 1
        // clock advances: three 429s take two.
        for (std::size_t i = 1; i < c.responses.size(); ++i) advance_to_timer_within(10s);
        Outcome const outcome = finish(handle);
        ASSERT_TRUE(outcome.failure) << c.what;
        EXPECT_EQ(*outcome.failure, c.expected) << c.what << ": " << outcome.failure->message;
        // The server keeps every request of the test, so only the ones made since `before` count
        // toward this case.
        EXPECT_EQ(server.requests().size() - before, c.responses.size()) << c.what;
    }
}

// A 503 with Retry-After 120 must wait exactly 120 s: the earliest deadline is now + 120 s, and no
// second request is sent until it passes.
TEST_F(OllamaClientTest, RetryAfterIsWaitedAsGiven) {
    server.enqueue(status(503, R"({"error":"loading"})", {{"Retry-After", "120"}}));
    server.enqueue(ndjson({content("ready"), kDone}));
    auto handle = start(make());
    // The earliest timer is the wait of exactly 120 s; nothing is sent before it ends.
    ASSERT_TRUE(clock->wait_for_timer_within(120s, kRealLimit));
    ASSERT_EQ(clock->next_deadline(), clock->now() + 120s);
    EXPECT_EQ(server.requests().size(), 1u);
    clock->advance(120s);
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::TextDelta{"ready"}, ProviderEvent::Usage{TokenUsage{30, 4, 0}},
                                      ProviderEvent::Finish{false}}));
}

TEST_F(OllamaClientTest, ABreakBeforeContentReopensUpToThreeConnections) {
    // A first line without content, then a reset: the reopened reply is the one delivered.
    server.enqueue(ndjson({content("")}, Ending::Reset));
    server.enqueue(ndjson({content("second"), kDone}));
    auto handle = start(make());
    // The first reconnect is the only timer due within 1 s.
    advance_to_timer_within(1s);
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::TextDelta{"second"}, ProviderEvent::Usage{TokenUsage{30, 4, 0}},
                                      ProviderEvent::Finish{false}}));
    EXPECT_EQ(server.requests().size(), 2u);

    // Three resets in a row: the first attempt plus reconnects after timers due within 1 s and 2
    // s, then an Error event. That makes 2 + 3 = 5 requests in the test.
    for (int i = 0; i < 3; ++i) server.enqueue(ndjson({content("")}, Ending::Reset));
    auto again = start(make());
    advance_to_timer_within(1s);
    advance_to_timer_within(2s);
    Outcome const failed = finish(again);
    ASSERT_EQ(failed.events.size(), 1u);
    auto const* error = failed.events[0].get_if<ProviderEvent::Error>();
    ASSERT_NE(error, nullptr);
    // The stream had opened, so the give-up arrives as an Error event with code
    // stream_transport_interrupted, not as a call failure.
    EXPECT_TRUE(error->error.message.starts_with("网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。"))
        << error->error.message;
    EXPECT_EQ(error->error.code, "stream_transport_interrupted");
    EXPECT_EQ(server.requests().size(), 5u);
}

// Once text has reached the consumer, a reset is not retried: the partial text stays, an Error
// follows, and only one request is made.
TEST_F(OllamaClientTest, ABreakAfterTextIsReportedAtOnce) {
    server.enqueue(ndjson({content("partial")}, Ending::Reset));
    Outcome const outcome = run(make());
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[0], ProviderEvent{ProviderEvent::TextDelta{"partial"}});
    auto const* error = outcome.events[1].get_if<ProviderEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.message.starts_with("响应中断:")) << error->error.message;
    EXPECT_EQ(server.requests().size(), 1u);
}

// After a line has arrived the idle limit (50 s) applies, and the stall ends with the stream idle
// timeout error after the text already read.
TEST_F(OllamaClientTest, SilenceEndsWithTheIdleTimeout) {
    server.enqueue(ndjson({content("so far")}, Ending::Stall));
    auto handle = start(make([](OllamaConfig& c) {
        c.first_chunk_timeout = 100s;
        c.idle_timeout = 50s;
    }));
    advance_to_timer_within(50s);
    Outcome const outcome = finish(handle);
    EXPECT_EQ(outcome.events,
              (Events{ProviderEvent::TextDelta{"so far"}, ProviderEvent::Error{retry::stream_idle_timeout_error()}}));

    // Headers and then nothing: the first-chunk limit applies.
    server.enqueue(ndjson({}, Ending::Stall));
    auto silent = start(make([](OllamaConfig& c) {
        c.first_chunk_timeout = 100s;
        c.idle_timeout = 500s;
    }));
    advance_to_timer_within(100s);
    EXPECT_EQ(finish(silent).events, (Events{ProviderEvent::Error{retry::stream_idle_timeout_error()}}));
}

// An error line ends the stream at once even though the server stalls; its text comes back
// prefixed "provider error: ".
TEST_F(OllamaClientTest, AnErrorLineEndsTheStream) {
    server.enqueue(ndjson({R"({"error":"out of memory"})"}, Ending::Stall));
    Outcome const outcome = run(make());
    ProviderFailure expected;
    expected.message = "provider error: out of memory";
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::Error{expected}}));
}

// A 200 with an HTML body is neither retried nor a call failure: it arrives as one Error with code
// not_an_event_stream, and the line feeds in the excerpt become spaces.
TEST_F(OllamaClientTest, ABodyThatIsNoStreamIsReportedAtOnce) {
    server.enqueue(status(200, "<html>\n<body>Sign in to continue</body>\n</html>", {{"Content-Type", "text/html"}}));
    Outcome const outcome = run(make());
    ASSERT_FALSE(outcome.failure);
    ProviderFailure const expected =
        make_failure(provider::not_a_stream_text(false, server.url("/api/chat"), "text/html",
                                                 "<html> <body>Sign in to continue</body> </html>", std::nullopt),
                     "not_an_event_stream");
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::Error{expected}}));
    EXPECT_EQ(server.requests().size(), 1u);
}

// stop_after 1 makes collect return after the first event and drop the stream while the server
// stalls; the server's first client must then see its connection close.
TEST_F(OllamaClientTest, DroppingTheStreamClosesTheConnection) {
    server.enqueue(ndjson({content("one")}, Ending::Stall));
    auto handle = start(make(), {}, 1);
    EXPECT_EQ(finish(handle).events.size(), 1u);
    EXPECT_TRUE(server.wait_for_client_close(0, kRealLimit));
}

// With NIMBRELL_WIRE_DUMP=1 in the fixture env and a dump directory set, one call writes exactly
// one file that holds the model name but not the key.
TEST_F(OllamaClientTest, TheKeyIsNotDumped) {
    TempDir dumps;
    env_vars["NIMBRELL_WIRE_DUMP"] = "1";
    server.enqueue(ndjson({content("x"), kDone}));
    ASSERT_FALSE(run(make([&](OllamaConfig& c) {
                     c.api_key = kApiKey;
                     c.wire_dump_dir = dumps.path();
                 })).failure);
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dumps.path())) {
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("\"qwen3\""), std::string::npos);
        EXPECT_EQ(text.str().find(kApiKey), std::string::npos);
    }
    EXPECT_EQ(files, 1u);
}

} // namespace
} // namespace nimbrell::ollama
