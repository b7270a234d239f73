#include "engine/capabilities/provider/anthropic/anthropic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/async/runtime.hpp"
#include "base/json/write.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/error_texts.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "testing/http_server.hpp"
#include "testing/stream_batches.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::anthropic {
namespace {

namespace async = korvane::async;
namespace http = korvane::http;
namespace json = korvane::json;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempDir;
using Framing = ScriptedResponse::Framing;
using Ending = ScriptedResponse::Ending;
using namespace std::chrono_literals;
using Events = std::vector<ProviderEvent>;

constexpr char const* kApiKey = "sk-ant-api03-secret-test-key";
// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kRealLimit = 20s;

// Keeps every diagnostic record.
class AnthropicSink final : public diag::DiagnosticSink {
public:
    bool wants(diag::Level) const override { return true; }
    void write(diag::Record record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (auto const& r : records_) out.push_back(r.message);
        return out;
    }
    // Every message and field value as one text.
    std::string everything() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (auto const& r : records_) {
            out += r.message + "\n";
            for (auto const& f : r.fields) out += f.name + "=" + diag::to_text(f.value) + "\n";
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<diag::Record> records_;
};

// What a chat call gave: the open's failure, or the events of its stream.
struct Outcome {
    std::optional<ProviderFailure> failure;
    Events events;
};

async::Task<Outcome> collect(std::shared_ptr<ProviderShared> shared, std::vector<Message> messages,
                             std::vector<ToolDefinition> tools, RequestOptions options, CallOptions call,
                             std::size_t stop_after = SIZE_MAX) {
    Outcome out;
    auto stream = co_await chat(shared, messages, tools, options, call);
    if (!stream) {
        out.failure = stream.error();
        co_return out;
    }
    while (out.events.size() < stop_after) {
        auto event = co_await (*stream)->next();
        if (!event) break;
        out.events.push_back(std::move(*event));
    }
    co_return out; // the stream goes here, whether it ended or not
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
    co_return co_await korvane::testing::read_in_batches(std::move(stream), first_alone);
}

std::string anthropic_sse(std::vector<std::string> const& data) {
    std::string body;
    for (auto const& d : data)
        body += "event: " + json::Value::parse(d).value("type", std::string()) + "\ndata: " + d + "\n\n";
    return body;
}

// The body in pieces of `size` bytes.
std::vector<std::string> pieces_of(std::string const& body, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < body.size(); at += size) out.push_back(body.substr(at, size));
    return out;
}

ScriptedResponse event_stream(std::string const& body, std::size_t piece = 7, Ending ending = Ending::Complete) {
    ScriptedResponse response = ScriptedResponse::pieces(pieces_of(body, piece), Framing::Chunked, 0ms);
    response.headers = {{"Content-Type", "text/event-stream"}};
    response.ending = ending;
    return response;
}

ScriptedResponse status(std::uint16_t code, std::string body, http::Headers headers = {}) {
    ScriptedResponse response = ScriptedResponse::text(code, std::move(body));
    response.headers = std::move(headers);
    return response;
}

std::string start_event(std::string const& id) {
    return R"({"type":"message_start","message":{"id":")" + id +
           R"(","usage":{"input_tokens":12,"cache_read_input_tokens":100,"cache_creation_input_tokens":3,"output_tokens":1}}})";
}

std::string text_delta(int index, std::string const& text) {
    return R"({"type":"content_block_delta","index":)" + std::to_string(index) +
           R"(,"delta":{"type":"text_delta","text":)" + json::Value(text).dump() + "}}";
}

std::string const kTextStart = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
std::string const kAnthropicStop = R"({"type":"message_stop"})";
std::string const kEndTurn =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})";

ProviderFailure failure(std::string message, std::optional<std::string> code, std::optional<std::uint16_t> status_code,
                        std::uint32_t attempt, bool retryable,
                        std::optional<std::uint64_t> retry_after = std::nullopt) {
    return make_failure(std::move(message), std::move(code), status_code, attempt, retryable, retry_after);
}

class AnthropicClientTest : public ::testing::Test {
protected:
    std::shared_ptr<ProviderShared> make(std::function<void(AnthropicConfig&)> const& tweak = {},
                                         std::string base_url = {}) {
        AnthropicConfig config(kApiKey, base_url.empty() ? server.url("/") : base_url, "claude-sonnet-4-5");
        config.diagnostics = sink;
        if (tweak) tweak(config);
        config.env = env();
        auto provider = new_provider(runtime, std::move(config));
        EXPECT_TRUE(provider.has_value());
        return provider ? (*provider)->shared() : nullptr;
    }

    http::EnvLookup env() {
        return [vars = env_vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    }

    async::JoinHandle<Outcome> start(std::shared_ptr<ProviderShared> shared,
                                     std::vector<Message> messages = {message::user_message("hi")},
                                     CallOptions call = {}, std::size_t stop_after = SIZE_MAX) {
        return runtime.spawn(collect(std::move(shared), std::move(messages), {}, RequestOptions{}, call, stop_after));
    }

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

    Outcome run(std::shared_ptr<ProviderShared> shared, std::vector<Message> messages = {message::user_message("hi")},
                CallOptions call = {}) {
        auto handle = start(std::move(shared), std::move(messages), call);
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

    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    std::shared_ptr<AnthropicSink> sink = std::make_shared<AnthropicSink>();
    std::map<std::string, std::string> env_vars;
    HttpServer server;
    // Last, so that it goes first: every client and task goes before the server and the clock.
    async::Runtime runtime{async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1, .clock = clock}};
};

// A reply with reasoning and its signature, text in two pieces, a tool call whose input comes in
// two pieces and another in one, usage and the stop, as event data.
std::vector<std::string> two_call_reply(std::string const& id) {
    return {
        start_event(id),
        R"({"type":"ping"})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Two files."}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        text_delta(1, "Reading "),
        text_delta(1, "both."),
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"read","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})",
        R"({"type":"content_block_stop","index":2})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"read","input":{}}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"path\":\"b.txt\"}"}})",
        R"({"type":"content_block_stop","index":3})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})",
        kAnthropicStop,
    };
}

TEST_F(AnthropicClientTest, StreamsAWholeReplyOverTheWire) {
    std::vector<std::string> const data = two_call_reply("msg_wire");
    server.enqueue(event_stream(anthropic_sse(data), 5));
    auto shared = make([](AnthropicConfig& c) { c.thinking = true; }, server.url("/"));
    AnthropicProvider provider(shared);
    provider.set_session_id("sess-1");
    provider.set_session_id("sess-2");
    std::vector<Message> const messages = {message::system_message("Be brief."), message::user_message("read a and b")};
    std::vector<ToolDefinition> const tools = {
        {"read", "Reads a file", json::Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
    auto handle = runtime.spawn(collect(shared, messages, tools, RequestOptions{}, CallOptions{}));
    Outcome const outcome = finish(handle);

    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    Events const expected = {
        ProviderEvent::ResponseId{"msg_wire"},
        ProviderEvent::ReasoningDelta{"Two files."},
        ProviderEvent::ReasoningBlockEnd{"c2ln", "anthropic"},
        ProviderEvent::TextDelta{"Reading "},
        ProviderEvent::TextDelta{"both."},
        ProviderEvent::ToolCallDelta{2, std::nullopt, std::nullopt, "{\"path\":"},
        ProviderEvent::ToolCallDelta{2, std::nullopt, std::nullopt, "\"a.txt\"}"},
        ProviderEvent::ToolCall{{"toolu_a", "read", "{\"path\":\"a.txt\"}"}},
        ProviderEvent::ToolCallDelta{3, std::nullopt, std::nullopt, "{\"path\":\"b.txt\"}"},
        ProviderEvent::ToolCall{{"toolu_b", "read", "{\"path\":\"b.txt\"}"}},
        ProviderEvent::Usage{TokenUsage{115, 42, 100}},
        ProviderEvent::Finish{false},
    };
    EXPECT_EQ(outcome.events, expected);

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/v1/messages");
    EXPECT_EQ(http::find_header(request.headers, "x-api-key"), kApiKey);
    EXPECT_EQ(http::find_header(request.headers, "anthropic-version"), "2023-06-01");
    EXPECT_EQ(http::find_header(request.headers, "content-type"), "application/json");
    EXPECT_EQ(http::find_header(request.headers, "x-nimbrell-session-id"), "sess-1");
    EXPECT_EQ(http::find_header(request.headers, "user-agent"), "nimbrell");
    EXPECT_EQ(
        request.body,
        R"({"max_tokens":4096,"messages":[{"content":[{"cache_control":{"type":"ephemeral"},"text":"read a and b","type":"text"}],"role":"user"}],)"
        R"("model":"claude-sonnet-4-5","stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
        R"("thinking":{"type":"adaptive"},)"
        R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"Reads a file","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"},"name":"read"}]})");
}

TEST_F(AnthropicClientTest, BatchesHoldTheSameEventsAsOneByOne) {
    std::string const body = anthropic_sse(two_call_reply("msg_batch"));
    struct Case {
        char const* what;
        std::size_t piece; // bytes per body chunk the server sends
        bool first_alone;
    };
    Case const cases[] = {
        {"small pieces", 5, false},
        {"the body in one piece", body.size(), false},
        {"the first event by next, the rest in batches", body.size(), true},
    };
    auto const thinking = [](AnthropicConfig& config) { config.thinking = true; };
    for (auto const& c : cases) {
        server.enqueue(event_stream(body, c.piece));
        Outcome const one_by_one = run(make(thinking));
        ASSERT_FALSE(one_by_one.failure) << c.what;
        ASSERT_FALSE(one_by_one.events.empty()) << c.what;
        EXPECT_EQ(one_by_one.events.back(), ProviderEvent{ProviderEvent::Finish{false}}) << c.what;

        server.enqueue(event_stream(body, c.piece));
        auto shared = make(thinking);
        auto handle = runtime.spawn(collect_batches(shared, c.first_alone));
        Batches const batched = finish(handle);
        ASSERT_FALSE(batched.failure) << c.what;
        EXPECT_EQ(batched.events, one_by_one.events) << c.what;
        // The held response id comes out together with the first reasoning: some call took more
        // than one event.
        EXPECT_LT(batched.reads, batched.events.size()) << c.what;
        EXPECT_TRUE(batched.ended_quietly) << c.what;
    }
}

TEST_F(AnthropicClientTest, FailedStatusesGiveTheAccountTextsAndRetryOnlyWhatIsWorthIt) {
    std::string const html_page =
        "<html><head><title>502</title></head><body>" + std::string(3000, 'x') + "</body></html>";
    struct Case {
        char const* what;
        std::vector<ScriptedResponse> responses;
        std::uint64_t attempts;
        CallOptions call;
        ProviderFailure expected;
    };
    CallOptions no_429;
    no_429.no_retry_on_429 = true;
    std::vector<Case> const cases = {
        {"401 echoing the key",
         {status(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key: )" +
                          std::string(kApiKey) + R"("}})")},
         3,
         {},
         failure("API key 未授权或已失效（HTTP 401）：[authentication_error] invalid x-api-key: ***",
                 "authentication_error", 401, 1, false)},
        {"401 echoing the key as the error type",
         {status(401, R"({"type":"error","error":{"type":")" + std::string(kApiKey) + R"(","message":"bad"}})")},
         3,
         {},
         failure("API key 未授权或已失效（HTTP 401）：[***] bad", "***", 401, 1, false)},
        {"400 is final",
         {status(400,
                 R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too large"}})")},
         3,
         {},
         failure("HTTP 400: [invalid_request_error] max_tokens: too large", "invalid_request_error", 400, 1, false)},
        {"402 hides the body",
         {status(402, R"({"error":{"type":"billing_error","message":"pay"}})")},
         3,
         {},
         failure("账户余额不足（HTTP 402）", "billing_error", 402, 1, false)},
        {"a long HTML page, once",
         {status(500, html_page)},
         1,
         {},
         failure("HTTP 500: " + html_page.substr(0, 2048) + "…", std::nullopt, 500, 1, true)},
        {"an exhausted quota is not retried and has no status",
         {status(503, R"({"type":"error","error":{"type":"overloaded_error","message":"Quota exceeded"}})")},
         3,
         {},
         failure("HTTP 503: [overloaded_error] Quota exceeded", "overloaded_error", std::nullopt, 1, false)},
        {"429 with the no-retry switch",
         {status(429, "slow down", {{"Retry-After", "3"}})},
         3,
         no_429,
         failure("HTTP 429: slow down", std::nullopt, 429, 1, true, 3)},
        {"529 on every attempt",
         {status(529, "overloaded"), status(529, "overloaded"), status(529, "overloaded", {{"Retry-After", "1"}})},
         3,
         {},
         failure("HTTP 529: overloaded", std::nullopt, 529, 3, true, 1)},
    };
    for (auto const& c : cases) {
        std::size_t const before = server.requests().size();
        for (auto const& r : c.responses) server.enqueue(r);
        auto shared = make([&](AnthropicConfig& config) { config.retry.attempts = c.attempts; });
        auto handle = start(shared, {message::user_message("hi")}, c.call);
        for (std::size_t i = 1; i < c.responses.size(); ++i)
            advance_to_timer_within(10s); // the back-off before each retry
        Outcome const outcome = finish(handle);
        ASSERT_TRUE(outcome.failure) << c.what;
        EXPECT_EQ(*outcome.failure, c.expected) << c.what << ": " << outcome.failure->message;
        EXPECT_EQ(server.requests().size() - before, c.responses.size()) << c.what;
    }
}

TEST_F(AnthropicClientTest, RetryAfterIsWaitedBeforeTheNextAttempt) {
    server.enqueue(status(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"later"}})",
                          {{"Retry-After", "3"}}));
    server.enqueue(
        event_stream(anthropic_sse({start_event("msg_2"), kTextStart, text_delta(0, "ok"), kEndTurn, kAnthropicStop})));
    auto handle = start(make());
    // The only timer due within 5 s is the wait of exactly 3 s; nothing is sent before it ends.
    ASSERT_TRUE(clock->wait_for_timer_within(5s, kRealLimit));
    ASSERT_EQ(clock->next_deadline(), clock->now() + 3s);
    EXPECT_EQ(server.requests().size(), 1u);
    clock->advance(3s);
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::ResponseId{"msg_2"}, ProviderEvent::TextDelta{"ok"},
                                      ProviderEvent::Usage{TokenUsage{115, 9, 100}}, ProviderEvent::Finish{false}}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AnthropicClientTest, ASilentServerGetsOneFreshPoolThenTheBudgetEndsTheOpen) {
    // First: silent, then an answer on the rebuilt pool.
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    server.enqueue(event_stream(
        anthropic_sse({start_event("msg_r"), kTextStart, text_delta(0, "back"), kEndTurn, kAnthropicStop})));
    auto shared = make([](AnthropicConfig& c) { c.header_timeout = 10s; });
    auto handle = start(shared);
    ASSERT_TRUE(server.wait_for_requests(1, kRealLimit));
    advance_to_timer_within(10s); // the header time-out
    advance_to_timer_within(1s);  // the back-off
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure) << outcome.failure->message;
    EXPECT_EQ(outcome.events.size(), 4u);
    EXPECT_EQ(server.connection_count(), 2u);
    auto const messages = sink->messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "provider response headers timed out"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "provider connection pool rebuilt"), messages.end());

    // Silent throughout: the second attempt's header wait outlasts the budget of two time-outs.
    for (int i = 0; i < 3; ++i) server.enqueue(silent);
    auto again = start(shared);
    ASSERT_TRUE(server.wait_for_requests(3, kRealLimit));
    advance_to_timer_within(10s);
    advance_to_timer_within(1s);
    ASSERT_TRUE(server.wait_for_requests(4, kRealLimit));
    advance_to_timer_within(10s); // the budget, due before the second header time-out
    Outcome const timed_out = finish(again);
    ASSERT_TRUE(timed_out.failure);
    EXPECT_EQ(*timed_out.failure, failure("等待响应头超时：连接恢复与重试总等待已达到 20s，请稍后重试", "open_timeout",
                                          std::nullopt, 0, false));
    auto const after = sink->messages();
    EXPECT_NE(std::find(after.begin(), after.end(), "provider open retry budget exhausted"), after.end());
}

TEST_F(AnthropicClientTest, OneAttemptThatTimesOutGivesTheHeaderText) {
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    auto handle = start(make([](AnthropicConfig& c) {
        c.header_timeout = 10s;
        c.retry.attempts = 1;
    }));
    ASSERT_TRUE(server.wait_for_requests(1, kRealLimit));
    advance_to_timer_within(10s);
    Outcome const outcome = finish(handle);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(*outcome.failure,
              failure("open failed: 等待首字节超过 10s(网关无响应)", "open_timeout", std::nullopt, 1, true));
}

TEST_F(AnthropicClientTest, AnUnreachableServerIsRetriedThenReported) {
    std::string closed_url;
    {
        HttpServer gone;
        closed_url = gone.url("/");
    }
    auto handle = start(make({}, closed_url));
    advance_to_timer_within(2s);
    advance_to_timer_within(2s);
    Outcome const outcome = finish(handle);
    ASSERT_TRUE(outcome.failure);
    EXPECT_TRUE(outcome.failure->message.starts_with("open failed: ")) << outcome.failure->message;
    EXPECT_EQ(outcome.failure->attempt, 3u);
    EXPECT_TRUE(is_retryable(*outcome.failure));
}

TEST_F(AnthropicClientTest, AResetBeforeContentReopensAndAbandonedIdsNeverShow) {
    auto reset_after_start = [](std::string const& id) {
        return event_stream(anthropic_sse({start_event(id), R"({"type":"ping"})"}), 1000, Ending::Reset);
    };
    server.enqueue(reset_after_start("msg_abandoned"));
    server.enqueue(event_stream(
        anthropic_sse({start_event("msg_kept"), kTextStart, text_delta(0, "fine"), kEndTurn, kAnthropicStop})));
    auto handle = start(make());
    advance_to_timer_within(1s); // the back-off before the reopen
    Outcome const outcome = finish(handle);
    ASSERT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::ResponseId{"msg_kept"}, ProviderEvent::TextDelta{"fine"},
                                      ProviderEvent::Usage{TokenUsage{115, 9, 100}}, ProviderEvent::Finish{false}}));
    EXPECT_EQ(server.requests().size(), 2u);

    // Three resets: two reopens, then the stream error naming them.
    for (auto id : {"a", "b", "c"}) server.enqueue(reset_after_start(id));
    auto again = start(make());
    advance_to_timer_within(1s);
    advance_to_timer_within(2s);
    Outcome const failed = finish(again);
    ASSERT_FALSE(failed.failure);
    ASSERT_EQ(failed.events.size(), 2u);
    // The last response's id is held back until its error and comes just before it.
    EXPECT_EQ(failed.events[0], ProviderEvent{ProviderEvent::ResponseId{"c"}});
    auto const* error = failed.events[1].get_if<ProviderEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.message.starts_with("网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。"))
        << error->error.message;
    EXPECT_EQ(error->error.code, "stream_transport_interrupted");
    EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(AnthropicClientTest, ACutAfterContentIsReportedAndACutAfterTheStopReasonIsNot) {
    server.enqueue(
        event_stream(anthropic_sse({start_event("m"), kTextStart, text_delta(0, "half")}), 1000, Ending::Reset));
    Outcome const cut = run(make());
    ASSERT_FALSE(cut.failure);
    ASSERT_EQ(cut.events.size(), 3u);
    auto const* error = cut.events[2].get_if<ProviderEvent::Error>();
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(error->error.message.starts_with("响应中断:为避免重复输出或工具执行,未自动重放"))
        << error->error.message;
    EXPECT_EQ(server.requests().size(), 1u);

    server.enqueue(event_stream(anthropic_sse({start_event("m"), kTextStart, text_delta(0, "all"), kEndTurn}), 1000,
                                Ending::Reset));
    Outcome const late = run(make());
    ASSERT_FALSE(late.failure);
    EXPECT_EQ(late.events, (Events{ProviderEvent::ResponseId{"m"}, ProviderEvent::TextDelta{"all"},
                                   ProviderEvent::Usage{TokenUsage{115, 9, 100}}, ProviderEvent::Finish{false}}));
}

TEST_F(AnthropicClientTest, ASilentBodyEndsWithTheIdleTimeout) {
    server.enqueue(
        event_stream(anthropic_sse({start_event("m"), kTextStart, text_delta(0, "so far")}), 1000, Ending::Stall));
    auto handle = start(make([](AnthropicConfig& c) {
        c.first_chunk_timeout = 100s;
        c.idle_timeout = 50s;
    }));
    advance_to_timer_within(50s); // only the idle wait is due that soon
    Outcome const outcome = finish(handle);
    ASSERT_EQ(outcome.events.size(), 3u);
    EXPECT_EQ(outcome.events[2], ProviderEvent{ProviderEvent::Error{retry::stream_idle_timeout_error()}});
}

TEST_F(AnthropicClientTest, AnErrorEventEndsTheStreamAtOnce) {
    std::string const error = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
    server.enqueue(event_stream(anthropic_sse({start_event("m"), error}), 1000, Ending::Stall));
    Outcome const outcome = run(make());
    ProviderFailure expected;
    expected.message = "provider error: [overloaded_error] Overloaded";
    expected.code = "overloaded_error";
    EXPECT_EQ(outcome.events, (Events{ProviderEvent::ResponseId{"m"}, ProviderEvent::Error{expected}}));

    // The key echoed as the error's type is scrubbed from both texts.
    std::string const key(kApiKey);
    server.enqueue(event_stream(anthropic_sse({start_event("m"), R"({"type":"error","error":{"type":")" + key +
                                                                     R"(","message":"bad )" + key + "\"}}"}),
                                1000, Ending::Stall));
    Outcome const echoed = run(make());
    expected.message = "provider error: [***] bad ***";
    expected.code = "***";
    EXPECT_EQ(echoed.events, (Events{ProviderEvent::ResponseId{"m"}, ProviderEvent::Error{expected}}));
}

TEST_F(AnthropicClientTest, ABodyThatIsNoEventStreamIsReportedAtOnce) {
    std::string const url = server.url("/v1/messages");
    struct Case {
        char const* what;
        std::string content_type;
        std::string body;
        ProviderFailure expected;
    };
    Case const cases[] = {
        {"a captive portal's page", "text/html", "<!DOCTYPE html>\n<html><body>Sign in to continue</body></html>\n",
         failure(provider::not_a_stream_text(false, url, "text/html",
                                             "<!DOCTYPE html> <html><body>Sign in to continue</body></html>",
                                             std::nullopt),
                 "not_an_event_stream", std::nullopt, 0, false)},
        {"an error object", "application/json",
         R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
         failure(provider::upstream_error_text(false, "[overloaded_error] busy", url), "upstream_error_body",
                 std::nullopt, 0, true)},
    };
    for (auto const& c : cases) {
        std::size_t const before = server.requests().size();
        server.enqueue(status(200, c.body, {{"Content-Type", c.content_type}}));
        Outcome const outcome = run(make());
        ASSERT_FALSE(outcome.failure) << c.what;
        EXPECT_EQ(outcome.events, (Events{ProviderEvent::Error{c.expected}})) << c.what;
        EXPECT_EQ(server.requests().size() - before, 1u) << c.what;
    }
}

TEST_F(AnthropicClientTest, DroppingTheStreamClosesTheConnection) {
    server.enqueue(
        event_stream(anthropic_sse({start_event("m"), kTextStart, text_delta(0, "first")}), 1000, Ending::Stall));
    auto handle = start(make(), {message::user_message("hi")}, {}, 2);
    Outcome const outcome = finish(handle);
    EXPECT_EQ(outcome.events.size(), 2u);
    EXPECT_TRUE(server.wait_for_client_close(0, kRealLimit));
}

TEST_F(AnthropicClientTest, TheKeyIsNeitherDumpedNorLogged) {
    TempDir dumps;
    env_vars["NIMBRELL_WIRE_DUMP"] = "1";
    server.enqueue(status(401, std::string("bad key ") + kApiKey));
    auto shared = make([&](AnthropicConfig& c) { c.wire_dump_dir = dumps.path(); });
    Outcome const outcome = run(shared);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->message.find(kApiKey), std::string::npos);
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dumps.path())) {
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("claude-sonnet-4-5"), std::string::npos);
        EXPECT_EQ(text.str().find(kApiKey), std::string::npos);
        EXPECT_TRUE(entry.path().filename().string().ends_with("-claude-sonnet-4-5.req.json"));
    }
    EXPECT_EQ(files, 1u);
    EXPECT_FALSE(sink->everything().empty());
    EXPECT_EQ(sink->everything().find(kApiKey), std::string::npos);
}

} // namespace
} // namespace nimbrell::anthropic
