/*
 * Turns a fetched page into the text web_fetch answers. render_page checks status and body and
 * decodes the bytes to UTF-8. For HTML it then runs one of two converters. html_to_text turns
 * block tags into line breaks and cleans up the lines. html_to_markdown is a small tag scanner
 * that writes markdown. Both first cut script, style, head, nav and footer elements whole.
 * web_search::clean_html_fragment reuses the tag removal and replacement helpers.
 */
#include "engine/capabilities/tools/web_fetch/html_text.hpp"

#include <array>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/console_text.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::web_fetch {

namespace {

using korvane::text::trim;

// Elements cut out together with all their content before either conversion.
constexpr std::array<std::string_view, 5> removed_elements = {"script", "style", "head", "nav", "footer"};
// Opening tags that html_to_text replaces with a line break.
constexpr std::array<std::string_view, 17> line_break_tags = {"p",       "div",        "br",  "li", "tr", "h1",
                                                              "h2",      "h3",         "h4",  "h5", "h6", "article",
                                                              "section", "blockquote", "pre", "dd", "dt"};
constexpr std::string_view fence = "```";

// True when the byte after a tag-name match ends the name. So a search for "<p" skips "<pre>" and
// "<param" but takes "<p>", "<p class" and "<p/". The end of the text counts as an end.
bool delimits_tag(std::string_view text, std::size_t at) {
    if (at >= text.size()) return true;
    char const c = text[at];
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Replaces non-overlapping matches left to right in a new string, and replaced text is not
// searched again. `from` must not be empty, because an empty match would be found at the same
// place forever.
void html_text_replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        std::size_t const at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start).append(to);
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

// Drops everything from each '<' through the next '>', and also any stray '>' outside a tag. An
// unclosed '<' drops the rest. E.g. "a<b>c>d<e" gives "acd".
std::string remove_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    for (char c : text) {
        if (in_tag) {
            if (c == '>') in_tag = false;
        } else if (c == '<') {
            in_tag = true;
        } else if (c != '>') {
            out.push_back(c);
        }
    }
    return out;
}

// Every run of white space replaced by one blank.
std::string fold_white_space(std::string_view text) {
    // Decodes UTF-8 units so multi-byte white space folds too. Bytes that do not decode are copied
    // unchanged and end a run.
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    std::size_t at = 0;
    while (at < text.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
        if (unit.valid && bash::is_white_space(unit.scalar)) {
            if (!in_space) out.push_back(' ');
            in_space = true;
        } else {
            out.append(text.substr(at, unit.length));
            in_space = false;
        }
        at += unit.length;
    }
    return out;
}

bool ends_with_white_space(std::string_view text) {
    return !text.empty() && korvane::text::trim_end(text).size() != text.size();
}

// Pads with newlines until the text ends in a blank line. Empty output gets nothing, so no leading
// blank lines appear.
void paragraph_break(std::string& out) {
    if (out.empty()) return;
    while (!out.ends_with("\n\n")) out.push_back('\n');
}

void line_break(std::string& out) {
    if (out.empty()) return;
    if (!out.ends_with('\n')) out.push_back('\n');
}

// Splits on '\n' only. Text ending in '\n' gives a final empty line, and empty text gives one
// empty line.
std::vector<std::string_view> html_text_split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Finds the fenced block with the most bytes. A block runs from a line starting with ``` through
// the next such line, or to the last line when unclosed; each line counts its length plus one.
// Only a block of at least 15 lines holding at least 55% of the bytes replaces the text. E.g. a
// 120-byte, 20-line block in 200 bytes gives 12000 >= 11000 and is returned alone, without a final
// newline.
std::string largest_code_block(std::string const& text) {
    std::vector<std::string_view> const lines = html_text_split_lines(text);
    std::size_t best_start = 0, best_count = 0, best_size = 0;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (!korvane::text::trim_start(lines[i]).starts_with(fence)) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < lines.size() && !korvane::text::trim_start(lines[end]).starts_with(fence)) ++end;
        // For an unclosed fence end equals lines.size(), so last is clamped to the final line.
        std::size_t const last = std::min(end, lines.size() - 1);
        std::size_t size = 0;
        for (std::size_t k = i; k <= last; ++k) size += lines[k].size() + 1;
        if (size > best_size) {
            best_start = i;
            best_count = last - i + 1;
            best_size = size;
        }
        i = last + 1;
    }
    if (best_count < 15 || best_size * 100 < text.size() * 55) return text;
    std::string block;
    for (std::size_t k = best_start; k < best_start + best_count; ++k) {
        if (k > best_start) block.push_back('\n');
        block.append(lines[k]);
    }
    return block;
}

// The charset label after the first "charset=" of a lowered text, as the header rule reads it.
std::string header_charset(std::string_view lowered) {
    // E.g. `text/html; charset="utf-8"` skips the opening quote and stops at the closing one,
    // giving "utf-8". White space, quotes and ';' end the label.
    std::size_t const at = lowered.find("charset=");
    if (at == std::string_view::npos) return {};
    std::string_view rest = lowered.substr(at + 8);
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == ' ')) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(rest, end);
        char const c = rest[end];
        if ((unit.valid && bash::is_white_space(unit.scalar)) || c == '"' || c == '\'' || c == ';') break;
        end += unit.length;
    }
    return std::string(rest.substr(0, end));
}

std::string body_charset(std::string_view body) {
    // Looks only at the first 4096 bytes, lowered after lossy UTF-8 repair, and takes the first
    // "charset=" found there, e.g. one inside a meta tag. The label keeps only a-z, 0-9, '_' and
    // '-'.
    std::string const head = korvane::text::ascii_lower(korvane::text::lossy_utf8(body.substr(0, 4096)));
    std::size_t const at = head.find("charset=");
    if (at == std::string::npos) return {};
    std::string_view rest = std::string_view(head).substr(at + 8);
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == ' ')) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && ((rest[end] >= 'a' && rest[end] <= 'z') || (rest[end] >= '0' && rest[end] <= '9') ||
                                 rest[end] == '_' || rest[end] == '-')) {
        ++end;
    }
    return std::string(rest.substr(0, end));
}

// Tries, in order: the header label, the body label, already valid UTF-8 unchanged, a detected
// encoding, then lossy repair. A label for which decode_labelled returns none falls through to the
// next step.
std::string decode_body(std::string_view body, std::string_view lowered_type) {
    if (std::string const label = header_charset(lowered_type); !label.empty()) {
        if (std::optional<std::string> text = process_output::decode_labelled(label, body)) return std::move(*text);
    }
    if (std::string const label = body_charset(body); !label.empty()) {
        if (std::optional<std::string> text = process_output::decode_labelled(label, body)) return std::move(*text);
    }
    if (korvane::text::is_valid_utf8(body)) return std::string(body);
    if (std::optional<std::string> text = process_output::decode_detected(body)) return std::move(*text);
    return korvane::text::lossy_utf8(body);
}

} // namespace

// Matches case-insensitively by searching a lowered copy and using its positions in `text`. Each
// element is cut from its opening tag through the first closing tag of that name. An unclosed
// element drops the rest of the text. A match that is not a whole name, like "<header" for head,
// copies through its '<' and the search goes on.
std::string strip_element(std::string_view text, std::string_view name) {
    std::string const lowered = korvane::text::ascii_lower(text);
    std::string const open = "<" + std::string(name);
    std::string const close = "</" + std::string(name) + ">";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t const at = lowered.find(open, pos);
        if (at == std::string::npos) {
            out.append(text.substr(pos));
            break;
        }
        if (delimits_tag(lowered, at + open.size())) {
            out.append(text.substr(pos, at - pos));
            std::size_t const end = lowered.find(close, at);
            if (end == std::string::npos) break;
            pos = end + close.size();
        } else {
            out.append(text.substr(pos, at + 1 - pos));
            pos = at + 1;
        }
    }
    return out;
}

std::string decode_entities(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> table = {{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#x27;", "'"},
        {"&#39;", "'"},
        {"&nbsp;", " "},
        {"&#x2F;", "/"},
        {"&apos;", "'"},
        {"&#160;", " "},
    }};
    std::string out(text);
    // Text without '&' is returned without running the passes.
    if (out.find('&') == std::string::npos) return out;
    // Each table entry is one full pass over the whole text, in table order.
    for (auto const& [from, to] : table) html_text_replace_all(out, from, to);
    return out;
}

// Takes the first "href" in the lowered attributes, then '=' with optional blanks around it. A
// quoted value runs to the matching quote, or to the end when unclosed; an unquoted one is the
// first token. E.g. `HREF = 'a?x=1&amp;y=2'` gives "a?x=1&y=2". A value that is empty after
// trimming gives none.
std::optional<std::string> href_value(std::string_view attributes) {
    std::string const lowered = korvane::text::ascii_lower(attributes);
    std::size_t at = lowered.find("href");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = attributes.substr(at + 4);
    rest = korvane::text::trim_start(rest);
    if (!rest.starts_with('=')) return std::nullopt;
    rest = korvane::text::trim_start(rest.substr(1));
    std::string_view value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
        std::size_t const close = rest.find(rest.front(), 1);
        value = close == std::string_view::npos ? rest.substr(1) : rest.substr(1, close - 1);
    } else {
        std::vector<std::string_view> const words = bash::tokens(rest);
        value = words.empty() ? std::string_view{} : words.front();
    }
    value = trim(value);
    if (value.empty()) return std::nullopt;
    return decode_entities(value);
}

// E.g. "<p>a</p><p>b</p>" becomes "\na</p>\nb</p>" after the tag pass and "\na\nb" after tag
// removal. Dropping the leading empty line then gives "a\nb".
std::string html_to_text(std::string_view html) {
    std::string text(html);
    for (std::string_view name : removed_elements) text = strip_element(text, name);
    // Each whole opening tag of these names becomes one newline; closing tags are left for
    // remove_tags. The lowered copy is rebuilt per name because the text changes between passes.
    for (std::string_view name : line_break_tags) {
        std::string const lowered = korvane::text::ascii_lower(text);
        std::string const open = "<" + std::string(name);
        std::string out;
        out.reserve(text.size());
        std::size_t pos = 0;
        while (true) {
            std::size_t const at = lowered.find(open, pos);
            if (at == std::string::npos) {
                out.append(text, pos);
                break;
            }
            if (!delimits_tag(lowered, at + open.size())) {
                out.append(text, pos, at + 1 - pos);
                pos = at + 1;
                continue;
            }
            out.append(text, pos, at - pos).push_back('\n');
            std::size_t const close = lowered.find('>', at);
            // An opening tag with no '>' ends the text there.
            if (close == std::string::npos) {
                pos = text.size();
                break;
            }
            pos = close + 1;
        }
        text = std::move(out);
    }
    std::string const decoded = decode_entities(remove_tags(text));
    std::vector<std::string_view> lines;
    // Lines are trimmed, empty lines at both ends are dropped, and each run of empty lines is kept
    // as one.
    for (std::string_view line : html_text_split_lines(decoded)) lines.push_back(trim(line));
    std::size_t first = 0, last = lines.size();
    while (first < last && lines[first].empty()) ++first;
    while (last > first && lines[last - 1].empty()) --last;
    std::string out;
    bool previous_empty = false;
    for (std::size_t i = first; i < last; ++i) {
        if (lines[i].empty() && previous_empty) continue;
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
        previous_empty = lines[i].empty();
    }
    return out;
}

// Scans tags left to right; three handlers share `out`, a stack of link targets and the pre depth.
// Afterwards line ends are trimmed, blank runs fold to one and leading blanks go. The result may
// then shrink to its largest code block. E.g. `<h2>Title</h2><p>See <a href="/x">this</a></p>`
// gives "## Title", a blank line, then "See [this](/x)".
std::string html_to_markdown(std::string_view html) {
    std::string text(html);
    for (std::string_view name : removed_elements) text = strip_element(text, name);

    std::string out;
    std::vector<std::optional<std::string>> links;
    int pre_depth = 0;
    auto on_text = [&](std::string_view piece) {
        std::string decoded = decode_entities(piece);
        // Inside pre the decoded text is kept as it is. Elsewhere white space folds, and a lone
        // blank is dropped at the start or after white space.
        if (pre_depth > 0) {
            out.append(decoded);
            return;
        }
        std::string folded = fold_white_space(decoded);
        if (folded == " " && (out.empty() || ends_with_white_space(out))) return;
        out.append(folded);
    };
    auto on_open = [&](std::string_view name, std::string_view attributes) {
        // Every <a> pushes its target, or none when it has no href. Each </a> then pops the one it
        // closes, so a link without href writes no brackets.
        if (name == "a") {
            std::optional<std::string> target = href_value(attributes);
            if (target) out.push_back('[');
            links.push_back(std::move(target));
        } else if (name == "b" || name == "strong") {
            out.append("**");
        } else if (name == "i" || name == "em") {
            out.push_back('*');
        } else if (name == "code") {
            // Backticks are written only outside pre, where the fence already marks code.
            if (pre_depth == 0) out.push_back('`');
        } else if (name == "p" || name == "div" || name == "tr" || name == "dd" || name == "dt" || name == "ul" ||
                   name == "ol" || name == "section" || name == "article" || name == "blockquote") {
            paragraph_break(out);
        } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
            paragraph_break(out);
            // The digit gives the count of '#', e.g. h3 writes "### ".
            out.append(static_cast<std::size_t>(name[1] - '0'), '#').push_back(' ');
        } else if (name == "br") {
            out.push_back('\n');
        } else if (name == "li") {
            line_break(out);
            out.append("- ");
        } else if (name == "pre") {
            paragraph_break(out);
            out.append(fence).push_back('\n');
            // While pre_depth is above zero, text stays raw and code writes no backticks.
            ++pre_depth;
        }
    };
    auto on_close = [&](std::string_view name) {
        if (name == "a") {
            // A stray </a> with no open link is ignored.
            if (links.empty()) return;
            std::optional<std::string> target = std::move(links.back());
            links.pop_back();
            if (target) out.append("](").append(*target).push_back(')');
        } else if (name == "b" || name == "strong") {
            out.append("**");
        } else if (name == "i" || name == "em") {
            out.push_back('*');
        } else if (name == "code") {
            if (pre_depth == 0) out.push_back('`');
        } else if (name == "p" || name == "div" || name == "ul" || name == "ol" || name == "section" ||
                   name == "article" || name == "blockquote" ||
                   (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')) {
            paragraph_break(out);
        } else if (name == "pre" && pre_depth > 0) {
            line_break(out);
            out.append(fence);
            paragraph_break(out);
            --pre_depth;
        }
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t const lt = text.find('<', pos);
        if (lt == std::string::npos) {
            on_text(std::string_view(text).substr(pos));
            break;
        }
        if (lt > pos) on_text(std::string_view(text).substr(pos, lt - pos));
        // A comment is skipped through "-->", or to the end when unclosed.
        if (std::string_view(text).substr(lt).starts_with("<!--")) {
            std::size_t const end = text.find("-->", lt + 4);
            pos = end == std::string::npos ? text.size() : end + 3;
            continue;
        }
        std::size_t const gt = text.find('>', lt + 1);
        // A '<' with no later '>' is kept as text.
        if (gt == std::string::npos) {
            on_text(std::string_view(text).substr(lt));
            break;
        }
        pos = gt + 1;
        std::string_view const inner = trim(std::string_view(text).substr(lt + 1, gt - lt - 1));
        // Empty tags, processing instructions and declarations such as <!DOCTYPE> are skipped.
        if (inner.empty() || inner.starts_with('?') || inner.starts_with('!')) continue;
        if (inner.starts_with('/')) {
            std::vector<std::string_view> const words = bash::tokens(inner.substr(1));
            // A closing tag's name is its first token, lowered.
            if (!words.empty()) on_close(korvane::text::ascii_lower(words.front()));
            continue;
        }
        std::size_t split = 0;
        while (split < inner.size()) {
            korvane::text::Utf8Unit const unit = korvane::text::decode_unit(inner, split);
            if (unit.valid && bash::is_white_space(unit.scalar)) break;
            split += unit.length;
        }
        std::string_view name = inner.substr(0, split);
        while (name.ends_with('/')) name.remove_suffix(1);
        if (name.empty()) continue;
        std::string_view attributes;
        if (split < inner.size()) {
            korvane::text::Utf8Unit const unit = korvane::text::decode_unit(inner, split);
            // Attributes start after the white-space character that ended the name.
            attributes = inner.substr(split + unit.length);
        }
        on_open(korvane::text::ascii_lower(name), attributes);
    }

    std::string post;
    // Starts true, so blank lines before the first text are dropped.
    bool previous_empty = true;
    for (std::string_view line : html_text_split_lines(out)) {
        line = korvane::text::trim_end(line);
        if (!line.empty()) {
            post.append(line).push_back('\n');
            previous_empty = false;
        } else {
            if (!previous_empty) post.push_back('\n');
            previous_empty = true;
        }
    }
    return largest_code_block(std::string(trim(post)));
}

std::expected<std::string, std::string> render_page(FetchedPage const& page) {
    // Any status outside 200..299 is an error naming the status and the URL.
    if (page.status < 200 || page.status > 299) {
        return std::unexpected("web_fetch: HTTP " + std::to_string(page.status) + " from " + page.url);
    }
    if (page.body.empty()) return std::unexpected("web_fetch: empty response from " + page.url);
    std::string const lowered_type = page.content_type ? korvane::text::ascii_lower(*page.content_type) : "";
    bool const declared_html = lowered_type.find("text/html") != std::string::npos ||
                               lowered_type.find("application/xhtml") != std::string::npos;
    std::string text = decode_body(page.body, lowered_type);
    // With a content type, the page is HTML only if it declares so. Without one, text starting
    // with '<' after leading blanks counts as HTML.
    bool const html = page.content_type ? declared_html : korvane::text::trim_start(text).starts_with('<');
    if (html) text = page.markdown ? html_to_markdown(text) : html_to_text(text);
    if (page.max_chars) {
        // The limit counts Unicode scalars, not bytes. E.g. a limit of 1000 on 2500 scalars keeps
        // the first 1000 and adds a note with both numbers.
        std::size_t const total = korvane::text::count_scalars(text);
        if (total > *page.max_chars) {
            text = std::string(korvane::text::cut_chars(text, *page.max_chars)) + "\n\n[Truncated at " +
                   std::to_string(*page.max_chars) + " chars, " + std::to_string(total) + " total]";
        }
    }
    // Checked after conversion and truncation, so a page whose markup yields no text is an error
    // with a hint.
    if (trim(text).empty()) {
        return std::unexpected(
            "web_fetch: page fetched but no readable text at " + page.url +
            ".\n\nHint: If this page belongs to a specific platform (e.g. Tarnset/GitHub issues, documentation "
            "databases, API specs), check if there is a dedicated skill listed under AVAILABLE SKILLS in the system "
            "prompt that can fetch it via API.");
    }
    std::string result = "Content from " + page.url + ":\n\n" + text;
    // page.truncated marks a body already cut at max_body_bytes before conversion, and a note says
    // so.
    if (page.truncated) {
        result += "\n\n[Response exceeded " + std::to_string(max_body_bytes) +
                  " bytes \u2014 truncated before text extraction]";
    }
    return result;
}

} // namespace nimbrell::web_fetch

namespace nimbrell {

// Removes tags, then runs one pass per entry of a smaller entity table. It neither folds white
// space nor trims.
std::string web_search::clean_html_fragment(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> table = {{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#x27;", "'"},
        {"&nbsp;", " "},
        {"&#39;", "'"},
    }};
    std::string out = web_fetch::remove_tags(text);
    for (auto const& [from, to] : table) web_fetch::html_text_replace_all(out, from, to);
    return out;
}

} // namespace nimbrell
