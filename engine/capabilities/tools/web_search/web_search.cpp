/*
 * Implements the `web_search` tool, which sends the query by POST to one of two services chosen by
 * `html_only` in the config. The JSON-RPC endpoint answers with event-stream `data:` lines, and
 * `exa_result_text` pulls the text items out of those. The form-posted results page is HTML, and
 * `parse_results_page` scrapes titles, URLs and snippets from its result anchors. Failures after
 * argument parsing go through the local `error_result`, which appends a hint to use a browser
 * skill. Both paths share one HTTP client built per call from the process environment.
 */
#include "engine/capabilities/tools/web_search/web_search.hpp"

#include <chrono>
#include <cstdlib>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/environment.hpp"
#include "base/http/url.hpp"
#include "base/json/value.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/args/web_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/tools/web_fetch/html_text.hpp"

namespace nimbrell::web_search {

namespace {

using namespace std::chrono_literals;
using korvane::json::Value;

constexpr char const* user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko)";

// Network, status and no-result failures get this hint appended; invalid arguments use
// `tool_support::error_result` directly and get none.
ToolResult error_result(std::string message) {
    return tool_support::error_result(
        std::move(message) +
        "\n\nIf web search keeps failing here (blocked / unreachable network) and a `web-access` skill is listed "
        "under Available Skills, call it to perform this via a real browser instead of retrying web_search.");
}

// Decodes `%XX` escapes and turns `+` into a space. A `%` without two hex digits after it is kept
// as is. For example, "a%2Fb+c" becomes "a/b c" and "%zz" stays "%zz". The decoded bytes may not
// be valid UTF-8, hence the lossy conversion.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // `i + 2 < size` ensures both digit positions exist before they are read.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else if (text[i] == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(text[i]);
        }
    }
    return korvane::text::lossy_utf8(bytes);
}

// Keeps letters, digits and `-_.*`, turns a space into `+`, and writes any other byte as `%` plus
// two uppercase hex digits. For example, "a b&c" becomes "a+b%26c", and a two-byte UTF-8 "é"
// becomes "%C3%A9".
std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto const b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
            b == '.' || b == '*') {
            out.push_back(c);
        } else if (b == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    return out;
}

// Used only in error text; an unparsable URL is shown as "the search service".
std::string host_of(std::string const& url) {
    std::optional<korvane::http::UrlParts> const parts = korvane::http::parse_url(url);
    return parts ? parts->host : std::string("the search service");
}

} // namespace

// Returns nothing when the variable is unset, not valid UTF-8, or blank. Otherwise it returns the
// value untrimmed.
std::optional<std::string> api_key_from_env() {
    char const* value = std::getenv("EXA_API_KEY");
    if (value == nullptr || !korvane::text::is_valid_utf8(value) || korvane::text::trim(value).empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

// Scans the reply line by line, accepting `\n` or `\r\n`, including a last line with no newline.
// It returns the first `data:` line whose JSON has an array at `/result/content` with at least one
// string `text` item, joined by blank lines. Lines that are not `data:`, fail to parse, or lack
// usable items are skipped. An empty reply gives nothing.
std::optional<std::string> exa_result_text(std::string_view reply) {
    std::size_t start = 0;
    while (start <= reply.size()) {
        std::size_t const end = reply.find('\n', start);
        std::string_view line = reply.substr(start, end == std::string_view::npos ? reply.npos : end - start);
        // Setting `start` past the end stops the loop after the final line.
        start = end == std::string_view::npos ? reply.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() < 5 || !line.starts_with("data:")) continue;
        // Parsing is non-throwing; a bad line yields a discarded value rather than an exception.
        Value const parsed = Value::parse(korvane::text::trim(line.substr(5)), nullptr, false);
        if (parsed.is_discarded()) continue;
        Value::json_pointer const pointer("/result/content");
        if (!parsed.contains(pointer) || !parsed.at(pointer).is_array()) continue;
        std::string text;
        bool any = false;
        for (Value const& item : parsed.at(pointer)) {
            if (!item.is_object() || !item.contains("text") || !item["text"].is_string()) continue;
            if (any) text += "\n\n";
            text += item["text"].get<std::string>();
            any = true;
        }
        if (any) return text;
    }
    return std::nullopt;
}

// Each hit is located by the `result__a` class attribute. The anchor spans from the nearest `<`
// before it to the next `</a>`, or to the page end. `pos` moves past each anchor, so every hit is
// read once and the loop ends. It also stops once `count` results are kept, and a `count` of 0
// returns nothing.
std::vector<PageResult> parse_results_page(std::string_view page, std::size_t count) {
    std::vector<PageResult> results;
    std::size_t pos = 0;
    constexpr std::string_view marker = "class=\"result__a\"";
    while (results.size() < count) {
        std::size_t const attribute = page.find(marker, pos);
        if (attribute == std::string_view::npos) break;
        std::size_t const lt = page.rfind('<', attribute);
        std::size_t const anchor_start = lt == std::string_view::npos ? attribute : lt;
        std::size_t const close = page.find("</a>", attribute);
        std::size_t const anchor_end = close == std::string_view::npos ? page.size() : close + 4;
        std::string_view const anchor = page.substr(anchor_start, anchor_end - anchor_start);
        pos = anchor_end;
        std::size_t const href = anchor.find("href=\"");
        // With no `href`, the anchor is skipped; `pos` has already advanced.
        if (href == std::string_view::npos) continue;
        std::size_t const href_end = anchor.find('"', href + 6);
        std::string_view const href_value =
            href_end == std::string_view::npos ? std::string_view{} : anchor.substr(href + 6, href_end - href - 6);
        PageResult result;
        // A redirect link carries the target in its `uddg` parameter: the text up to the next `&`
        // is percent-decoded. Otherwise a scheme-relative `//host/...` gets `https:` prepended.
        if (std::size_t const uddg = href_value.find("uddg="); uddg != std::string_view::npos) {
            std::string_view rest = href_value.substr(uddg + 5);
            rest = rest.substr(0, std::min(rest.find('&'), rest.size()));
            result.url = percent_decode(rest);
        } else {
            result.url = href_value.starts_with("//") ? "https:" + std::string(href_value) : std::string(href_value);
        }
        // The title is the anchor's inner HTML, from the first `>` after the attribute up to
        // `</a>`, cleaned of tags and trimmed.
        std::size_t const title_start = page.find('>', attribute);
        if (title_start != std::string_view::npos && close != std::string_view::npos && title_start < close) {
            result.title = std::string(korvane::text::trim(
                web_search::clean_html_fragment(page.substr(title_start + 1, close - title_start - 1))));
        }
        if (close != std::string_view::npos) {
            // The snippet is looked for only in the 2003 bytes after the anchor's `</a>`.
            // `snippet` is an offset into that window, so `close + snippet` is its position in the
            // page.
            std::string_view const window = korvane::text::cut_bytes(page.substr(close), 2000 + 3);
            std::size_t const snippet = window.find("class=\"result__snippet\"");
            if (snippet != std::string_view::npos) {
                std::size_t const open = page.find('>', close + snippet);
                std::size_t const end = open == std::string_view::npos ? open : page.find("</a>", open);
                if (open != std::string_view::npos && end != std::string_view::npos) {
                    result.snippet = std::string(
                        korvane::text::trim(web_search::clean_html_fragment(page.substr(open + 1, end - open - 1))));
                }
            }
        }
        // Entries without a title or without a URL starting with `http` are dropped and do not
        // count toward `count`.
        if (!result.title.empty() && result.url.size() > 3 && result.url.starts_with("http")) {
            results.push_back(std::move(result));
        }
    }
    return results;
}

// Appends the trimmed body, cut to 500 characters, after a colon; a blank body leaves the message
// alone.
std::string with_body_excerpt(std::string_view message, std::string_view body) {
    std::string_view const excerpt = korvane::text::cut_chars(korvane::text::trim(body), 500);
    if (excerpt.empty()) return std::string(message);
    return std::string(message) + ": " + std::string(excerpt);
}

WebSearch::WebSearch(korvane::async::Runtime& runtime, WebSearchTool config)
    : runtime_(&runtime), config_(std::make_shared<WebSearchTool const>(std::move(config))) {}

std::string WebSearch::name() const {
    return "web_search";
}

std::string WebSearch::description() const {
    return "Search the web for information \u2014 returns titles, URLs, and snippets. Use to find documentation, look "
           "up APIs, research libraries, or find information not available locally; then call `web_fetch` on a "
           "result URL to read it. `max_results` caps the list (default 8).";
}

korvane::json::Value WebSearch::parameters() const {
    Value properties = Value::object();
    properties["query"] = Value{{"type", "string"}, {"description", "Search query"}};
    properties["max_results"] = Value{{"type", "integer"}, {"description", "Max results (default 8)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"query"});
    return schema;
}

// The config pointer and runtime are copied into the coroutine frame before the first suspension,
// so later steps do not read them through `this`.
korvane::async::Task<ToolResult> WebSearch::execute(std::string arguments, ToolContext context) {
    std::shared_ptr<WebSearchTool const> const config = config_;
    korvane::async::Runtime& runtime = *runtime_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::error_result("web_search: invalid arguments: " + args.error().text() +
                                             ". Expected {\"query\":\"...\"}.");
    }
    // The requested count is clamped to 1..20: 0 becomes 1 and 50 becomes 20.
    std::uint64_t const n = std::clamp<std::uint64_t>(args->max_results, 1, 20);
    korvane::http::ClientSettings settings =
        korvane::http::settings_from_environment(korvane::http::process_environment(), {});
    settings.header_timeout = 25s;
    settings.user_agent = user_agent;
    auto client = korvane::http::Client::create(runtime, std::move(settings));
    // The client is created once and used by whichever branch runs below.
    if (!client) co_return error_result("web_search: failed to build HTTP client: " + client.error().message);

    korvane::http::Request request;
    request.method = "POST";
    // JSON-RPC path: a `tools/call` request whose arguments carry the query and count. It accepts
    // a JSON or event-stream answer.
    if (!config->html_only) {
        request.url = config->endpoint;
        if (config->api_key) request.url += "?exaApiKey=" + *config->api_key;
        request.headers = {{"accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
        Value body = {
            {"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "web_search_exa"}, {"arguments", {{"query", args->query}, {"numResults", n}}}}}};
        request.body = body.dump();
        auto sent = co_await client->send(std::move(request), context.cancel_token);
        if (!sent) {
            co_return error_result("Exa web search could not reach " + host_of(config->endpoint) + " for '" +
                                   args->query + "': " + sent.error().message);
        }
        std::string const reply = korvane::text::lossy_utf8(sent->body);
        // Any status outside 200..299 fails with up to 500 characters of the reply.
        if (sent->status < 200 || sent->status > 299) {
            co_return error_result(with_body_excerpt(
                "Exa web search: HTTP " + std::to_string(sent->status) + " for '" + args->query + "'", reply));
        }
        std::optional<std::string> const text = exa_result_text(reply);
        // A reply with only whitespace text is treated as no results.
        if (text && !korvane::text::trim(*text).empty()) {
            co_return tool_support::ok_result("Search results for \"" + args->query + "\":\n\n" +
                                              std::string(korvane::text::trim(*text)));
        }
        co_return error_result("Exa web search returned no usable results for '" + args->query + "' (" +
                               std::to_string(reply.size()) + " bytes received).");
    }

    // Form path: the query is sent as `q=` with form encoding.
    request.url = config->results_page;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = "q=" + form_encode(args->query);
    auto sent = co_await client->send(std::move(request), context.cancel_token);
    if (!sent)
        co_return error_result("web_search: request failed for '" + args->query + "': " + sent.error().message + ".");
    std::string const page = korvane::text::lossy_utf8(sent->body);
    if (sent->status < 200 || sent->status > 299) {
        co_return error_result(
            with_body_excerpt("web_search: HTTP " + std::to_string(sent->status) + " from DuckDuckGo", page));
    }
    std::vector<PageResult> const results = parse_results_page(page, n);
    if (results.empty()) {
        co_return error_result("web_search: no results for '" + args->query + "' (" + std::to_string(page.size()) +
                               " bytes received)");
    }
    // Each result is numbered from 1, with the URL and snippet indented three spaces below the
    // title. The snippet line stays, empty, when no snippet was found.
    std::string text = "Search results for \"" + args->query + "\":\n\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        text += std::to_string(i + 1) + ". " + results[i].title + "\n   " + results[i].url + "\n   " +
                results[i].snippet + "\n\n";
    }
    co_return tool_support::ok_result(std::move(text));
}

} // namespace nimbrell::web_search
