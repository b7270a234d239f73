/*
 * Builds the report for a body that held no events: collect gathers the non-event lines into one
 * text under a character budget, and error turns that text into one error event. A text that
 * starts like JSON is read as an error body, and its status (or else its code and type) decides
 * whether a retry could help. Any other text is quoted as the head of a body that was not an event
 * stream.
 */
#include "engine/capabilities/provider/non_event_body.hpp"

#include <array>

#include "base/http/retry.hpp"
#include "base/http/url.hpp"
#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/account_error.hpp"
#include "engine/capabilities/provider/error_texts.hpp"
#include "engine/capabilities/provider/openai/openai_error.hpp"
#include "engine/capabilities/provider/retry.hpp"

namespace nimbrell::provider {

namespace http = korvane::http;
namespace json = korvane::json;
namespace text = korvane::text;

namespace {

// Codes and types that say a later attempt would fail the same way.
bool names_permanent_failure(std::string_view lowered) {
    // Matched as substrings of the lowered text, so a type such as "invalid_request_error" counts
    // through "invalid_request".
    static constexpr std::array<std::string_view, 15> markers{
        "invalid_api_key", "authentication", "unauthorized",    "permission",      "forbidden",
        "quota",           "billing",        "balance",         "model_not_found", "not_found",
        "invalid_request", "context_length", "data_inspection", "content_filter",  "content_policy"};
    for (auto marker : markers) {
        if (lowered.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace

std::string content_type_of(http::ResponseStream const& response) {
    auto const value = http::find_header(response.headers(), "content-type");
    if (!value) return {};
    for (char const c : *value) {
        auto const byte = static_cast<unsigned char>(c);
        // Any control byte but tab, or any byte outside ASCII, makes the whole value unusable;
        // error then shows "?" in its place.
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return {};
    }
    return std::string(*value);
}

void NonEventBody::collect(std::string_view line) {
    std::string_view const trimmed = text::trim(line);
    if (trimmed.empty() || trimmed.starts_with(':') || trimmed.starts_with("event:") || trimmed.starts_with("id:") ||
        trimmed.starts_with("retry:"))
        return;
    // The budget is checked before a line is added, and each line is cut to the whole limit, not
    // to what remains. With 1990 characters kept, a 50-character line still goes in whole (1990 +
    // 1 blank + 50 = 2041), and every later line is skipped.
    if (chars_ >= kNonEventTextLimit) return;
    if (!text_.empty()) {
        text_ += ' ';
        ++chars_;
    }
    std::string_view const kept = text::cut_chars(trimmed, kNonEventTextLimit);
    text_ += kept;
    chars_ += text::count_scalars(kept);
}

ProviderEvent NonEventBody::error(std::optional<std::string> const& suggestion) const {
    std::string const shown_url = http::redact_url(request_url_);
    std::string_view const trimmed = text::trim(text_);
    bool const chinese = chinese_ui();
    if (trimmed.starts_with('{') || trimmed.starts_with('[')) {
        std::string const message = openai_compat::error_message_from_body(text_);
        std::string shown = content_filter_message(message).value_or(upstream_error_text(chinese, message, shown_url));
        std::optional<std::uint16_t> status;
        bool retryable = true;
        // A text that starts like JSON but does not parse keeps no status and stays retryable.
        if (auto parsed = json::parse(trimmed)) {
            // The status and type are read from the "error" member when the top-level object has
            // one, else from the body itself; the code is read from the whole body in either case.
            json::Value const* error = &*parsed;
            if (parsed->is_object()) {
                if (auto found = parsed->find("error"); found != parsed->end()) error = &*found;
            }
            status = openai_compat::status_from_error_body(*error);
            if (status) {
                retryable = http::is_retryable_status(*status);
            } else {
                bool permanent = false;
                if (auto code = openai_compat::error_code_from_body(*parsed))
                    permanent = names_permanent_failure(text::ascii_lower(*code));
                if (error->is_object()) {
                    if (auto type = error->find("type"); type != error->end() && type->is_string())
                        permanent = permanent ||
                                    names_permanent_failure(text::ascii_lower(type->get_ref<std::string const&>()));
                }
                retryable = !permanent;
            }
        }
        return ProviderEvent::Error{make_failure(std::move(shown), "upstream_error_body", status, 0, retryable)};
    }
    std::string const head(text::cut_chars(text_, kNonEventQuoteLimit));
    std::string shown =
        not_a_stream_text(chinese, shown_url, content_type_.empty() ? "?" : content_type_, head, suggestion);
    return ProviderEvent::Error{make_failure(std::move(shown), "not_an_event_stream")};
}

} // namespace nimbrell::provider
