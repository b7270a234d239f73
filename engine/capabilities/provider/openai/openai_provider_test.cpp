// The OpenAI-compatible provider against a scripted chat-completions server on 127.0.0.1: whole
// chat calls, the open loop's retries and time-outs, credential refresh, reconnects, cancellation
// and what reaches the diagnostic records.
#include "engine/capabilities/provider/openai/openai_compat.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/json/write.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::openai_compat {
namespace {

namespace async = korvane::async;
namespace http = korvane::http;
using namespace std::chrono_literals;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;
using E = ProviderEvent;
using Framing = ScriptedResponse::Framing;
using Ending = ScriptedResponse::Ending;

// A fixed, distinctive key, so any leak of it into diagnostic records, failure messages, codes or
// wire dumps can be found by plain substring search.
constexpr char kKey[] = "sk-test-SECRET-9f8e7d";
// Only turns a hang into a failure; nothing here measures speed.
constexpr auto kLimit = 20s;

// Collects every record the provider writes, behind a mutex, because the runtime writes from its
// own threads while the test thread reads. Every reader works on a copied snapshot from records(),
// so no lock is held while a test looks at the result.
class RecordingSink final : public diag::DiagnosticSink {
public:
    // Accepting every level means a missing record reflects the provider's behaviour, not a level
    // filter in the sink.
    bool wants(diag::Level) const override { return true; }
    void write(diag::Record record) override {
        std::lock_guard guard(lock_);
        records_.push_back(std::move(record));
    }
    std::vector<diag::Record> records() const {
        // Returns a copy under the lock. named, phases and all_text each go through this snapshot.
        std::lock_guard guard(lock_);
        return records_;
    }
    // The records with this message, in order.
    std::vector<diag::Record> named(std::string_view message) const {
        std::vector<diag::Record> out;
        for (auto const& r : records()) {
            if (r.message == message) out.push_back(r);
        }
        return out;
    }
    // The "phase" fields of the timing records, in order.
    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        // Records come back in the order they were written, so comparing against a list checks
        // both which phases appear and their sequence. Each timing record is read as having a
        // phase field.
        for (auto const& r : named("provider request timing"))
            out.push_back(diag::to_text(*diag::find_field(r, "phase")));
        return out;
    }
    // Every record as one text: message, fields and span fields.
    std::string all_text() const {
        std::string text;
        for (auto const& r : records()) {
            text += r.message;
            // Fields are flattened as " name=value", and the span's fields are added too, so a
            // search for the key covers every value attached to a record.
            for (auto const& f : r.fields) text += " " + f.name + "=" + diag::to_text(f.value);
            if (r.span) {
                for (auto const& f : r.span->fields) text += " " + f.name + "=" + diag::to_text(f.value);
            }
            text += "\n";
        }
        return text;
    }

private:
    mutable std::mutex lock_;
    std::vector<diag::Record> records_;
};

std::string sse(std::string_view json) {
    // Frames one server-sent event: a "data: " line holding the JSON, then the blank line that
    // ends the event. For example, sse("{}") gives "data: {}\n\n".
    return "data: " + std::string(json) + "\n\n";
}

std::string text_chunk(std::string_view content) {
    // Each chunk carries id "resp-1" and model "m-served", which is why the streamed-answer test
    // expects ResponseId and Model ahead of the text. The content goes through the JSON writer, so
    // quotes or newlines in it stay valid JSON.
    return sse(R"({"id":"resp-1","model":"m-served","choices":[{"delta":{"content":)" +
               korvane::json::Value(std::string(content)).dump() + "}}]}");
}

std::string const kFinish = sse(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
// kFinish ends the choice with reason "stop" and kUsage reports 12 prompt and 4 completion tokens,
// which the tests receive as Usage{{12, 4, 0}}. The checks expect Usage ahead of Finish even
// though kFinish is sent first.
std::string const kUsage = sse(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":4}})");
std::string const kDone = "data: [DONE]\n\n";

ScriptedResponse event_stream_response(std::vector<std::string> const& parts, Ending ending = Ending::Complete) {
    // Each part becomes its own chunk of a chunked event-stream body. The ending chooses whether
    // the server finishes the body, resets the connection or stalls after the last part.
    ScriptedResponse response = ScriptedResponse::pieces(parts, Framing::Chunked);
    response.headers.push_back({"Content-Type", "text/event-stream"});
    response.ending = ending;
    return response;
}

ScriptedResponse answer(std::string_view text) {
    // A complete successful reply: one text chunk, then the finish, the usage and the done marker.
    return event_stream_response({text_chunk(text), kFinish, kUsage, kDone});
}

ScriptedResponse status_response(std::uint16_t status, std::string body, http::Headers headers = {}) {
    // A plain-text reply with the given status. The extra headers carry things such as Retry-After
    // for the 429 cases.
    ScriptedResponse response = ScriptedResponse::text(status, std::move(body));
    response.reason = "Status";
    for (auto& h : headers) response.headers.push_back(std::move(h));
    return response;
}

std::optional<std::string> header_of(korvane::testing::RecordedRequest const& request, std::string_view name) {
    // Returns an owned optional so EXPECT_EQ can compare it with a string, and a missing header
    // compares as nullopt.
    if (auto value = http::find_header(request.headers, name)) return std::string(*value);
    return std::nullopt;
}

using ChatResult = std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>;

struct Outcome {
    // open_failure is set only when chat_with itself failed. Failures after a successful open
    // arrive instead as Error events in events.
    std::optional<ProviderFailure> open_failure;
    std::vector<ProviderEvent> events;
};

// Reads the whole reply event by event, or in batches (then checks that the end leaves the batch
// as it was: a sentinel event stays in it).
async::Task<Outcome> chat_and_read(std::shared_ptr<OpenAiCompatProvider> provider, std::vector<Message> messages,
                                   ChatOptions options, bool batched = false) {
    // An open failure ends the read with no events. Otherwise the stream is drained either one
    // event at a time or in batches.
    Outcome out;
    ChatResult opened = co_await provider->chat_with(messages, {}, std::move(options));
    if (!opened) {
        out.open_failure = opened.error();
        co_return out;
    }
    if (!batched) {
        while (auto event = co_await (*opened)->next()) out.events.push_back(std::move(*event));
        co_return out;
    }
    std::vector<ProviderEvent> batch;
    // The reader clears the batch between pulls, so each event is counted once. Every pull that
    // returns true must hand over at least one event.
    while (co_await (*opened)->next_batch(batch)) {
        EXPECT_FALSE(batch.empty());
        for (auto& event : batch) out.events.push_back(std::move(event));
        batch.clear();
    }
    // One more pull is made after the end with a sentinel already in the batch. The pull must
    // return false and leave the caller's vector exactly as it was, neither cleared nor extended.
    batch.push_back(E::Malformed{});
    EXPECT_FALSE(co_await (*opened)->next_batch(batch));
    EXPECT_EQ(batch, std::vector<ProviderEvent>{E::Malformed{}});
    co_return out;
}

// Races the task against kLimit on the given clock. A time-out yields nullopt, so a hang turns
// into a reported failure instead of a stuck test.
template <class T>
async::Task<std::optional<T>> bounded(async::Clock& clock, async::Task<T> task) {
    auto result = co_await async::with_timeout(clock, kLimit, std::move(task));
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
}

ProviderFailure const& error_of(ProviderEvent const& event) {
    // Reads the Error alternative directly. Callers first check is<E::Error>, or assert the
    // event's shape beforehand.
    return event.get_if<E::Error>()->error;
}

// Tests on the real clock, with back-off delays of a millisecond.
class OpenAiProviderTest : public ::testing::Test {
protected:
    OpenAiCompatConfig config(std::string model = "gpt-4o") {
        // The base URL ends in "/v1/", and requests are expected at "/v1/chat/completions".
        // Back-off of 1–2 ms keeps the retrying cases short on the real clock. Every provider
        // writes to the shared sink.
        OpenAiCompatConfig c = OpenAiCompatConfig::make(kKey, server.url("/v1/"), std::move(model));
        c.retry.base_delay = 1ms;
        c.retry.max_delay = 2ms;
        c.diagnostics = sink;
        return c;
    }

    std::shared_ptr<OpenAiCompatProvider> provider(OpenAiCompatConfig c) {
        // A failed construction reports its message and returns nullptr, so the test fails where
        // the provider is first used.
        auto made = new_provider(runtime, std::move(c));
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? *made : nullptr;
    }

    Outcome run(std::shared_ptr<OpenAiCompatProvider> p, std::vector<Message> messages = {message::user_message("hi")},
                ChatOptions options = {}, bool batched = false) {
        // Blocks the test thread on the whole call, bounded by kLimit. On a time-out it adds a
        // failure and returns an empty Outcome, which the caller's assertions then reject.
        auto outcome = runtime.block_on(
            bounded(runtime.clock(), chat_and_read(p, std::move(messages), std::move(options), batched)));
        if (!outcome || !*outcome) {
            ADD_FAILURE() << "the chat call did not finish";
            return {};
        }
        return std::move(**outcome);
    }

    void expect_no_key_anywhere(Outcome const& outcome) {
        // Checks the whole diagnostic text, the open failure's message and code, and the message
        // and code of every streamed Error event.
        EXPECT_EQ(sink->all_text().find(kKey), std::string::npos);
        auto const expect_clean = [](ProviderFailure const& failure) {
            EXPECT_EQ(failure.message.find(kKey), std::string::npos) << failure.message;
            EXPECT_EQ(failure.code.value_or("").find(kKey), std::string::npos) << failure.code.value_or("");
        };
        if (outcome.open_failure) expect_clean(*outcome.open_failure);
        for (auto const& e : outcome.events) {
            if (e.is<E::Error>()) expect_clean(error_of(e));
        }
    }

    HttpServer server;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    // Members are destroyed in reverse order of declaration, so the runtime is destroyed before
    // the sink and the server it was used with.
    async::Runtime runtime;
};

TEST_F(OpenAiProviderTest, AStreamedAnswerWithItsRequestAndTimingRecords) {
    server.enqueue(event_stream_response({text_chunk("Hel"), text_chunk("lo"), kFinish, kUsage, kDone}));
    auto p = provider(config());
    p->set_session_id("sess-1");
    // The request carries "sess-1", so the first session id set is the one sent, and the second
    // call does not replace it.
    p->set_session_id("sess-2");
    auto const outcome = run(p, {message::system_message("be brief"), message::user_message("hi")});
    ASSERT_FALSE(outcome.open_failure);
    // ResponseId and Model come from the first chunk's id and model fields and appear once,
    // although both text chunks carry them.
    std::vector<ProviderEvent> const expected{E::ResponseId{"resp-1"}, E::Model{"m-served"}, E::TextDelta{"Hel"},
                                              E::TextDelta{"lo"},      E::Usage{{12, 4, 0}}, E::Finish{false}};
    EXPECT_EQ(outcome.events, expected);

    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer " + std::string(kKey));
    EXPECT_EQ(header_of(requests[0], "content-type"), "application/json");
    EXPECT_EQ(header_of(requests[0], "x-nimbrell-session-id"), "sess-1");
    EXPECT_EQ(header_of(requests[0], "User-Agent"), "nimbrell");
    // The expected body lists keys in alphabetical order (content before role, messages before
    // model) and asks for usage through stream_options.
    EXPECT_EQ(requests[0].body,
              R"({"messages":[{"content":"be brief","role":"system"},{"content":"hi","role":"user"}],"model":"gpt-4o",)"
              R"("stream":true,"stream_options":{"include_usage":true}})");

    // Six timing phases in this order; first_body_chunk comes before first_text.
    std::vector<std::string> const phases{"request_start", "response_headers", "first_body_chunk", "first_text",
                                          "done",          "request_end"};
    EXPECT_EQ(sink->phases(), phases);
    auto const end = sink->named("provider request timing").back();
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "outcome")), "done");
    // "Hel" plus "lo" is 3 + 2 = 5 characters of text.
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "text_chars")), "5");
    // The end-of-request timing record and the parameters record must share a request_id, which
    // ties the records of one request together.
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "request_id")),
              diag::to_text(*diag::find_field(sink->named("provider request parameters").at(0), "request_id")));
    ASSERT_TRUE(end.span);
    EXPECT_EQ(end.span->name, "provider_request");
    expect_no_key_anywhere(outcome);
}

TEST_F(OpenAiProviderTest, BatchesHandOverTheSameEventsAsSinglePulls) {
    // Reasoning, text, two tool calls whose arguments come in pieces, usage and the finish, sent
    // in one piece (one read yields everything) and one piece per event.
    std::vector<std::string> const events{
        sse(R"({"id":"r","model":"m","choices":[{"delta":{"reasoning_content":"think"}}]})"),
        text_chunk("Hel"),
        text_chunk("lo"),
        sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"a","arguments":"{\"x\""}}]}}]})"),
        sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})"),
        sse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c2","function":{"name":"b","arguments":"{}"}}]}}]})"),
        sse(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"),
        kUsage,
        kDone};
    // whole joins all nine events, so one batched run gets the entire reply in a single chunk.
    std::string whole;
    for (auto const& e : events) whole += e;
    auto p = provider(config());
    server.enqueue(event_stream_response(events));
    // The single-pull run is the reference. Reasoning, two text pieces, tool calls, usage and
    // finish yield at least eight events.
    Outcome const single = run(p);
    ASSERT_FALSE(single.open_failure);
    ASSERT_GE(single.events.size(), 8u);
    // Two batched runs, one with a chunk per event and one with everything in one chunk. Both must
    // match the reference event for event.
    for (auto const& parts : {events, std::vector<std::string>{whole}}) {
        server.enqueue(event_stream_response(parts));
        Outcome const batched = run(p, {message::user_message("hi")}, {}, true);
        EXPECT_EQ(batched.events, single.events);
    }
    // Every event is marked on the timing record however it was handed over.
    auto const ends = sink->named("provider request timing");
    std::vector<std::string> chars;
    for (auto const& r : ends)
        if (diag::to_text(*diag::find_field(r, "phase")) == "request_end")
            chars.push_back(diag::to_text(*diag::find_field(r, "text_chars")));
    // Three request_end records, one per run, each carrying text_chars 5.
    EXPECT_EQ(chars, (std::vector<std::string>{"5", "5", "5"}));
}

TEST_F(OpenAiProviderTest, AnEmptyKeyStillSendsTheBearerHeader) {
    server.enqueue(answer("x"));
    OpenAiCompatConfig c = config();
    // With no key, the header value becomes "Bearer " followed by nothing.
    c.api_key.clear();
    (void)run(provider(std::move(c)));
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The server reads header values without their trailing blanks.
    EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer");
    // No session id was set on this provider, so the session header is left out altogether.
    EXPECT_FALSE(header_of(requests[0], "x-nimbrell-session-id"));
}

TEST_F(OpenAiProviderTest, FailedStatusesBecomeRecords) {
    struct Case {
        std::string name;
        std::vector<ScriptedResponse> responses;
        // requests is both how many requests the server should see and the expected attempt number
        // of the failure. An empty message means the call should succeed, and kind is compared
        // with the failure's code.
        std::size_t requests;
        std::string message;
        std::optional<std::string> kind;
        std::optional<std::uint16_t> status;
        bool retryable;
    };
    std::string const endpoint = server.url("/v1/chat/completions");
    std::vector<Case> cases;
    // The message format is "HTTP 400: [type/code] message", and the failure's code is taken from
    // the error's code field.
    cases.push_back(
        {"400 with a code",
         {status_response(400, R"({"error":{"message":"bad field","type":"invalid_request_error","code":"x1"}})")},
         1,
         "HTTP 400: [invalid_request_error/x1] bad field",
         "x1",
         400,
         false});
    // A 503 whose body speaks of balance is not retried: one request, no status on the failure,
    // and not retryable.
    cases.push_back({"503 out of balance",
                     {status_response(503, R"({"error":{"message":"Balance too low"}})")},
                     1,
                     "HTTP 503: Balance too low",
                     std::nullopt,
                     std::nullopt,
                     false});
    // An ordinary 404 JSON message gets the plain "HTTP 404: ..." format.
    cases.push_back({"404 model",
                     {status_response(404, R"({"error":{"message":"The model does not exist"}})")},
                     1,
                     "HTTP 404: The model does not exist",
                     std::nullopt,
                     404,
                     false});
    // A 404 body saying no endpoints were found chooses the long explanation that names the model
    // as unusable.
    cases.push_back({"404 no endpoints",
                     {status_response(404, R"({"error":{"message":"No endpoints found for x."}})")},
                     1,
                     "This model cannot be used right now (HTTP 404): the server has no endpoint for it — most likely "
                     "taken down, renamed or no longer free, or unable to serve what this request needs (such as tool "
                     "calls). Switch with /model. The server said: No endpoints found for x.",
                     std::nullopt,
                     404,
                     false});
    // A 404 with the non-JSON body "Not Found" is read as a wrong route, and the message names the
    // method and the full endpoint URL.
    cases.push_back({"404 route",
                     {status_response(404, "Not Found")},
                     1,
                     "The request address does not exist (HTTP 404): POST " + endpoint +
                         ". The base_url is most likely wrong, usually missing its version path (such as /v1 or /v4); "
                         "check this provider's base_url. The server said: Not Found",
                     std::nullopt,
                     404,
                     false});
    // A 500 is retried up to three requests. The last body ("c") is in the message, and the
    // failure stays retryable.
    cases.push_back({"500 three times",
                     {status_response(500, "a"), status_response(500, "b"), status_response(500, "c")},
                     3,
                     "HTTP 500: c",
                     std::nullopt,
                     500,
                     true});
    // A 502 followed by a good answer succeeds on the second request.
    cases.push_back(
        {"502 then fine", {status_response(502, "a"), answer("ok")}, 2, "", std::nullopt, std::nullopt, false});
    // The key echoed in the error text is replaced with "***" in the message.
    cases.push_back(
        {"key echoed back",
         {status_response(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey + R"("}})")},
         1,
         "API key 未授权或已失效（HTTP 401）：Incorrect API key provided: ***",
         std::nullopt,
         401,
         false});
    // A key echoed as type and code is masked in both places, so the failure's code becomes "***"
    // too.
    cases.push_back({"key echoed as the error's type and code",
                     {status_response(401, std::string(R"({"error":{"message":"bad key","type":")") + kKey +
                                               R"(","code":")" + kKey + R"("}})")},
                     1,
                     "API key 未授权或已失效（HTTP 401）：[***/***] bad key",
                     "***",
                     401,
                     false});
    // Every case builds a fresh provider. Request counts are taken as differences because the
    // server keeps every request across cases.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const before = server.requests().size();
        for (auto& r : c.responses) server.enqueue(std::move(r));
        auto const outcome = run(provider(config()));
        EXPECT_EQ(server.requests().size() - before, c.requests);
        if (c.message.empty()) {
            EXPECT_FALSE(outcome.open_failure);
            continue;
        }
        ASSERT_TRUE(outcome.open_failure);
        ProviderFailure const& f = *outcome.open_failure;
        EXPECT_EQ(f.message, c.message);
        EXPECT_EQ(f.code, c.kind);
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(is_retryable(f), c.retryable);
        EXPECT_EQ(f.attempt, c.requests);
        expect_no_key_anywhere(outcome);
    }
    // A failed open writes its start and its end, nothing between.
    EXPECT_EQ(sink->phases().at(0), "request_start");
    EXPECT_EQ(sink->phases().at(1), "request_end");
}

TEST_F(OpenAiProviderTest, AKeyEchoedInAStreamedErrorIsScrubbedFromEveryText) {
    std::string const key(kKey);
    server.enqueue(event_stream_response(
        {sse(R"({"error":{"message":"bad )" + key + R"(","type":")" + key + R"(","code":")" + key + R"("}})")}));
    auto const outcome = run(provider(config()));
    ASSERT_EQ(outcome.events.size(), 1u);
    ASSERT_TRUE(outcome.events[0].is<E::Error>());
    // Streamed errors use "provider error: [type/code] message", with the key masked in all three
    // parts.
    EXPECT_EQ(error_of(outcome.events[0]).message, "provider error: [***/***] bad ***");
    EXPECT_EQ(error_of(outcome.events[0]).code, "***");
    expect_no_key_anywhere(outcome);
}

TEST_F(OpenAiProviderTest, NoRetryOn429GivesUpAtOnce) {
    server.enqueue(status_response(429, "slow down", {{"Retry-After", "3"}}));
    ChatOptions options;
    // The option makes a 429 end the call after one request instead of waiting and retrying.
    options.no_retry_on_429 = true;
    auto const outcome = run(provider(config()), {message::user_message("q")}, options);
    ASSERT_TRUE(outcome.open_failure);
    EXPECT_EQ(outcome.open_failure->status, std::optional<std::uint16_t>(429));
    // retry_after is taken from the Retry-After header as 3 seconds, and the failure is still
    // classed as retryable.
    EXPECT_EQ(outcome.open_failure->retry_after, std::optional<std::uint64_t>(3));
    EXPECT_TRUE(is_retryable(*outcome.open_failure));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OpenAiProviderTest, ARefusedReasoningEffortIsTurnedOffForTheSession) {
    OpenAiCompatConfig c = config();
    // The field is sent only when send_reasoning_effort is on in the config.
    c.send_reasoning_effort = true;
    auto p = provider(std::move(c));
    ChatOptions options;
    options.reasoning_effort = ReasoningEffort::High;
    // The refusal names the argument with different capitalisation and is still recognised as
    // refusing reasoning_effort.
    server.enqueue(status_response(400, R"({"error":{"message":"Unrecognized request argument: Reasoning_Effort"}})"));
    auto const refused = run(p, {message::user_message("q")}, options);
    ASSERT_TRUE(refused.open_failure);
    EXPECT_EQ(refused.open_failure->message, kReasoningEffortRefused);
    EXPECT_EQ(refused.open_failure->status, std::optional<std::uint16_t>(400));
    EXPECT_TRUE(p->reasoning_effort_disabled());
    // The first request did carry "reasoning_effort":"high".
    EXPECT_NE(server.requests().at(0).body.find(R"("reasoning_effort":"high")"), std::string::npos);

    // Once disabled, a later 400 that mentions reasoning_effort gets the generic message, and the
    // second request carries no such field.
    server.enqueue(status_response(400, R"({"error":{"message":"reasoning_effort again"}})"));
    auto const again = run(p, {message::user_message("q")}, options);
    ASSERT_TRUE(again.open_failure);
    EXPECT_EQ(again.open_failure->message, "HTTP 400: reasoning_effort again");
    EXPECT_EQ(server.requests().at(1).body.find("reasoning_effort"), std::string::npos);
}

// Numbers every signing, so the Nth sign gives header X-Sig "sig-N" and bearer "token-N". refresh
// hands out the scripted answers in order, then false once they run out. It also records the
// bearer token it was asked to refresh.
class CountingSigner final : public RequestSigner {
public:
    explicit CountingSigner(std::vector<std::expected<bool, SignError>> refreshes) : refreshes_(std::move(refreshes)) {}

    std::expected<SignedRequest, SignError> sign(std::string_view) override {
        std::lock_guard guard(lock_);
        ++signs;
        // With fail_signing set, every sign call fails as AuthenticationUnavailable.
        if (fail_signing) return std::unexpected(SignError{SignErrorKind::AuthenticationUnavailable, "not signed in"});
        return SignedRequest{{{"X-Sig", "sig-" + std::to_string(signs)}}, "token-" + std::to_string(signs)};
    }

    async::Task<std::expected<bool, SignError>> refresh(SignedRequest const& last) override {
        std::expected<bool, SignError> answer = false;
        {
            std::lock_guard guard(lock_);
            // Records the token of the request that failed, which the tests compare with the token
            // sent.
            refreshed_with.push_back(last.bearer_token.value_or(""));
            if (!refreshes_.empty()) {
                answer = refreshes_.front();
                refreshes_.erase(refreshes_.begin());
            }
        }
        // The answer is taken under the lock inside the block and returned after the lock is
        // released.
        co_return answer;
    }

    // The public fields are read by the tests after the call has finished.
    std::mutex lock_;
    int signs = 0;
    bool fail_signing = false;
    std::vector<std::string> refreshed_with;

private:
    std::vector<std::expected<bool, SignError>> refreshes_;
};

TEST_F(OpenAiProviderTest, A401IsRefreshedOnceThroughTheSigner) {
    auto signer = std::make_shared<CountingSigner>(std::vector<std::expected<bool, SignError>>{true});
    OpenAiCompatConfig c = config();
    c.signer = signer;
    auto p = provider(std::move(c));

    // The first request gets a 401 and the second, sent after the refresh, gets the answer.
    server.enqueue(status_response(401, "expired"));
    server.enqueue(answer("ok"));
    auto const refreshed = run(p);
    ASSERT_FALSE(refreshed.open_failure);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The refresh leads to a new signing, so the retry carries token-2 and sig-2.
    EXPECT_EQ(header_of(requests[0], "Authorization"), "Bearer token-1");
    EXPECT_EQ(header_of(requests[1], "Authorization"), "Bearer token-2");
    EXPECT_EQ(header_of(requests[1], "X-Sig"), "sig-2");
    // refresh received the token of the rejected request, token-1.
    EXPECT_EQ(signer->refreshed_with, std::vector<std::string>{"token-1"});

    // A second 401 after the refresh means the sign-in is over.
    auto again = std::make_shared<CountingSigner>(std::vector<std::expected<bool, SignError>>{true, true});
    // Two refreshes are scripted but only one is used. The second 401 ends the call with code
    // authentication_expired.
    OpenAiCompatConfig c2 = config();
    c2.signer = again;
    server.enqueue(status_response(401, "expired"));
    server.enqueue(status_response(401, "still expired"));
    auto const expired = run(provider(std::move(c2)));
    ASSERT_TRUE(expired.open_failure);
    EXPECT_EQ(expired.open_failure->code, std::optional<std::string>("authentication_expired"));
    EXPECT_EQ(expired.open_failure->status, std::optional<std::uint16_t>(401));
    EXPECT_EQ(again->refreshed_with.size(), 1u);

    // A transient refresh failure may be tried again as a whole; a failed signing may not.
    auto transient = std::make_shared<CountingSigner>(std::vector<std::expected<bool, SignError>>{
        std::unexpected(SignError{SignErrorKind::AuthenticationRefreshTransient, "token service busy"})});
    // A transient refresh error surfaces the signer's own text with code
    // authentication_refresh_transient, and the failure is retryable.
    OpenAiCompatConfig c3 = config();
    c3.signer = transient;
    server.enqueue(status_response(401, "expired"));
    auto const busy = run(provider(std::move(c3)));
    ASSERT_TRUE(busy.open_failure);
    EXPECT_EQ(busy.open_failure->message, "token service busy");
    EXPECT_EQ(busy.open_failure->code, std::optional<std::string>("authentication_refresh_transient"));
    EXPECT_TRUE(is_retryable(*busy.open_failure));

    // With signing failing, no request reaches the server. The failure has code
    // authentication_unavailable and is not retryable.
    auto unsigned_ = std::make_shared<CountingSigner>(std::vector<std::expected<bool, SignError>>{});
    unsigned_->fail_signing = true;
    OpenAiCompatConfig c4 = config();
    c4.signer = unsigned_;
    std::size_t const before = server.requests().size();
    auto const refused = run(provider(std::move(c4)));
    ASSERT_TRUE(refused.open_failure);
    EXPECT_EQ(refused.open_failure->code, std::optional<std::string>("authentication_unavailable"));
    EXPECT_FALSE(is_retryable(*refused.open_failure));
    EXPECT_EQ(server.requests().size(), before);
}

TEST_F(OpenAiProviderTest, ACutBeforeContentReconnectsTransparently) {
    // The first response sends its metadata but no content, then the connection is reset.
    server.enqueue(event_stream_response({sse(R"({"id":"first","model":"m","choices":[]})")}, Ending::Reset));
    // The second response carries no usage, so no Usage event is expected.
    server.enqueue(
        event_stream_response({sse(R"({"id":"second","model":"m","choices":[]})"), text_chunk("hi"), kFinish, kDone}));
    auto const outcome = run(provider(config()));
    ASSERT_FALSE(outcome.open_failure);
    // Nothing from the reset first response (id "first") is delivered; only the second response's
    // events appear.
    std::vector<ProviderEvent> const expected{E::ResponseId{"second"}, E::Model{"m"}, E::TextDelta{"hi"},
                                              E::Finish{false}};
    EXPECT_EQ(outcome.events, expected);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OpenAiProviderTest, ResetsOnEveryResponseGiveUpAfterThree) {
    // Each response sends only an SSE comment line and then resets, so no content ever arrives.
    for (int i = 0; i < 3; ++i) server.enqueue(event_stream_response({": nothing yet\n\n"}, Ending::Reset));
    auto const outcome = run(provider(config()));
    ASSERT_EQ(outcome.events.size(), 1u);
    ProviderFailure const& f = error_of(outcome.events[0]);
    EXPECT_TRUE(f.message.starts_with("网络连接中断:远端关闭或重置了连接,自动重连 2 次后仍失败,可重试。")) << f.message;
    EXPECT_EQ(f.code, std::optional<std::string>("stream_transport_interrupted"));
    // After three requests, the call ends with one Error event that has code
    // stream_transport_interrupted and is not retryable.
    EXPECT_FALSE(is_retryable(f));
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(OpenAiProviderTest, ACutAfterContentIsNotReplayed) {
    // Two text chunks, then a reset.
    server.enqueue(event_stream_response({text_chunk("par"), text_chunk("tial")}, Ending::Reset));
    auto const outcome = run(provider(config()));
    // Five events: ResponseId, Model, "par", "tial" and the Error. Index 3 is "tial", and only one
    // request is made, so nothing is replayed.
    ASSERT_EQ(outcome.events.size(), 5u);
    EXPECT_EQ(outcome.events[3], E(E::TextDelta{"tial"}));
    ProviderFailure const& f = error_of(outcome.events[4]);
    EXPECT_TRUE(f.message.starts_with("响应中断:为避免重复输出或工具执行,未自动重放")) << f.message;
    EXPECT_EQ(server.requests().size(), 1u);

    // A reply that had finished before the cut is complete.
    server.enqueue(event_stream_response({text_chunk("done"), kFinish, kUsage}, Ending::Reset));
    // Finish and usage arrived before the reset, so the reply ends with Usage then Finish and
    // carries no error.
    auto const finished = run(provider(config()));
    ASSERT_FALSE(finished.events.empty());
    EXPECT_EQ(finished.events.back(), E(E::Finish{false}));
    EXPECT_EQ(finished.events[finished.events.size() - 2], E(E::Usage{{12, 4, 0}}));

    // A body that ends cleanly after content without any end sign was cut by the server.
    server.enqueue(event_stream_response({text_chunk("a"), text_chunk("b")}));
    // A body that ends normally after text but without a finish or [DONE] ends with an Error coded
    // stream_ended_without_finish.
    auto const cut = run(provider(config()));
    ASSERT_FALSE(cut.events.empty());
    EXPECT_EQ(error_of(cut.events.back()).code, std::optional<std::string>("stream_ended_without_finish"));
}

TEST_F(OpenAiProviderTest, ASilentBodyEndsWithTheIdleTimeout) {
    // Headers are sent, then the body stays silent, so the open succeeds and the failure comes as
    // a streamed event.
    server.enqueue(event_stream_response({}, Ending::Stall));
    OpenAiCompatConfig c = config();
    // first_chunk bounds the wait for the first body data to 100 ms.
    c.timeouts.first_chunk = 100ms;
    auto const outcome = run(provider(std::move(c)));
    ASSERT_EQ(outcome.events.size(), 1u);
    // Exactly one event: the idle time-out error.
    EXPECT_EQ(error_of(outcome.events[0]), retry::stream_idle_timeout_error());
    EXPECT_EQ(sink->phases().back(), "request_end");
    auto const end = sink->named("provider request timing").back();
    // The timing record's outcome is stream_error.
    EXPECT_EQ(diag::to_text(*diag::find_field(end, "outcome")), "stream_error");
}

// The stream's events up to and including its first text.
async::Task<std::optional<ProviderEvent>> first_text(ProviderStream& stream) {
    // Pulls events until the first TextDelta and returns it, or returns nullopt if the stream ends
    // first. The stream is left just past that text.
    while (auto event = co_await stream.next()) {
        if (event->is<E::TextDelta>()) co_return event;
    }
    co_return std::nullopt;
}

TEST_F(OpenAiProviderTest, DroppingOrCancellingTheStreamClosesTheConnection) {
    // The server stalls after "one", so the stream stays open until the client drops it.
    server.enqueue(event_stream_response({text_chunk("one")}, Ending::Stall));
    auto p = provider(config());
    std::vector<Message> const messages{message::user_message("q")};

    // Calls chat_with directly instead of run, so the test keeps the open stream in its own hands.
    auto opened = runtime.block_on(p->chat_with(messages, {}, {}));
    ASSERT_TRUE(opened && *opened);
    std::unique_ptr<ProviderStream> stream = std::move(**opened);
    auto event = runtime.block_on(first_text(*stream));
    ASSERT_TRUE(event && *event);
    EXPECT_EQ(**event, E(E::TextDelta{"one"}));
    // Dropping the stream mid-reply must close the server's first connection (index 0) and write
    // the outcome dropped_before_terminal.
    stream.reset();
    EXPECT_TRUE(server.wait_for_client_close(0, kLimit));
    EXPECT_EQ(sink->phases().back(), "request_end");
    EXPECT_EQ(diag::to_text(*diag::find_field(sink->named("provider request timing").back(), "outcome")),
              "dropped_before_terminal");
}

TEST_F(OpenAiProviderTest, RequestBodiesAreDumpedWithoutTheKey) {
    korvane::testing::TempDir dir;
    server.enqueue(answer("x"));
    // The model name holds '/' and ':', and both become '_' in the dump file name.
    OpenAiCompatConfig c = config("vendor/model:7b");
    c.wire_dump_dir = dir.path();
    // The environment lookup is replaced, so only NIMBRELL_WIRE_DUMP="1" is seen, and that
    // switches the dump on.
    c.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "NIMBRELL_WIRE_DUMP") return "1";
        return std::nullopt;
    };
    (void)run(provider(std::move(c)));
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    // Exactly one file, whose name ends with the sanitised model and ".req.json".
    EXPECT_TRUE(files[0].filename().string().ends_with("-vendor_model_7b.req.json"));
    std::ifstream in(files[0]);
    std::stringstream text;
    text << in.rdbuf();
    // The dump writes JSON with a space after each colon, and the key must not appear in it.
    EXPECT_NE(text.str().find("\"model\": \"vendor/model:7b\""), std::string::npos);
    EXPECT_EQ(text.str().find(kKey), std::string::npos);
}

// Tests whose waits run on a hand-driven clock.
class OpenAiProviderClockTest : public ::testing::Test {
protected:
    // The base URL has no trailing slash. Retry delays keep their defaults here, seen as the
    // 375–625 ms back-off below.
    OpenAiCompatConfig config() {
        OpenAiCompatConfig c = OpenAiCompatConfig::make(kKey, server.url("/v1"), "gpt-4o");
        c.diagnostics = sink;
        return c;
    }

    // Starts one chat call that reads its stream to the end.
    async::JoinHandle<Outcome> start(OpenAiCompatConfig c, ChatOptions options = {}) {
        // Spawns the call without blocking, so the test can drive the clock while the call waits
        // on its timers.
        auto made = new_provider(runtime, std::move(c));
        EXPECT_TRUE(made);
        return runtime.spawn(chat_and_read(*made, {message::user_message("q")}, std::move(options)));
    }

    // How far ahead the earliest timer is.
    std::optional<async::Clock::duration> next_wait() const {
        // Distance from now to the earliest deadline, or nullopt when no timer is pending.
        auto deadline = clock->next_deadline();
        if (!deadline) return std::nullopt;
        return *deadline - clock->now();
    }

    // Waits (in real time) until the earliest timer is one due within `within`: a pause, not the
    // header wait or the budget.
    bool wait_for_pause(async::Clock::duration within) { return clock->wait_for_timer_within(within, kLimit); }

    HttpServer server;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
    // Two task threads, one blocking thread and the manual clock. Timers fire only when the test
    // advances the clock.
    async::Runtime runtime{async::RuntimeOptions{.task_threads = 2, .blocking_threads = 1, .clock = clock}};
};

TEST_F(OpenAiProviderClockTest, ASilentServerGetsOnePoolRebuildThenTheBudgetEnds) {
    // Two responses that never send their headers.
    for (int i = 0; i < 2; ++i) {
        ScriptedResponse silent;
        silent.stall_before_head = true;
        server.enqueue(silent);
    }
    auto pending = start(config());
    // Waiting for the first headers: the budget (180 s) and the header time-out (90 s).
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    // Two timers are pending: the 180 s budget and the 90 s header time-out. The nearer one is 90
    // s away.
    ASSERT_TRUE(clock->wait_for_timers(2, kLimit));
    EXPECT_EQ(next_wait(), async::Clock::duration(90s));
    // Fires the first header time-out.
    clock->advance_to_next();
    // Backing off, then the second attempt's header wait, which the budget cuts short.
    ASSERT_TRUE(clock->wait_for_timers(2, kLimit));
    // The back-off before the second attempt must fall between 375 ms and 625 ms.
    auto const backoff = *next_wait();
    EXPECT_GE(backoff, 375ms);
    EXPECT_LT(backoff, 625ms);
    clock->advance_to_next();
    // The second attempt's header wait is 90 s, but the budget has about 180 − 90 − 0.5 ≈ 89.5 s
    // left. So advancing to the next timer fires the budget.
    ASSERT_TRUE(server.wait_for_requests(2, kLimit));
    ASSERT_TRUE(clock->wait_for_timers(2, kLimit));
    clock->advance_to_next();
    auto outcome = pending.wait();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->open_failure);
    // The budget ending gives code open_timeout and a failure that is not retryable.
    EXPECT_EQ(outcome->open_failure->message, "等待响应头超时：连接恢复与重试总等待已达到 180s，请稍后重试");
    EXPECT_EQ(outcome->open_failure->code, std::optional<std::string>("open_timeout"));
    EXPECT_FALSE(is_retryable(*outcome->open_failure));

    // One header time-out record, one pool rebuild with reason silent_timeout, and one
    // budget-exhausted record.
    ASSERT_EQ(sink->named("provider response headers timed out").size(), 1u);
    auto const rebuilt = sink->named("provider connection pool rebuilt");
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(diag::to_text(*diag::find_field(rebuilt[0], "reason")), "silent_timeout");
    EXPECT_EQ(sink->named("provider open retry budget exhausted").size(), 1u);
    // The second attempt went out on a connection of the new pool.
    auto const requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Different connection ids show that the retry did not reuse the silent connection.
    EXPECT_NE(requests[0].connection, requests[1].connection);
}

TEST_F(OpenAiProviderClockTest, ANextThatLosesARaceAgainstCancellationClosesTheConnection) {
    server.enqueue(event_stream_response({text_chunk("two")}, Ending::Stall));
    auto made = new_provider(runtime, config());
    ASSERT_TRUE(made);
    std::vector<Message> const messages{message::user_message("q")};
    auto opened = runtime.block_on((*made)->chat_with(messages, {}, {}));
    ASSERT_TRUE(opened && *opened);
    std::unique_ptr<ProviderStream> live = std::move(**opened);
    ASSERT_TRUE(runtime.block_on(first_text(*live)));
    async::CancellationToken token;
    // Races the next read against the token and returns true when the cancellation won, since the
    // race then yields no value.
    auto pending = runtime.spawn([](ProviderStream& s, async::CancellationToken t) -> async::Task<bool> {
        auto raced = co_await async::race(t, s.next());
        co_return !raced.has_value();
    }(*live, token));
    // The read's idle timer shows that it waits; the outcome does not depend on it.
    EXPECT_TRUE(clock->wait_for_timers(1, kLimit));
    // Cancelling while the read is pending makes the cancellation win the race.
    token.cancel();
    auto lost = pending.wait();
    ASSERT_TRUE(lost);
    EXPECT_TRUE(*lost);
    live.reset();
    // Dropping the stream after the lost race must still close connection 0.
    EXPECT_TRUE(server.wait_for_client_close(0, kLimit));
}

TEST_F(OpenAiProviderClockTest, TheLastAttemptsHeaderTimeoutEndsTheOpen) {
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.enqueue(silent);
    OpenAiCompatConfig c = config();
    // With one attempt, the header time-out ends the open at once.
    c.retry.attempts = 1;
    auto pending = start(std::move(c));
    ASSERT_TRUE(server.wait_for_requests(1, kLimit));
    ASSERT_TRUE(clock->wait_for_timers(2, kLimit));
    clock->advance_to_next();
    auto outcome = pending.wait();
    ASSERT_TRUE(outcome && outcome->open_failure);
    // The only attempt's failure is code open_timeout, attempt 1, and retryable. Unlike the
    // two-attempt case, the pool is not rebuilt.
    EXPECT_EQ(outcome->open_failure->message, "open failed: 等待首字节超过 90s(网关无响应)");
    EXPECT_EQ(outcome->open_failure->code, std::optional<std::string>("open_timeout"));
    EXPECT_EQ(outcome->open_failure->attempt, 1u);
    EXPECT_TRUE(is_retryable(*outcome->open_failure));
    EXPECT_TRUE(sink->named("provider connection pool rebuilt").empty());
}

std::string http_date_in(std::chrono::seconds ahead) {
    // Wall-clock time, not the manual clock, because a Retry-After date is an absolute time.
    std::time_t const when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    // Formats the time as an HTTP date in GMT; gmtime_r gives the UTC broken-down time.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

TEST_F(OpenAiProviderClockTest, RetryAfterInSecondsAndAsADateIsWaitedFor) {
    struct Case {
        std::string header;
        async::Clock::duration low;
        async::Clock::duration high;
    };
    // "3" must give exactly a 3 s pause. A date 6 s ahead may give 4–6 s, because the date has
    // one-second resolution and real time passes before the header is read.
    Case const cases[] = {{"3", 3s, 3s}, {http_date_in(6s), 4s, 6s}};
    // served counts the two requests each case adds to the server's total.
    std::size_t served = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.header);
        server.enqueue(status_response(429, "busy", {{"Retry-After", c.header}}));
        server.enqueue(answer("ok"));
        auto pending = start(config());
        ASSERT_TRUE(server.wait_for_requests(served + 1, kLimit));
        // Waits until the earliest timer is due within 60 s, which picks out the retry pause
        // rather than the longer header wait or budget.
        ASSERT_TRUE(wait_for_pause(60s));
        auto const pause = *next_wait();
        EXPECT_GE(pause, c.low);
        EXPECT_LE(pause, c.high);
        clock->advance_to_next();
        auto outcome = pending.wait();
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->open_failure);
        ASSERT_FALSE(outcome->events.empty());
        EXPECT_EQ(outcome->events.back(), E(E::Finish{false}));
        // Each case adds the 429 request and the successful retry.
        served += 2;
        EXPECT_EQ(server.requests().size(), served);
    }
}

} // namespace
} // namespace nimbrell::openai_compat
