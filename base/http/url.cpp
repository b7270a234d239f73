#include "base/http/url.hpp"

#include <memory>

#include <curl/curl.h>

#include "base/text/utf8.hpp"

namespace korvane::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    CurlText() = default;
    CurlText(CurlText const&) = delete;
    CurlText& operator=(CurlText const&) = delete;
    ~CurlText() { curl_free(text); }
};

// Parses an absolute URL of any scheme; null when it does not parse.
UrlHandle parse(std::string_view url) {
    // Embedded NULs would silently shorten the text curl sees.
    if (url.find('\0') != std::string_view::npos) return nullptr;
    UrlHandle handle(curl_url());
    if (!handle) return nullptr;
    std::string const text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return handle;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    CurlText value;
    if (curl_url_get(url, which, &value.text, 0) != CURLUE_OK || value.text == nullptr) return std::nullopt;
    return std::string(value.text);
}

} // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    UrlHandle handle = parse(url);
    if (!handle) return std::nullopt;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    return UrlParts{text::ascii_lower(*scheme), text::ascii_lower(*host)};
}

std::string redact_url(std::string_view url) {
    if (UrlHandle handle = parse(url)) {
        for (CURLUPart which :
             {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
            curl_url_set(handle.get(), which, nullptr, 0);
        if (auto whole = part(handle.get(), CURLUPART_URL)) return *whole;
    }
    return std::string(url.substr(0, url.find_first_of("?#")));
}

} // namespace korvane::http
