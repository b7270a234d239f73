/*
 * Tests the page renderer through its public functions: charset choice from the header, a
 * declaration in the body, a byte-order mark or a guess; plain-text and Markdown rendering;
 * reducing a page that is mostly one code block; the character limit, the HTTP error text, href
 * extraction, element stripping and search-fragment cleaning. Most tests are tables of input and
 * expected output, checked one by one. `rendered` calls render_page with a fixed URL and removes
 * the "Content from" prefix, so a table holds only the body text, or the error text after "ERROR
 * ".
 */
#include "engine/capabilities/tools/web_fetch/html_text.hpp"

#include <gtest/gtest.h>

#include <unicode/ucnv.h>

namespace nimbrell::web_fetch {
namespace {

// Converts UTF-8 test text into a legacy encoding with ICU's ucnv_convert, so charset cases can
// build their bodies from real bytes of that encoding.
std::string encode(char const* encoding, std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // Four bytes per input byte plus eight leaves ample room; if the buffer were too small,
    // ucnv_convert would set an error status, and the check below reports it with the encoding's
    // name.
    std::string out(utf8.size() * 4 + 8, '\0');
    int32_t const n = ucnv_convert(encoding, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                   static_cast<int32_t>(utf8.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << encoding;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string rendered(std::optional<std::string> type, std::string body, bool markdown = false) {
    FetchedPage page;
    page.url = "https://example.org/p";
    page.status = 200;
    page.content_type = std::move(type);
    page.body = std::move(body);
    page.markdown = markdown;
    auto const result = render_page(page);
    // An error comes back as text with a marker, so the tables can expect an error just as they
    // expect a body.
    if (!result) return "ERROR " + result.error();
    std::string const prefix = "Content from https://example.org/p:\n\n";
    EXPECT_TRUE(result->starts_with(prefix));
    return result->substr(prefix.size());
}

// A known header label decides (GBK bytes are produced with gb18030, which contains GBK), quotes
// around a label are removed, and without a usable label a meta charset or http-equiv content
// decides. A plain UTF-8 body needs no label.
TEST(HtmlText, CharsetsFromHeaderBodyAndGuess) {
    std::string const chinese = "\xE4\xB8\xAD\xE6\x96\x87\xE9\xA1\xB5\xE9\x9D\xA2";     // 中文页面
    std::string const traditional = "\xE4\xB8\xAD\xE6\x96\x87\xE9\xA0\x81\xE9\x9D\xA2"; // 中文頁面
    std::string const japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";                // 日本語
    struct {
        std::optional<std::string> type;
        std::string body;
        std::string text;
    } const cases[] = {
        {"text/html; charset=GBK", "<p>" + encode("gb18030", chinese) + "</p>", chinese},
        {"text/html; charset='Shift_JIS'", "<p>" + encode("Shift_JIS", japanese) + "</p>", japanese},
        // An unknown label is ignored; the body's own declaration decides.
        {"text/html; charset=no-such-thing", "<meta charset=\"gbk\"><p>" + encode("gb18030", chinese) + "</p>",
         chinese},
        {std::nullopt, "<meta charset='windows-1252'><p>caf\xE9 \x93quoted\x94</p>",
         "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D"},
        {"text/html",
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\"><p>" + encode("Big5", traditional) +
             "</p>",
         traditional},
        // A byte-order mark decides over the label.
        {"text/html; charset=iso-8859-1", "\xEF\xBB\xBF<p>" + chinese + "</p>", chinese},
        {"text/html", "<p>" + chinese + "</p>", chinese},
        // Not HTML: returned as it is, tags included.
        {"application/json", "<html><p>x</p></html>", "<html><p>x</p></html>"},
        {std::nullopt, "plain words", "plain words"},
    };
    for (auto const& c : cases) EXPECT_EQ(rendered(c.type, c.body), c.text) << c.body;
}

// The cases show these rules: script and head content is dropped even when it holds tags, nav and
// footer are dropped but header is kept, runs of blank lines shrink to one, &amp; is decoded first
// so "&amp;lt;" ends as "<", numeric and &copy; entities stay, and a stray ">" or an unclosed tag
// at the end vanishes.
TEST(HtmlText, TextMode) {
    struct {
        std::string html;
        std::string text;
    } const cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
        {"<script>var s = '<p>x</p>';</script>Text", "Text"},
        {"<header>Top</header>", "Top"},
        {"<HEAD><title>t</title></HEAD><Body>Body</Body>", "Body"},
        {"<nav>menu</nav><div>a</div>\n\n\n\n<div>b</div><footer>f</footer>", "a\n\nb"},
        {"&amp;lt; &#60; &copy; &nbsp;x", "< &#60; &copy;  x"},
        {"a > b <br/>c", "a  b\nc"},
        {"<pre>x</pre><p>unclosed <b", "x\nunclosed"},
    };
    for (auto const& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
    // An unclosed script runs to the end of the page, so no text is left and render_page returns
    // the no-readable-text error with its hint.
    EXPECT_EQ(rendered("text/html", "<script>never closed <p>x</p>"),
              "ERROR web_fetch: page fetched but no readable text at https://example.org/p.\n\nHint: If this page "
              "belongs to a specific platform (e.g. Tarnset/GitHub issues, documentation databases, API specs), "
              "check if there is a dedicated skill listed under AVAILABLE SKILLS in the system prompt that can "
              "fetch it via API.");
}

// Paragraphs are separated by a blank line, an anchor without href keeps only its text, data-href
// counts as a link target, pre becomes a fenced block with entities decoded and indentation kept,
// and comments and stray closing tags vanish.
TEST(HtmlText, MarkdownMode) {
    struct {
        std::string html;
        std::string markdown;
    } const cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
        {"<h2>Title</h2>", "## Title"},
        {"<a href=\"/x\">go</a>", "[go](/x)"},
        {"<a name=\"n\">only</a>", "only"},
        {"<a data-href='/d' class=c>d</a>", "[d](/d)"},
        {"<ul><li>a</li><li>b</li></ul>", "- a\n- b"},
        {"<b>x</b> and <em>y</em> <code>z()</code>", "**x** and *y* `z()`"},
        {"<pre><code>x &lt; y\n  indented</code></pre>", "```\nx < y\n  indented\n```"},
        {"<!-- hidden <p>no</p> --><p>shown</p>", "shown"},
        {"<p>a   \n  b</p><br><br><br>c", "a b\n\nc"},
        {"</a></pre>text", "text"},
    };
    for (auto const& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.html;

    // A page that is mostly one code block comes back as that block alone.
    auto page = [](int prose_lines, int code_lines, std::size_t code_width) {
        std::string html;
        for (int i = 0; i < prose_lines; ++i) html += "<p>prose line " + std::to_string(i) + "</p>";
        html += "<pre>";
        for (int i = 0; i < code_lines; ++i) html += std::string(code_width, 'c') + "\n";
        return html + "</pre>";
    };
    // Twenty paragraphs before 40 lines of 40 characters are dropped, leaving only the fenced
    // block. The two pages below keep their prose: one has too few code lines, the other too small
    // a share of the text.
    std::string const mostly_code = html_to_markdown(page(20, 40, 40));
    EXPECT_TRUE(mostly_code.starts_with("```\n")) << mostly_code.substr(0, 40);
    EXPECT_TRUE(mostly_code.ends_with("\n```"));
    EXPECT_EQ(mostly_code.find("prose"), std::string::npos);
    EXPECT_NE(html_to_markdown(page(20, 12, 200)).find("prose"), std::string::npos); // too few lines
    EXPECT_NE(html_to_markdown(page(40, 40, 8)).find("prose"), std::string::npos);   // under 55 %
}

TEST(HtmlText, LimitsAndFragments) {
    FetchedPage page;
    page.url = "u";
    page.status = 200;
    page.content_type = "text/plain";
    page.body = "0123456789abcdefghijklmno";
    page.max_chars = 0;
    // A limit of 0 keeps no characters. The note gives both the limit and the 25 characters the
    // body had.
    EXPECT_EQ(render_page(page).value(), "Content from u:\n\n\n\n[Truncated at 0 chars, 25 total]");
    page.status = 503;
    EXPECT_EQ(render_page(page).error(), "web_fetch: HTTP 503 from u");
    // Spaces around "=" and inside the quotes are trimmed and entities decoded. A bare href or an
    // empty value yields no target.
    EXPECT_EQ(href_value(" href = ' /a&amp;b ' "), "/a&b");
    EXPECT_EQ(href_value("href"), std::nullopt);
    EXPECT_EQ(href_value("href=\"\""), std::nullopt);
    // Only the exact element name matches, so navbar stays, and the closing tag matches in any
    // case.
    EXPECT_EQ(strip_element("a<navbar>b</navbar><nav>x</NAV>c", "nav"), "a<navbar>b</navbar>c");
    EXPECT_EQ(web_search::clean_html_fragment("<b>A&amp;B</b> &#x2F; &quot;q&quot;"), "A&B &#x2F; \"q\"");
}

} // namespace
} // namespace nimbrell::web_fetch
