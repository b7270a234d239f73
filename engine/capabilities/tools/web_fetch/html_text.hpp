// The page renderer of `web_fetch`: a fetched response becomes the tool's result text. The body is
// decoded (charset of the header, of a declaration near the start, UTF-8, or a detector's guess),
// HTML is rendered as plain text or as Markdown that keeps headings, links, lists, emphasis and
// code (a page that is mostly one code block is reduced to it), the caller's character limit is
// applied and the source URL named. Plain text processing without a document tree: tag names
// match ASCII case-insensitively, the output is copied from the input in its own case.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrell::web_fetch {

// What the fetch hands the renderer.
struct FetchedPage {
    std::string url; // the final URL
    std::uint16_t status = 0;
    std::optional<std::string> content_type;
    std::string body;
    bool truncated = false; // the body was cut at the fetch's limit
    bool markdown = false;
    std::optional<std::size_t> max_chars;
};

// The most body bytes a fetch keeps.
inline constexpr std::size_t max_body_bytes = 2'097'152;

// The result text of a fetched page, or its error text.
[[nodiscard]] std::expected<std::string, std::string> render_page(FetchedPage const& page);

// `text` without every element `name` and its content (an unclosed one runs to the end).
[[nodiscard]] std::string strip_element(std::string_view text, std::string_view name);

// `text` with the ten entity replacements of pages applied in order (&amp; first).
[[nodiscard]] std::string decode_entities(std::string_view text);

// The link target of an opening "a" tag's attribute text; none without a usable href.
[[nodiscard]] std::optional<std::string> href_value(std::string_view attributes);

// The plain-text rendering of an HTML text.
[[nodiscard]] std::string html_to_text(std::string_view html);

// The Markdown rendering of an HTML text.
[[nodiscard]] std::string html_to_markdown(std::string_view html);

} // namespace nimbrell::web_fetch

namespace nimbrell::web_search {

// `text` without tags and with the seven entity replacements of result fragments applied.
[[nodiscard]] std::string clean_html_fragment(std::string_view text);

} // namespace nimbrell::web_search
