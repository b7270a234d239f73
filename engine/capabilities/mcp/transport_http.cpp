/*
 * Carries MCP over streamable HTTP. Each request is one POST whose body is a JSON-RPC request,
 * answered either by a plain JSON body or by an event stream that is searched for the reply with
 * the matching id. The transport keeps the session id the server hands out and the protocol
 * version from initialize under session_lock_, and adds both to later requests. When it is
 * destroyed, it posts a DELETE for the session on the background spawner if one was given. Status
 * sits under a separate lock and is read without waiting, and bodies are read against one deadline
 * per request and capped at kHttpBodyLimit.
 */
#include "engine/capabilities/mcp/transport_http.hpp"

#include <algorithm>
#include <limits>

#include "base/async/runtime.hpp"
#include "base/http/environment.hpp"
#include "base/http/headers.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"

namespace nimbrell::mcp {

namespace http = korvane::http;
namespace async = korvane::async;
using korvane::json::Value;

namespace {

// Sent on every request unless a configured header already sets Accept.
constexpr char const* kAccept = "application/json, text/event-stream";
// Cap on the body excerpts quoted in parse errors, as passed to cut_chars.
constexpr std::size_t kExcerptChars = 200;

// Visible ASCII and tabs only: what a header value may hold to be taken.
bool is_visible_ascii(std::string_view value) {
    // Any byte outside tab and 0x20–0x7E rejects the whole value; an empty value passes.
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// Reason phrase appended to errors for statuses outside 2xx; unlisted codes get the placeholder
// text.
std::string_view transport_http_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        default:
            return "<unknown status code>";
    }
}

std::string excerpt(std::string_view body) {
    return std::string(korvane::text::cut_chars(body, kExcerptChars));
}

// Puts the HTTP client's message as the cause under the given context text.
McpError client_error(std::string message, http::HttpError const& error) {
    return McpError::caused_by(std::move(message), McpError::plain(error.message));
}

// Tests one event's data as the reply to request id. It parses without throwing, and a failure
// gives a discarded value. Data that is not an object, lacks a matching unsigned id, or does not
// read as a JsonRpcResponse yields nullopt, so notifications and replies to other ids on the
// stream are passed over.
std::optional<JsonRpcResponse> try_sse_event(std::string const& data, std::uint64_t id) {
    Value parsed = Value::parse(data, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    auto found = parsed.find("id");
    // Non-negative whole numbers parse as unsigned; negative, fractional and text ids do not match.
    if (found == parsed.end() || !found->is_number_unsigned()) return std::nullopt;
    if (found->get<std::uint64_t>() != id) return std::nullopt;
    auto reply = JsonRpcResponse::from_json_value(parsed);
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

} // namespace

namespace transport_http {

// request uses this when opening the exchange hits the header timeout.
McpError request_timeout_error(std::string_view name, std::uint64_t ms) {
    return McpError::plain("HTTP request to MCP server " + std::string(name) + " timed out after " +
                           std::to_string(ms) + "ms");
}

// Scans an event-stream body line by line, collects the data fields of each event, and tests the
// event when a blank line ends it; the first event that answers id wins. Example: for "event:
// message\ndata: {...\"id\":7...}\n\n" and id 7, the event line is ignored, the data text is
// buffered, and the blank line makes it the answer.
std::expected<JsonRpcResponse, McpError> find_sse_response(std::string_view body, std::uint64_t id) {
    std::optional<std::string> buffer;
    std::size_t at = 0;
    // The loop runs while at <= size, so a body ending in a line feed still sees its final empty
    // line, which flushes the last event.
    while (at <= body.size()) {
        std::size_t const end = body.find('\n', at);
        std::string_view line = body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // CRLF line endings are accepted by dropping the trailing carriage return.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            if (buffer) {
                if (auto reply = try_sse_event(*buffer, id)) return std::move(*reply);
                buffer.reset();
            }
        } else if (line.size() > 4 && line.starts_with("data:")) {
            std::string_view value = line.substr(5);
            // One space after the colon belongs to the field syntax and is dropped; any further
            // spaces are kept.
            if (value.starts_with(' ')) value.remove_prefix(1);
            // Several data lines of one event are joined with line feeds before parsing.
            if (buffer) {
                *buffer += '\n';
                *buffer += value;
            } else {
                buffer.emplace(value);
            }
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    // A stream that ends without a blank line still has its last event tested.
    if (buffer) {
        if (auto reply = try_sse_event(*buffer, id)) return std::move(*reply);
    }
    return std::unexpected(
        McpError::plain("event-stream contained no JSON-RPC response matching id " + std::to_string(id)));
}

} // namespace transport_http

std::shared_ptr<HttpTransport> HttpTransport::create(async::Runtime& runtime, HttpTransportOptions options) {
    // The configured timeout, or kDefaultTimeoutMs, becomes the base header timeout, and settings
    // from the process environment are built on top of that base.
    std::uint64_t const timeout_ms = options.timeout_ms.value_or(kDefaultTimeoutMs);
    http::ClientSettings base;
    base.header_timeout = std::chrono::milliseconds(timeout_ms);
    auto client = http::Client::create(runtime, http::settings_from_environment(http::process_environment(), base));
    // A client of the library's defaults when the environment's settings cannot work.
    if (!client) client = http::Client::create(runtime, http::ClientSettings{});
    // Null when neither client can be made, so callers of create must check.
    if (!client) return nullptr;
    return std::shared_ptr<HttpTransport>(new HttpTransport(runtime, std::move(options), std::move(*client)));
}

// timeout_ms_ reads options_ after it has been moved in, so options_ must be declared before
// timeout_ms_ in the class.
HttpTransport::HttpTransport(async::Runtime& runtime, HttpTransportOptions options, http::Client client)
    : runtime_(runtime), options_(std::move(options)), timeout_ms_(options_.timeout_ms.value_or(kDefaultTimeoutMs)),
      client_(std::move(client)) {}

namespace {

// Takes the client and request by value, so the coroutine holds its own after the transport is
// gone; the reply is discarded.
async::Task<void> send_delete(http::Client client, http::Request request) {
    auto ignored = co_await client.send(std::move(request), async::CancellationToken{});
    (void)ignored;
}

} // namespace

HttpTransport::~HttpTransport() {
    std::optional<std::string> session;
    std::optional<std::string> version;
    {
        // try_to_lock keeps the destructor from blocking; if the lock is busy, no DELETE is sent.
        std::unique_lock lock(session_lock_, std::try_to_lock);
        if (!lock.owns_lock()) return;
        session = session_id_;
        version = protocol_version_;
    }
    // Nothing is sent when no session id was ever noted or no background spawner was given.
    if (!session || !options_.background) return;
    http::Request request;
    request.method = "DELETE";
    request.url = options_.url;
    for (auto const& [name, value] : options_.headers) request.headers.push_back({name, value});
    // A configured session or version header is sent as configured, and the stored value is added
    // only when none is configured.
    if (!has_configured("mcp-session-id")) request.headers.push_back({"Mcp-Session-Id", *session});
    if (!has_configured("mcp-protocol-version") && version && !version->empty())
        request.headers.push_back({"MCP-Protocol-Version", *version});
    options_.background->spawn(send_delete(client_, std::move(request)));
}

// Tells whether options_.headers already sets this header, using header_name_equals. build_headers
// and the destructor use it so configured headers take the place of generated ones.
bool HttpTransport::has_configured(std::string_view header) const {
    return std::any_of(options_.headers.begin(), options_.headers.end(),
                       [&](auto const& entry) { return http::header_name_equals(entry.first, header); });
}

McpConnectionStatus HttpTransport::status() const {
    // Never waits: if the lock is busy, for example during set_status, the answer is disconnected
    // rather than the true state.
    std::unique_lock lock(status_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return McpConnectionStatus::disconnected();
    return status_;
}

void HttpTransport::set_status(McpConnectionStatus status) {
    std::lock_guard lock(status_lock_);
    status_ = std::move(status);
}

std::optional<std::string> HttpTransport::session_id() const {
    std::lock_guard lock(session_lock_);
    return session_id_;
}

void HttpTransport::note_session(http::Headers const& headers) {
    // Only a non-empty, visible-ASCII session id is stored. Otherwise the previous id is kept, so
    // a reply without the header does not drop the session.
    auto value = http::find_header(headers, "mcp-session-id");
    if (!value || value->empty() || !is_visible_ascii(*value)) return;
    std::lock_guard lock(session_lock_);
    session_id_ = std::string(*value);
}

async::Task<std::expected<http::Headers, McpError>> HttpTransport::build_headers() {
    http::Headers headers;
    // Header order: Accept unless configured, the configured headers, a bearer token unless
    // Authorization is configured, then session and version. Content-Type comes last in every
    // case.
    if (!has_configured("accept")) headers.push_back({"Accept", kAccept});
    for (auto const& [name, value] : options_.headers) headers.push_back({name, value});
    if (!has_configured("authorization") && options_.access_token) {
        // A failing token callback fails the request; a success that holds no token adds no
        // Authorization header.
        auto token = co_await options_.access_token();
        if (!token) co_return std::unexpected(std::move(token.error()));
        if (*token) headers.push_back({"Authorization", "Bearer " + **token});
    }
    std::optional<std::string> session;
    std::optional<std::string> version;
    {
        // Session and version are copied under the lock and used after it is released.
        std::lock_guard lock(session_lock_);
        session = session_id_;
        version = protocol_version_;
    }
    if (!has_configured("mcp-session-id") && session) headers.push_back({"Mcp-Session-Id", *session});
    if (!has_configured("mcp-protocol-version") && version && !version->empty())
        headers.push_back({"MCP-Protocol-Version", *version});
    headers.push_back({"Content-Type", "application/json"});
    co_return headers;
}

async::Task<std::expected<std::string, McpError>> HttpTransport::read_body_limited(http::ResponseStream& stream,
                                                                                   async::Clock::time_point deadline) {
    std::string const& name = options_.name;
    std::string body;
    // A declared Content-Length above the limit fails before any body is read. A value that is not
    // all digits, or has 20 or more digits, is ignored. Keeping to 19 digits means the decimal
    // loop cannot overflow 64 bits.
    if (auto declared = http::find_header(stream.headers(), "content-length")) {
        std::uint64_t length = 0;
        std::string_view digits = korvane::text::trim(*declared);
        bool const numeric = !digits.empty() &&
                             std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                             digits.size() < 20;
        if (numeric) {
            for (char c : digits) length = length * 10 + static_cast<std::uint64_t>(c - '0');
            if (length > kHttpBodyLimit)
                co_return std::unexpected(McpError::plain(
                    "MCP server " + name + " response body exceeds limit: declared " + std::to_string(length) +
                    " bytes (max " + std::to_string(kHttpBodyLimit) + " bytes)"));
            body.reserve(static_cast<std::size_t>(length));
        }
    }
    auto& clock = runtime_.clock();
    // Each chunk wait gets only the time left until the single deadline set by request, so a
    // slowly trickling body cannot stretch past it.
    for (;;) {
        auto const now = clock.now();
        if (now >= deadline) {
            http::HttpError timeout;
            timeout.kind = http::HttpErrorKind::BodyTimeout;
            timeout.message = "stream idle timeout";
            co_return std::unexpected(client_error("Failed to read MCP HTTP body from " + name, timeout));
        }
        auto const left = deadline - now;
        auto chunk = co_await stream.next_chunk(left, left);
        if (!chunk) co_return std::unexpected(client_error("Failed to read MCP HTTP body from " + name, chunk.error()));
        if (!*chunk) break;
        // Stops the size sum below from wrapping before it is compared with the limit.
        if ((*chunk)->size() > std::numeric_limits<std::size_t>::max() - body.size())
            co_return std::unexpected(
                McpError::plain("MCP server " + name + " response body size overflowed while reading"));
        // Crossing the limit closes the stream so the rest is not read. For example, a body at
        // limit-10 followed by a 20-byte chunk fails here.
        if (body.size() + (*chunk)->size() > kHttpBodyLimit) {
            stream.close();
            co_return std::unexpected(McpError::plain("MCP server " + name +
                                                      " response body exceeds limit: received more than " +
                                                      std::to_string(kHttpBodyLimit) + " bytes"));
        }
        body += **chunk;
    }
    // Invalid UTF-8 is replaced lossily rather than rejected, so later JSON reading gets valid
    // text.
    if (korvane::text::is_valid_utf8(body)) co_return body;
    co_return korvane::text::lossy_utf8(body);
}

async::Task<std::expected<Value, McpError>> HttpTransport::request(std::string method, std::optional<Value> params) {
    std::string const& name = options_.name;
    // Ids come from an atomic counter, so concurrent requests on one transport get distinct ids,
    // which find_sse_response matches against.
    std::uint64_t const id = next_request_id_.fetch_add(1);
    http::Request exchange;
    exchange.method = "POST";
    exchange.url = options_.url;
    exchange.body = jsonrpc::request_text(id, method, params);
    exchange.header_timeout = std::chrono::milliseconds(timeout_ms_);
    CO_TRY_ASSIGN(exchange.headers, co_await build_headers());
    // The deadline is set before the exchange opens, so waiting for headers and reading the body
    // share one timeout_ms_ budget.
    auto const deadline = runtime_.clock().now() + std::chrono::milliseconds(timeout_ms_);
    auto opened = co_await client_.open(std::move(exchange), async::CancellationToken{});
    if (!opened) {
        if (opened.error().kind == http::HttpErrorKind::HeaderTimeout)
            co_return std::unexpected(transport_http::request_timeout_error(name, timeout_ms_));
        co_return std::unexpected(client_error("HTTP request to MCP server " + name + " failed", opened.error()));
    }
    http::ResponseStream& stream = *opened;
    // The session id is taken from every response, including error statuses, before the status is
    // checked.
    note_session(stream.headers());
    std::uint16_t const status = stream.status();
    if (status >= 200 && status <= 299) {
        std::string content_type;
        // A content-type with bytes outside visible ASCII counts as absent. Matching runs on a
        // lowercased copy and searches for a substring, so a mixed-case type or one with
        // parameters still counts as an event stream.
        if (auto value = http::find_header(stream.headers(), "content-type"); value && is_visible_ascii(*value))
            content_type = korvane::text::ascii_lower(*value);
        CO_TRY_ASSIGN(std::string body, co_await read_body_limited(stream, deadline));
        JsonRpcResponse reply;
        if (content_type.find("text/event-stream") != std::string::npos) {
            auto found = transport_http::find_sse_response(body, id);
            if (!found)
                co_return std::unexpected(McpError::caused_by("Failed to parse MCP SSE response from " + name +
                                                                  " (first 200 bytes: " + excerpt(body) + ")",
                                                              std::move(found.error())));
            reply = std::move(*found);
        } else {
            auto read = JsonRpcResponse::from_json_text(body);
            if (!read)
                co_return std::unexpected(McpError::caused_by("Failed to parse MCP HTTP response from " + name +
                                                                  " (content-type=" + content_type +
                                                                  ", first 200 bytes: " + excerpt(body) + ")",
                                                              McpError::plain(read.error().text())));
            reply = std::move(*read);
        }
        // A JSON-RPC error reply fails with its message and code, even if a result is also
        // present.
        if (reply.error)
            co_return std::unexpected(McpError::plain("MCP error " + reply.error->message + " (code " +
                                                      std::to_string(reply.error->code) + "): "));
        co_return jsonrpc::take_result(std::move(reply));
    }
    // Only when OAuth is configured do 401 and 403 get the login hint, and the body is not read
    // then.
    if ((status == 401 || status == 403) && options_.oauth)
        co_return std::unexpected(McpError::plain("MCP server " + name + " requires OAuth; run `nimbrell mcp login " +
                                                  name + "` or `/mcp login " + name + "`"));
    // Any other status reads the body, still under the size and time limits, into the error text.
    CO_TRY_ASSIGN(std::string body, co_await read_body_limited(stream, deadline));
    co_return std::unexpected(McpError::plain("MCP server " + name + " returned HTTP " + std::to_string(status) + " " +
                                              std::string(transport_http_reason_phrase(status)) + ": " + body));
}

async::Task<std::expected<InitializeResult, McpError>> HttpTransport::initialize() {
    // Status becomes connecting before the first request and connected only after the handshake
    // below.
    set_status(McpConnectionStatus::connecting());
    CO_TRY_ASSIGN(Value result, co_await request("initialize", mcp_types::initialize_params()));
    CO_TRY_ASSIGN(InitializeResult initialized, jsonrpc::read_initialize(result));
    // The server's chosen version is stored for the MCP-Protocol-Version header of later requests;
    // an empty one leaves any earlier value in place.
    if (!initialized.protocol_version.empty()) {
        std::lock_guard lock(session_lock_);
        protocol_version_ = initialized.protocol_version;
    }
    // The notification's answer is not looked at: a server that refuses it still serves requests.
    auto headers = co_await build_headers();
    // If headers cannot be built, for example because the token callback fails, the notification
    // is skipped and initialize still succeeds.
    if (headers) {
        http::Request notice;
        notice.method = "POST";
        notice.url = options_.url;
        notice.body = jsonrpc::notification_text("notifications/initialized");
        notice.headers = std::move(*headers);
        auto ignored = co_await client_.send(std::move(notice), async::CancellationToken{});
        (void)ignored;
    }
    set_status(McpConnectionStatus::connected());
    co_return initialized;
}

async::Task<std::expected<std::vector<McpToolDefinition>, McpError>> HttpTransport::list_tools() {
    // tools/list is sent without params, so only the first page is read.
    CO_TRY_ASSIGN(Value result, co_await request("tools/list", std::nullopt));
    co_return jsonrpc::read_tools(result);
}

async::Task<std::expected<CallToolResult, McpError>> HttpTransport::call_tool(std::string name, Value arguments) {
    CO_TRY_ASSIGN(Value result, co_await request("tools/call", jsonrpc::call_params(name, std::move(arguments))));
    co_return jsonrpc::read_call(result);
}

} // namespace nimbrell::mcp
