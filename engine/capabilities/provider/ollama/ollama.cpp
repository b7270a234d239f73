/*
 * Implements the chat client on the shared reply reader: chat writes the body once into a shared
 * string, and ollama_open_stream opens it with retries. OllamaEventStream supplies
 * provider::ReplyStream with three hooks: parse for each chunk, finish at the end of the body, and
 * reopen after a break. Each connection gets its own OllamaLineParser. The parser collects
 * non-event lines for the report of a body that was no event stream, and numbers tool call ids
 * from the request's first tool call number.
 */
#include "engine/capabilities/provider/ollama/ollama.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/retry.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"
#include "engine/capabilities/provider/account_error.hpp"
#include "engine/capabilities/provider/event_gate.hpp"
#include "engine/capabilities/provider/ollama/ollama_stream.hpp"
#include "engine/capabilities/provider/reply_stream.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/capabilities/provider/text_excerpt.hpp"
#include "engine/capabilities/provider/wire_dump.hpp"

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

// The request a call sends on every attempt and reopen; the body is shared by the copies of it.
struct OllamaOpenRequest {
    // Held by pointer to const, so copying the request for a reopen copies no body text.
    std::shared_ptr<std::string const> body;
    std::string session;
    bool no_retry_on_429 = false;
    std::uint64_t first_tool_call = 0; // the number of the reply's first tool call id
};

http::Request ollama_build_request(ProviderShared const& shared, OllamaOpenRequest const& open) {
    http::Request request;
    request.method = "POST";
    request.url = shared.endpoint;
    request.headers = {{"Content-Type", "application/json"}};
    if (!shared.config.api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + shared.config.api_key});
    if (!open.session.empty()) request.headers.push_back({"x-nimbrell-session-id", open.session});
    // The body goes out through shared_body, so each attempt sends the one shared string.
    request.shared_body = open.body;
    request.header_timeout = kNoHeaderLimit;
    return request;
}

// The server's error text of a failed status: its "error" string, else the whole body; cut.
std::string body_error_text(std::string const& body) {
    // Trimmed before parsing; a body that is no JSON object, or whose "error" is no string, is cut
    // and returned whole.
    if (auto parsed = json::parse(korvane::text::trim(body)); parsed && parsed->is_object()) {
        if (auto error = parsed->find("error"); error != parsed->end() && error->is_string())
            return provider::cut_text_2048(error->get_ref<std::string const&>());
    }
    return provider::cut_text_2048(body);
}

async::Task<std::expected<http::ResponseStream, ProviderFailure>>
ollama_open_stream(std::shared_ptr<ProviderShared> shared, OllamaOpenRequest open) {
    OllamaConfig const& config = shared->config;
    async::Clock& clock = *shared->clock;
    for (std::uint32_t attempt = 1;; ++attempt) {
        // With retry.attempts at 3, attempts 1 and 2 may retry after a failure and attempt 3
        // returns it; at 0 or 1 the first failure is returned.
        bool const attempts_left = attempt < config.retry.attempts;
        http::Client client = shared->client->current();
        auto response = co_await client.open(ollama_build_request(*shared, open), {});
        if (!response) {
            if (http::is_retryable_transport_error(response.error()) && attempts_left) {
                // A retryable transport failure waits the back-off for this attempt number.
                co_await clock.sleep_for(retry::backoff_delay(attempt, config.retry));
                continue;
            }
            co_return std::unexpected(retry::open_error_record(response.error(), attempt, shared->config.env));
        }
        std::uint16_t const status = response->status();
        // A 2xx response is returned with its body unread.
        if (status >= 200 && status <= 299) co_return std::move(*response);
        std::optional<std::uint64_t> const retry_after = http::retry_after(response->headers());
        bool const retryable = http::is_retryable_status(status);
        // A retryable status is retried unless it is a 429 the call asked not to retry, or no
        // attempt is left.
        if (retryable && !(status == 429 && open.no_retry_on_429) && attempts_left) {
            response->close();
            if (retry_after)
                co_await clock.sleep_for(std::chrono::seconds(std::min(*retry_after, kMaxRetryAfterSeconds)));
            else
                co_await clock.sleep_for(retry::backoff_delay(attempt, config.retry));
            continue;
        }
        auto whole = co_await response->read_all();
        // A body that cannot be read gives an empty text, which is passed on with the status.
        std::string const text = body_error_text(whole ? korvane::text::lossy_utf8(*whole) : std::string());
        co_return std::unexpected(make_failure(provider::account_error_text(status, text), std::nullopt, status,
                                               attempt, retryable, retry_after));
    }
}

// The settings every reply of this client is read under.
provider::ReplySettings ollama_reply_settings(ProviderShared const& shared) {
    OllamaConfig const& config = shared.config;
    return {
        config.first_chunk_timeout, config.idle_timeout, config.retry, kMaxConnections, shared.clock, config.api_key};
}

// The events of one reply, read as the kernel asks for them: JSON lines, with usage, response id
// and model held back until the first content event.
class OllamaEventStream final : public provider::ReplyStream {
public:
    OllamaEventStream(std::shared_ptr<ProviderShared> shared, OllamaOpenRequest open, http::ResponseStream response)
        : ReplyStream(std::move(response), ollama_reply_settings(*shared)), shared_(std::move(shared)),
          open_(std::move(open)) {
        // The parameter response was moved into the base, so the parser's content type is read
        // from the base's copy.
        parser_ = fresh_parser(this->response());
    }

private:
    // The parser's state carries from chunk to chunk within one connection.
    std::vector<ProviderEvent> parse(std::string_view chunk) override { return parse_stream_line(parser_, chunk); }

    std::vector<ProviderEvent> finish() override { return finish_events(parser_); }

    async::Task<std::expected<http::ResponseStream, ProviderFailure>> reopen() override {
        auto reopened = co_await ollama_open_stream(shared_, open_);
        // The parser is replaced only when the reopen succeeds, taking the new response's content
        // type.
        if (reopened) parser_ = fresh_parser(*reopened);
        co_return reopened;
    }

    OllamaLineParser fresh_parser(http::ResponseStream const& response) const {
        OllamaLineParser parser;
        // Each connection reports its non-event lines under the endpoint and its own content type.
        parser.non_events = provider::NonEventBody(shared_->endpoint, provider::content_type_of(response));
        // Every connection numbers tool call ids from the same first number, so a reopened reply
        // numbers them as the abandoned one would have.
        parser.first_tool_call = open_.first_tool_call;
        return parser;
    }

    std::shared_ptr<ProviderShared> shared_;
    OllamaOpenRequest open_;
    OllamaLineParser parser_;
};

} // namespace

std::expected<std::shared_ptr<OllamaProvider>, ProviderFailure> new_provider(async::Runtime& runtime,
                                                                             OllamaConfig config) {
    http::ClientOptions options;
    options.user_agent = config.user_agent;
    options.connect_timeout = config.connect_timeout;
    options.header_timeout = kNoHeaderLimit;
    options.insecure = config.client_switch;
    TRY_ASSIGN(auto client, http_client::new_client_handle(runtime, std::move(options), false, config.env));
    std::string_view base = config.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string endpoint = std::string(base) + "/api/chat";
    auto shared = std::shared_ptr<ProviderShared>(
        new ProviderShared{std::move(config), std::move(endpoint), std::move(client), runtime.clock_ptr(), {}});
    return std::make_shared<OllamaProvider>(std::move(shared));
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
OllamaProvider::chat(std::span<Message const> messages, std::span<ToolDefinition const> tools,
                     RequestOptions const& options) {
    return ollama::chat(shared_, messages, tools, options, CallOptions{});
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
chat(std::shared_ptr<ProviderShared> shared, std::span<Message const> messages, std::span<ToolDefinition const> tools,
     RequestOptions const& options, CallOptions call) {
    // Everything borrowed is read before the first suspension.
    json::Value const body = build_request_body(shared->config, messages, tools, options, call);
    provider::wire_dump(shared->config.wire_dump_dir, shared->config.model, body, shared->config.env);
    // The tool call number is taken from the borrowed messages here, before the open suspends.
    OllamaOpenRequest open{std::make_shared<std::string const>(json::write_compact(body)), shared->session.get(),
                           call.no_retry_on_429, first_tool_call_number(messages)};
    auto opened = co_await ollama_open_stream(shared, open);
    // An open failure has the key removed before it is returned.
    if (!opened) co_return std::unexpected(without_secret(std::move(opened).error(), shared->config.api_key));
    co_return std::make_unique<OllamaEventStream>(std::move(shared), std::move(open), std::move(*opened));
}

} // namespace nimbrell::ollama
