// What a body that should have been an event stream held instead: a captive portal's HTML page, a
// gateway's JSON error object, a web server's page behind a wrong base address. Each stream
// reader passes on the lines that are no events until the first event comes; a body that ends
// without any event is then reported for what it was (at once, and not retried when nothing
// suggests that a retry would help), never read as an empty reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::provider {

// Characters kept of the lines that are no events, and how many of them the report quotes.
inline constexpr std::size_t kNonEventTextLimit = 2000;
inline constexpr std::size_t kNonEventQuoteLimit = 200;

// The response's content type, empty when it has none or one that is not plain visible ASCII.
[[nodiscard]] std::string content_type_of(korvane::http::ResponseStream const& response);

// The lines of a body that are no events.
class NonEventBody {
public:
    NonEventBody() = default;
    // A body answered to a request to `request_url` with this content type.
    NonEventBody(std::string request_url, std::string content_type)
        : request_url_(std::move(request_url)), content_type_(std::move(content_type)) {}

    // Keeps a line that is no event: trimmed, joined to the earlier ones by a blank, up to
    // kNonEventTextLimit characters. Blank lines and what event streams send besides their data
    // (comments, "event:", "id:" and "retry:" lines) are left out.
    void collect(std::string_view line);
    // Whether anything was kept.
    [[nodiscard]] bool empty() const { return text_.empty(); }

    // The error of a body that held only these lines. A JSON text is an error body
    // ("upstream_error_body": its message, and retryable unless its status or code says that a
    // retry fails the same way); anything else "not_an_event_stream", not retryable, quoting how
    // the body began and `suggestion` as a base URL to try.
    [[nodiscard]] ProviderEvent error(std::optional<std::string> const& suggestion = std::nullopt) const;

private:
    std::string request_url_;
    std::string content_type_;
    std::string text_;
    std::size_t chars_ = 0;
};

} // namespace nimbrell::provider
