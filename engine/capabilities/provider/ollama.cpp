/*
 * Implements the chat client over newline-delimited JSON: new_provider builds the HTTP client
 * handle and the endpoint once, and chat writes the body and opens it through open_stream.
 * EventStream then turns each chunk of the reply into provider events. open_stream retries failed
 * opens with back-off or Retry-After, and returns either a 2xx response or a failure carrying the
 * server's error text. EventStream queues events through a gate that holds usage back, stops at
 * the first finish or error, and after a break with nothing delivered reopens the same request
 * with a fresh parser.
 */
#include "engine/capabilities/provider/ollama.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/line_buffer.hpp"
#include "base/http/retry.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/event_gate.hpp"
#include "engine/capabilities/provider/ollama_stream.hpp"

namespace nimbrell::ollama {

namespace http = korvane::http;
namespace json = korvane::json;
namespace async = korvane::async;

namespace {

// A reply is reopened at most twice: three connections in all.
constexpr std::uint32_t kMaxConnections = 3;
// The header wait: in effect none (a model may load for minutes before the server answers).
constexpr std::chrono::milliseconds kNoHeaderLimit = std::chrono::hours(24 * 365 * 10);
// Longest Retry-After that a sleep can represent safely; longer ones are waited as this.
constexpr std::uint64_t kMaxRetryAfterSeconds = 1'000'000'000;

ProviderFailure scrubbed(ProviderFailure failure, std::string_view key)
{
    // Failures reaching the kernel pass here, through take or through chat, so a key that the
    // server echoed into its text is removed first.
    failure.message = without_secret(std::move(failure.message), key);
    return failure;
}

// The request a call sends on every attempt and reopen.
struct OpenRequest {
    std::string body;
    // Empty means the session header is left out.
    std::string session;
    // When set, a 429 ends the open at once instead of being retried.
    bool no_retry_on_429 = false;
};

http::Request build_request(ProviderShared const& shared, OpenRequest const& open)
{
    http::Request request;
    request.method = "POST";
    request.url = shared.endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    if (!shared.config.api_key.empty())
        request.headers.push_back({"Authorization", "Bearer " + shared.config.api_key});
    if (!open.session.empty())
        request.headers.push_back({"x-nimbrell-session-id", open.session});
    request.body = open.body;
    request.header_timeout = kNoHeaderLimit;
    return request;
}

// The server's error text of a failed status: its "error" string, else the whole body; cut.
std::string body_error_text(std::string const& body)
{
    // A body that is no JSON object, or whose "error" is no string, is returned whole; either way
    // the text is cut by cut_text_2048.
    if (auto parsed = json::parse(korvane::text::trim(body)); parsed && parsed->is_object()) {
        if (auto error = parsed->find("error"); error != parsed->end() && error->is_string())
            return provider::cut_text_2048(error->get_ref<std::string const&>());
    }
    return provider::cut_text_2048(body);
}

async::Task<std::expected<http::ResponseStream, ProviderFailure>> open_stream(std::shared_ptr<ProviderShared> shared,
                                                                               OpenRequest open)
{
    OllamaConfig const& config = shared->config;
    async::Clock& clock = *shared->clock;
    for (std::uint32_t attempt = 1;; ++attempt) {
        // Attempts are counted from 1: with retry.attempts at 3, attempts 1 and 2 may retry and
        // the third returns its failure; with 0 or 1 nothing is retried.
        bool const attempts_left = attempt < config.retry.attempts;
        http::Client client = shared->client->current();
        auto response = co_await client.open(build_request(*shared, open), {});
        if (!response) {
            if (http::is_retryable_transport_error(response.error()) && attempts_left) {
                co_await clock.sleep_for(retry::backoff_delay(attempt, config.retry));
                continue;
            }
            co_return std::unexpected(retry::open_error_record(response.error(), attempt, shared->config.env));
        }
        std::uint16_t const status = response->status();
        // A 2xx response is returned unread; its body is left to the event stream.
        if (status >= 200 && status <= 299)
            co_return std::move(*response);
        std::optional<std::uint64_t> const retry_after = http::retry_after(response->headers());
        bool const retryable = http::is_retryable_status(status);
        if (retryable && !(status == 429 && open.no_retry_on_429) && attempts_left) {
            // Closed before the wait, and only when another attempt follows; otherwise its body is
            // read below.
            response->close();
            if (retry_after)
                co_await clock.sleep_for(std::chrono::seconds(std::min(*retry_after, kMaxRetryAfterSeconds)));
            else
                co_await clock.sleep_for(retry::backoff_delay(attempt, config.retry));
            continue;
        }
        // Reached for a status that is not retryable, a 429 with no_retry_on_429 set, or the last
        // attempt; a body that fails to read gives an empty error text.
        auto whole = co_await response->read_all();
        std::string const text = body_error_text(whole ? http::decode_utf8_lossy(*whole) : std::string());
        co_return std::unexpected(make_failure(provider::account_error_text(status, text), std::nullopt, status,
                                               attempt, retryable, retry_after));
    }
}

// The events of one reply, read as the kernel asks for them.
class EventStream final : public ProviderStream {
public:
    EventStream(std::shared_ptr<ProviderShared> shared, OpenRequest open, http::ResponseStream response)
        : shared_(std::move(shared)), open_(std::move(open)), response_(std::move(response))
    {
    }

    // A read may queue nothing, so the loop reads again until an event is ready or the stream has
    // ended; events already queued are still handed out after ended_ is set.
    async::Task<std::optional<ProviderEvent>> next() override
    {
        for (;;) {
            if (!ready_.empty()) {
                co_return ready_.take();
            }
            if (ended_)
                co_return std::nullopt;
            co_await read_more();
        }
    }

private:
    // Queues events, holding usage back until content, an error or the finish.
    void take(std::vector<ProviderEvent> events)
    {
        for (auto& event : events) {
            bool const terminal = event.is<ProviderEvent::Finish>() || event.is<ProviderEvent::Error>();
            if (auto* error = event.get_if<ProviderEvent::Error>())
                error->error = scrubbed(std::move(error->error), shared_->config.api_key);
            gate_.push(std::move(event), ready_);
            // Events after the terminal one in the same batch are dropped.
            if (terminal) {
                // Nothing after the finish or an error is read: a reconnect after an error the
                // kernel has already seen would give it a second answer.
                ended_ = true;
                return;
            }
        }
    }

    void fail(ProviderFailure failure)
    {
        take({ProviderEvent::Error{std::move(failure)}});
        ended_ = true;
    }

    async::Task<void> read_more()
    {
        OllamaConfig const& config = shared_->config;
        auto chunk = co_await response_->next_chunk(config.first_chunk_timeout, config.idle_timeout);
        // A value with a chunk is data, a value without one is the end of the body, and an error
        // is a broken read.
        if (chunk && *chunk) {
            take(parse_stream_line(parser_, **chunk));
            co_return;
        }
        if (chunk) { // the end of the body
            take(finish_events(parser_));
            ended_ = true;
            co_return;
        }
        http::HttpError const error = std::move(chunk).error();
        // A body timeout fails at once; only other read errors can lead to a reopen.
        if (error.kind == http::HttpErrorKind::BodyTimeout) {
            fail(retry::stream_idle_timeout_error());
            co_return;
        }
        // With connection_ starting at 1, the first two breaks reopen (connections 2 and 3) and
        // the third break fails; any break after content was delivered fails at once.
        if (gate_.content_delivered() || connection_ >= kMaxConnections) {
            fail(retry::stream_interruption_error(error, gate_.content_delivered(), reconnects_));
            co_return;
        }
        ++reconnects_;
        // The back-off grows with the connection number, as it grows with the attempt number in
        // open_stream.
        co_await shared_->clock->sleep_for(retry::backoff_delay(connection_, config.retry));
        auto reopened = co_await open_stream(shared_, open_);
        if (!reopened) {
            fail(retry::stream_interruption_error(error, gate_.content_delivered(), reconnects_));
            co_return;
        }
        ++connection_;
        response_ = std::move(*reopened);
        // The new reply starts from a fresh parser, and usage held back from the abandoned one is
        // dropped so it never joins the new reply's events.
        parser_ = OllamaLineParser{};
        gate_.drop_held();
    }

    std::shared_ptr<ProviderShared> shared_;
    OpenRequest open_;
    std::optional<http::ResponseStream> response_;
    OllamaLineParser parser_;
    openai_compat::ReadyEvents ready_;
    openai_compat::EventGate gate_;
    bool ended_ = false;
    std::uint32_t connection_ = 1;
    std::uint32_t reconnects_ = 0;
};

} // namespace

std::expected<std::shared_ptr<OllamaProvider>, ProviderFailure> new_provider(async::Runtime& runtime,
                                                                             OllamaConfig config)
{
    http::ClientOptions options;
    options.user_agent = config.user_agent;
    options.connect_timeout = config.connect_timeout;
    options.header_timeout = kNoHeaderLimit;
    options.insecure = config.client_switch;
    auto client = http_client::new_client_handle(runtime, std::move(options), false, config.env);
    if (!client)
        return std::unexpected(std::move(client).error());
    std::string_view base = config.base_url;
    // All trailing slashes go: "x//" gives "x/api/chat".
    while (base.ends_with('/'))
        base.remove_suffix(1);
    std::string endpoint = std::string(base) + "/api/chat";
    auto shared = std::shared_ptr<ProviderShared>(new ProviderShared{
        std::move(config), std::move(endpoint), std::move(*client), runtime.clock_ptr(), {}});
    return std::make_shared<OllamaProvider>(std::move(shared));
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>> OllamaProvider::chat(
    std::span<Message const> messages, std::span<ToolDefinition const> tools, RequestOptions const& options)
{
    return ollama::chat(shared_, messages, tools, options, CallOptions{});
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>> chat(
    std::shared_ptr<ProviderShared> shared, std::span<Message const> messages, std::span<ToolDefinition const> tools,
    RequestOptions const& options, CallOptions call)
{
    // Everything borrowed is read before the first suspension.
    json::Value const body = build_request_body(shared->config, messages, tools, options, call);
    provider::wire_dump(shared->config.wire_dump_dir, shared->config.model, body, shared->config.env);
    // The body is written once and the session read once; every attempt and reopen sends this same
    // request.
    OpenRequest open{json::write_compact(body), shared->session.get(), call.no_retry_on_429};
    auto opened = co_await open_stream(shared, open);
    if (!opened)
        co_return std::unexpected(scrubbed(std::move(opened).error(), shared->config.api_key));
    co_return std::make_unique<EventStream>(std::move(shared), std::move(open), std::move(*opened));
}

} // namespace nimbrell::ollama
