/*
 * Implements the web_fetch tool. It parses the arguments, validates the URL and follows redirects
 * itself, one hop per loop pass. Each hop's host is checked against the settings' address policy:
 * a literal address directly, a name through resolution, where every returned address must pass.
 * The checked addresses are then pinned into the HTTP client, so the connection goes only to them.
 * A hop streams its body up to max_body_bytes. If the request cannot be sent, the curl program is
 * run once with the same pins and its trailer is parsed. The final response goes to render_page,
 * and WebFetchTool exposes run as a tool with a name, a description and a JSON schema.
 */
#include "engine/capabilities/tools/web_fetch/web_fetch.hpp"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/environment.hpp"
#include "base/process/child_process.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/args/web_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/tools/web_fetch/html_text.hpp"

namespace nimbrell::web_fetch {

namespace {

using namespace std::chrono_literals;

// With the counter starting at 0, five redirects are followed; a sixth redirect response ends the
// fetch with an error.
constexpr int max_redirects = 5;
// A larger requested limit is clamped, e.g. max_chars 80000 becomes 50000.
constexpr std::size_t max_chars_cap = 50000;
constexpr char const* user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
    "Safari/537.36";
// Must match the start of the -w format in curl_fetch. parse_curl_output splits at the last
// occurrence, so a body that contains this text stays in the body.
constexpr std::string_view curl_marker = "\n__NIMBRELL_FETCH_META__";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Returns a copy of the part and frees curl's string. It returns none on any error, e.g. a URL
// without an explicit port gives none for CURLUPART_PORT.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
}

// Accepts only tab and bytes 0x20 to 0x7E; an empty text passes. It is used to reject Location
// values and to drop Content-Type values that hold control or non-ASCII bytes.
bool visible_ascii(std::string_view text) {
    for (char c : text) {
        auto const b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
    }
    return true;
}

// Returns none for a host name, which the caller must then resolve. A zone after '%' is cut before
// parsing, e.g. "[fe80::1%eth0]" is parsed as "fe80::1".
std::optional<IpAddress> host_literal(std::string_view host) {
    // An IPv6 literal comes in brackets; its address is judged like any other.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        if (std::size_t const zone = inner.find('%'); zone != std::string_view::npos) inner = inner.substr(0, zone);
        return parse_ip(inner);
    }
    return parse_ip(host);
}

// One response. The body is filled only for 2xx statuses, and truncated tells whether it was cut
// at max_body_bytes.
struct Hop {
    std::uint16_t status = 0;
    korvane::http::Headers headers;
    std::string body;
    bool truncated = false;
};

// How a hop failed: before a response (the request could not be sent) or while reading the body.
struct HopFailure {
    bool mid_stream = false;
    std::string message;
};

// Opens the request and returns non-2xx responses with headers only. For a 2xx response it appends
// chunks until the stream ends. A chunk that crosses the limit is cut: with 2,000,000 bytes held
// and a 200,000-byte chunk, 97,152 bytes are kept, truncated is set and reading stops.
korvane::async::Task<std::expected<Hop, HopFailure>> fetch_hop(korvane::http::Client client, std::string url,
                                                               korvane::async::CancellationToken token) {
    korvane::http::Request request;
    request.url = std::move(url);
    auto stream = co_await client.open(std::move(request), token);
    // An open failure is not mid_stream, which makes run try the curl fallback.
    if (!stream) co_return std::unexpected(HopFailure{false, stream.error().message});
    Hop hop;
    hop.status = stream->status();
    hop.headers = stream->headers();
    // A redirect's or an error's body is never read.
    if (hop.status < 200 || hop.status > 299) co_return hop;
    hop.body.reserve(16 * 1024);
    while (true) {
        auto chunk = co_await stream->next_chunk();
        // A read error after the response began is mid_stream; run reports it without retrying.
        if (!chunk) co_return std::unexpected(HopFailure{true, chunk.error().message});
        // An empty inner optional marks the end of the stream.
        if (!*chunk) break;
        std::string const& data = **chunk;
        if (hop.body.size() + data.size() > max_body_bytes) {
            hop.body.append(data, 0, max_body_bytes - hop.body.size());
            hop.truncated = true;
            break;
        }
        hop.body.append(data);
    }
    co_return hop;
}

// The fallback fetch of one hop with the curl program: the page, or none when it failed in any way.
korvane::async::Task<std::optional<CurlOutput>> curl_fetch(korvane::async::Runtime& runtime, std::string program,
                                                           std::string url, std::vector<std::string> pins,
                                                           korvane::async::CancellationToken token) {
    // Writes errors but no progress output, ignores proxies for every host, allows only http and
    // https, follows no redirects (run follows them itself and checks each host), and limits time
    // to 20 s and size to 4 MiB. -w appends the marker, the status and the content type after the
    // body.
    korvane::process::SpawnOptions options;
    options.argv = {std::move(program),
                    "-sS",
                    "--compressed",
                    "--noproxy",
                    "*",
                    "--proto",
                    "-all,http,https",
                    "--max-redirs",
                    "0",
                    "--max-time",
                    "20",
                    "--max-filesize",
                    "4194304",
                    "-A",
                    user_agent,
                    "-w",
                    "\n__NIMBRELL_FETCH_META__%{http_code}\t%{content_type}"};
    // Each pin becomes a --resolve entry "host:port:addresses", so curl connects to the addresses
    // already checked instead of resolving the name again. The list is empty for a literal host.
    for (std::string& pin : pins) {
        options.argv.push_back("--resolve");
        options.argv.push_back(std::move(pin));
    }
    // "--" ends the options, so a URL that begins with '-' cannot be read as an option.
    options.argv.push_back("--");
    options.argv.push_back(std::move(url));
    korvane::process::RunOptions run_options;
    // The process limits leave room above curl's own 20 s limit and above a full 4 MiB body plus
    // the trailer.
    run_options.timeout = 25s;
    run_options.cancel = token;
    run_options.max_output = 2 * 4'194'304;
    auto ran = co_await korvane::process::run(runtime.clock(), std::move(options), std::move(run_options));
    if (!ran || ran->timed_out || ran->cancelled || !ran->status.success()) co_return std::nullopt;
    std::optional<CurlOutput> output = parse_curl_output(ran->out);
    // A non-2xx status or an empty body also counts as failure, so run reports its own error
    // rather than rendering curl's redirect or error page.
    if (!output || output->status < 200 || output->status > 299 || output->body.empty()) co_return std::nullopt;
    co_return output;
}

std::string invalid_arguments(std::string_view reason) {
    return "web_fetch: invalid arguments: " + std::string(reason) + ". Expected {\"url\":\"https://...\"}.";
}

} // namespace

// Resolves with getaddrinfo for any family and for stream sockets only, which avoids one entry per
// socket type. It copies the raw IPv4 or IPv6 bytes, skips other families and drops duplicates,
// keeping the first order. A failure returns gai_strerror's text, and the list is freed on every
// return after success.
std::expected<std::vector<IpAddress>, std::string> system_resolve(std::string const& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string const service = std::to_string(port);
    int const rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> const owner(found, &freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (addrinfo* it = found; it != nullptr; it = it->ai_next) {
        IpAddress address;
        if (it->ai_family == AF_INET) {
            std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in const*>(it->ai_addr)->sin_addr, 4);
        } else if (it->ai_family == AF_INET6) {
            address.v6 = true;
            std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in6 const*>(it->ai_addr)->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
    }
    return addresses;
}

// Splits curl's output at the last marker into the body before it and a trailer "status<TAB>type".
// For example "hi\n__NIMBRELL_FETCH_META__200\ttext/html" gives body "hi", status 200 and type
// text/html. A leading '+' is allowed, but a missing marker, a non-numeric status, trailing
// characters or a value above 65535 give none. An empty type or "(nil)" leaves content_type unset.
std::optional<CurlOutput> parse_curl_output(std::string_view output) {
    if (output.size() < curl_marker.size()) return std::nullopt;
    std::size_t const at = output.rfind(curl_marker);
    if (at == std::string_view::npos) return std::nullopt;
    CurlOutput out;
    out.body = std::string(output.substr(0, at));
    std::string const trailer_text = korvane::text::lossy_utf8(output.substr(at + curl_marker.size()));
    std::string_view const trailer = korvane::text::trim(trailer_text);
    std::size_t const tab = trailer.find('\t');
    std::string_view status = korvane::text::trim(trailer.substr(0, tab));
    if (status.starts_with('+')) status.remove_prefix(1);
    unsigned value = 0;
    auto const [end, ec] = std::from_chars(status.data(), status.data() + status.size(), value);
    if (status.empty() || ec != std::errc{} || end != status.data() + status.size() || value > 65535) {
        return std::nullopt;
    }
    out.status = static_cast<std::uint16_t>(value);
    if (tab != std::string_view::npos) {
        std::string_view const type = korvane::text::trim(trailer.substr(tab + 1));
        if (!type.empty() && type != "(nil)") out.content_type = std::string(type);
    }
    return out;
}

korvane::async::Task<std::expected<std::string, std::string>> run(korvane::async::Runtime& runtime,
                                                                  WebFetchSettings const& settings,
                                                                  std::string arguments,
                                                                  korvane::async::CancellationToken token) {
    auto args = tool_args::parse<Args>(arguments);
    if (!args) co_return std::unexpected(invalid_arguments(args.error().text()));
    // The requested limit is clamped to max_chars_cap; without one the whole page is returned.
    std::optional<std::size_t> const max_chars =
        args->max_chars ? std::optional<std::size_t>(std::min<std::uint64_t>(*args->max_chars, max_chars_cap))
                        : std::nullopt;
    // The format is trimmed and lowercased. Only "md" or "markdown" selects Markdown; "text", any
    // other value or no value gives plain text.
    bool const markdown = args->format && [&] {
        std::string const format = korvane::text::ascii_lower(korvane::text::trim(*args->format));
        return format == "md" || format == "markdown";
    }();

    UrlHandle url(curl_url());
    if (!url) co_return std::unexpected(std::string("web_fetch: invalid URL: out of memory"));
    // CURLU_NON_SUPPORT_SCHEME lets curl parse any scheme, so the loop can reject a non-http(s)
    // URL with its own message instead of a parse error.
    if (CURLUcode const rc = curl_url_set(url.get(), CURLUPART_URL, args->url.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
        co_return std::unexpected("web_fetch: invalid URL: " + std::string(curl_url_strerror(rc)));
    }

    // One hop per pass. The same URL handle is updated on a redirect, so a relative Location
    // resolves against the current URL, and the new scheme and host go through every check below.
    for (int redirects = 0;; ++redirects) {
        std::string const current = url_part(url.get(), CURLUPART_URL).value_or(args->url);
        std::string const scheme = korvane::text::ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or(""));
        if (scheme != "http" && scheme != "https") {
            co_return std::unexpected("web_fetch blocked: scheme `" + scheme +
                                      "` not allowed \u2014 only http(s) URLs can be fetched");
        }
        std::optional<std::string> const host = url_part(url.get(), CURLUPART_HOST);
        if (!host || host->empty()) co_return std::unexpected("web_fetch blocked: URL has no host: " + current);
        std::uint16_t port = scheme == "https" ? 443 : 80;
        // Without an explicit port the scheme's default is kept: 443 for https, 80 for http.
        if (std::optional<std::string> const given = url_part(url.get(), CURLUPART_PORT)) {
            port = static_cast<std::uint16_t>(std::stoul(*given));
        }

        korvane::http::ClientSettings client_settings;
        client_settings.connect_timeout = 5s;
        client_settings.header_timeout = 20s;
        client_settings.user_agent = user_agent;
        client_settings.tls_max_1_2 = korvane::http::tls_max_is_1_2();
        // A literal address is checked directly and needs no pinning.
        if (std::optional<IpAddress> const literal = host_literal(*host)) {
            if (std::optional<std::string> reason = check_address(*literal, settings.policy)) {
                co_return std::unexpected("web_fetch blocked: " + *reason);
            }
        } else {
            std::string const name = *host;
            Resolver const resolver = settings.resolver ? settings.resolver : Resolver(system_resolve);
            auto lookup = [resolver, name, port] { return resolver(name, port); };
            // Resolution runs through run_blocking because the resolver may block, e.g.
            // getaddrinfo.
            std::expected<std::vector<IpAddress>, std::string> resolved = co_await runtime.run_blocking(lookup);
            if (!resolved) {
                co_return std::unexpected("web_fetch blocked: DNS resolution failed for `" + name +
                                          "`: " + resolved.error());
            }
            if (resolved->empty()) {
                co_return std::unexpected("web_fetch blocked: DNS returned no addresses for `" + name + "`");
            }
            std::string pins = name + ":" + std::to_string(port) + ":";
            for (std::size_t i = 0; i < resolved->size(); ++i) {
                IpAddress const& address = (*resolved)[i];
                if (std::optional<std::string> reason = check_address(address, settings.policy)) {
                    co_return std::unexpected("web_fetch blocked: " + *reason);
                }
                if (i > 0) pins += ",";
                pins += address.v6 ? "[" + to_string(address) + "]" : to_string(address);
            }
            client_settings.resolve = {pins};
        }

        // Copied before the settings move into the client, so the curl fallback can use the same
        // pins.
        std::vector<std::string> const pins = client_settings.resolve;
        auto client = korvane::http::Client::create(runtime, std::move(client_settings));
        if (!client) co_return std::unexpected("web_fetch: failed to build HTTP client: " + client.error().message);
        auto hop_task = fetch_hop(*client, current, token);
        // The 20 s covers the whole hop, body included. A timeout counts as a request that could
        // not be sent, so it leads to the curl fallback.
        auto timed = co_await korvane::async::with_timeout(runtime.clock(), 20s, std::move(hop_task));
        std::expected<Hop, HopFailure> hop =
            timed ? std::move(*timed) : std::unexpected(HopFailure{false, "the request took longer than 20 s"});
        if (!hop && hop.error().mid_stream) {
            co_return std::unexpected("web_fetch: failed mid-stream for " + current + ": " + hop.error().message);
        }
        if (!hop) {
            // The request could not be sent: one more try with the curl program, to the same addresses.
            auto fallback_task = curl_fetch(runtime, settings.curl_program, current, pins, token);
            std::optional<CurlOutput> fallback = co_await std::move(fallback_task);
            if (!fallback) {
                co_return std::unexpected("web_fetch: failed to fetch " + current + ": " + hop.error().message +
                                          " (curl fallback also failed or curl is unavailable)");
            }
            FetchedPage page;
            page.url = current;
            page.status = fallback->status;
            page.content_type = fallback->content_type;
            // curl may return up to 4 MiB, so the body is cut to the same max_body_bytes as the
            // streaming path and marked truncated.
            page.truncated = fallback->body.size() > max_body_bytes;
            if (page.truncated) fallback->body.resize(max_body_bytes);
            page.body = std::move(fallback->body);
            page.markdown = markdown;
            page.max_chars = max_chars;
            co_return render_page(page);
        }

        // A 3xx without a Location header falls through and is rendered like any other response.
        if (hop->status >= 300 && hop->status <= 399) {
            if (redirects >= max_redirects) {
                co_return std::unexpected("web_fetch: too many redirects (>" + std::to_string(max_redirects) +
                                          ") from " + args->url);
            }
            std::optional<std::string_view> const location = korvane::http::find_header(hop->headers, "Location");
            if (location) {
                // The Location must be visible ASCII before curl parses it.
                if (!visible_ascii(*location)) {
                    co_return std::unexpected("web_fetch: redirect from " + current +
                                              " has a non-ASCII Location header");
                }
                std::string const target(*location);
                if (CURLUcode const rc =
                        curl_url_set(url.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
                    rc != CURLUE_OK) {
                    co_return std::unexpected("web_fetch: bad redirect target `" + target + "` from " + current + ": " +
                                              curl_url_strerror(rc));
                }
                continue;
            }
        }

        FetchedPage page;
        page.url = current;
        page.status = hop->status;
        // A Content-Type with control or non-ASCII bytes is dropped, leaving the renderer to judge
        // from the body.
        if (std::optional<std::string_view> const type = korvane::http::find_header(hop->headers, "Content-Type");
            type && visible_ascii(*type)) {
            page.content_type = std::string(*type);
        }
        page.body = std::move(hop->body);
        page.truncated = hop->truncated;
        page.markdown = markdown;
        page.max_chars = max_chars;
        co_return render_page(page);
    }
}

// The settings sit behind a shared pointer to const, so each execution can hold its own reference.
WebFetchTool::WebFetchTool(korvane::async::Runtime& runtime, WebFetchSettings settings)
    : runtime_(&runtime), settings_(std::make_shared<WebFetchSettings const>(std::move(settings))) {}

std::string WebFetchTool::name() const {
    return "web_fetch";
}

std::string WebFetchTool::description() const {
    return "Fetch a web page over http(s) and return its content (HTML is converted to clean text, or to Markdown "
           "with `format:\"markdown\"` to keep headings/links/code). Use this when the user provides a specific "
           "http(s) URL to read, extract, or summarize. Prefer this over running `curl`/`wget` via bash, because it "
           "handles page charset and rendering. Also use it after `web_search` to read a specific result. Do NOT "
           "call this tool if a more specific, dedicated skill (listed under AVAILABLE SKILLS in the system prompt) "
           "matches the URL or domain of the page you want to fetch (e.g., platform-specific issue trackers or "
           "document sites); instead, you MUST use the use_skill tool. Only http/https URLs are allowed; requests "
           "to localhost / private / cloud-metadata addresses are blocked. Returns the full page by default; pass "
           "`max_chars` to cap.";
}

// Only url is required. format is limited to "text" and "markdown", matching the choice made in
// run.
korvane::json::Value WebFetchTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["url"] = Value{{"type", "string"}, {"description", "The http(s) URL to fetch"}};
    properties["max_chars"] =
        Value{{"type", "integer"},
              {"description", "Optional max characters to return. Omit to get the full page (recommended for "
                              "code/docs)."}};
    properties["format"] = Value{{"type", "string"},
                                 {"enum", Value::array({"text", "markdown"})},
                                 {"description", "HTML rendering: 'text' (default, plain) or 'markdown' (keeps "
                                                 "headings/links/lists/code). Ignored for non-HTML."}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"url"});
    return schema;
}

korvane::async::Task<ToolResult> WebFetchTool::execute(std::string arguments, ToolContext context) {
    // A local copy of the pointer keeps the settings alive while run is suspended.
    std::shared_ptr<WebFetchSettings const> const settings = settings_;
    std::expected<std::string, std::string> outcome =
        co_await run(*runtime_, *settings, std::move(arguments), context.cancel_token);
    // The error text of a failed or blocked fetch becomes the tool's error result unchanged.
    if (!outcome) co_return tool_support::error_result(std::move(outcome.error()));
    co_return tool_support::ok_result(std::move(*outcome));
}

} // namespace nimbrell::web_fetch
