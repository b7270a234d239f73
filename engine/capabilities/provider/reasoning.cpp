/*
 * Picks the reasoning-echo dialect from a model name and base URL, searches for think tags in any
 * letter case, and splits a streamed reply so a leading think block goes to reasoning and the rest
 * to visible text. split_think_delta keeps its state in a ThinkSplitter owned by the caller and
 * reused across calls. On each call it runs find_think_tag over the held buffer.
 * take_buffered_delta must be called once the stream ends to release whatever is still held.
 * Letter case is folded for ASCII only; white-space tests go through text::trim.
 */
#include "engine/capabilities/provider/reasoning.hpp"

#include <charconv>
#include <cstdint>

#include "base/text/utf8.hpp"

namespace nimbrell::reasoning {

namespace text = korvane::text;

namespace {

// Only ASCII letters are folded; every other byte, UTF-8 bytes included, passes unchanged and so
// never matches a tag letter.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `rest` begins with a White_Space character (multi-byte ones included).
bool starts_with_white_space(std::string_view rest) {
    return !rest.empty() && text::trim_start(rest).size() != rest.size();
}

// Decides visible_seen. Text made only of white space, such as "\n\n", is released without ending
// the tag search.
bool has_visible_character(std::string_view released) {
    return !text::trim(released).empty();
}

} // namespace

// Looks at the first occurrence of the marker and reads the digit run right after it. A run of 10
// passes; 3.2 reads 3 and fails; a letter right after the marker gives no digits and fails.
bool is_deepseek_flash_or_v(std::string_view lowered_model) {
    if (lowered_model.find("deepseek-flash") != std::string_view::npos) return true;
    constexpr std::string_view marker = "deepseek-v";
    std::size_t const at = lowered_model.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view digits = lowered_model.substr(at + marker.size());
    std::size_t count = 0;
    while (count < digits.size() && digits[count] >= '0' && digits[count] <= '9') ++count;
    if (count == 0) return false;
    std::uint32_t version = 0;
    auto const [end, ec] = std::from_chars(digits.data(), digits.data() + count, version);
    // from_chars fails on a digit run too long for 32 bits, and that counts as no match rather
    // than wrapping.
    if (ec != std::errc() || end != digits.data() + count) return false;
    return version >= 4;
}

// Both inputs are ASCII lower-cased, then checked in a fixed order where the first hit wins.
// Reasoner markers come before the version test, model prefixes before base-URL markers, and the
// optional-echo families last. A name that matches several lists takes the earlier dialect.
ReasoningDialect dialect_for_model(std::string_view model, std::string_view base_url) {
    std::string const m = text::ascii_lower(model);
    std::string const u = text::ascii_lower(base_url);
    auto contains = [](std::string const& haystack, std::string_view needle) {
        return haystack.find(needle) != std::string::npos;
    };
    if (contains(m, "deepseek-reasoner") || contains(m, "deepseek-r1")) return ReasoningDialect::NoEcho;
    if (is_deepseek_flash_or_v(m)) return ReasoningDialect::RequiredEcho;
    // A bare name without the trailing hyphen matches none of these prefixes and falls through to
    // the later checks.
    if (m.size() >= 5 &&
        (m.starts_with("kimi-") || (m.starts_with("moonshot") && m.size() >= 8) || m.starts_with("mimo-")))
        return ReasoningDialect::RequiredEcho;
    if (contains(u, "moonshot") || contains(u, "kimi") || contains(u, "xiaomimimo") || contains(u, "mimo"))
        return ReasoningDialect::RequiredEcho;
    if (contains(m, "glm") || contains(m, "qwen") || contains(m, "qwq")) return ReasoningDialect::OptionalEcho;
    return ReasoningDialect::NoEcho;
}

// Scans each '<' in turn and compares case-folded bytes with the tag. A match that runs off the
// end of the text, or whose '>' has not arrived yet, is Partial, so the caller holds it back. A
// failed candidate moves the search to the next '<'.
ThinkTagMatch find_think_tag(std::string_view text, bool closing) {
    std::string_view const tag = closing ? "</think" : "<think";
    std::size_t position = 0;
    for (;;) {
        std::size_t const c = text.find('<', position);
        if (c == std::string_view::npos) return {};
        std::string_view const rest = text.substr(c);
        std::size_t const common = std::min(rest.size(), tag.size());
        bool matches = true;
        for (std::size_t i = 0; i < common; ++i) {
            if (lower(rest[i]) != tag[i]) {
                matches = false;
                break;
            }
        }
        if (matches) {
            if (rest.size() < tag.size()) return {ThinkTagMatch::Kind::Partial, c, 0};
            std::size_t const gt = text.find('>', c + tag.size());
            // Without a '>' the match is Partial before the next character is even checked, so
            // "<think-x" is held until a '>' shows up. The '>' may lie far ahead, and everything
            // up to it counts as the tag.
            if (gt == std::string_view::npos) return {ThinkTagMatch::Kind::Partial, c, 0};
            if (gt == c + tag.size()) return {ThinkTagMatch::Kind::Found, c, gt + 1};
            // "<thinking>" and "<think attr>" are think tags; "<think/>", "<think-x>", "<think2>" are not.
            std::string_view const after = text.substr(c + tag.size());
            // after is never empty here, because gt lies beyond c + tag.size().
            if (is_ascii_letter(after.front()) || starts_with_white_space(after))
                return {ThinkTagMatch::Kind::Found, c, gt + 1};
        }
        position = c + 1;
    }
}

// Appends the delta to the held buffer and loops. Outside a block it releases the text before an
// opening tag and enters the block. Inside a block it moves the text before a closing tag to
// reasoning and leaves. It stops when the buffer is empty or only a Partial tag is left, so
// between calls the buffer holds an undecided tag at most.
ThinkSplit split_think_delta(ThinkSplitter& splitter, std::string_view delta) {
    ThinkSplit out;
    std::string& buffer = splitter.buffer;
    // Once visible text has begun outside a think block, every later piece passes as it is.
    if (passes_through(splitter)) {
        out.visible.assign(delta);
        return out;
    }
    // Inside a think block with nothing held back, a piece without a "<" can hold no closing tag:
    // it is reasoning as it is (the usual piece while a model thinks).
    if (splitter.inside && buffer.empty() && delta.find('<') == std::string_view::npos) {
        out.reasoning.assign(delta);
        return out;
    }
    buffer.append(delta);
    // release is the only place inside the loop that sets visible_seen, so white space alone never
    // ends tag recognition.
    auto release = [&](std::size_t count) {
        std::string_view const piece(buffer.data(), count);
        if (!splitter.visible_seen && has_visible_character(piece)) splitter.visible_seen = true;
        out.visible.append(piece);
        buffer.erase(0, count);
    };
    while (!buffer.empty()) {
        // Reached after a release has set visible_seen; for "hi <think>a" this pass sends the tag
        // and everything after it out as visible text.
        if (!splitter.inside && splitter.visible_seen) {
            out.visible += buffer;
            buffer.clear();
            break;
        }
        if (!splitter.inside) {
            ThinkTagMatch const m = find_think_tag(buffer, false);
            if (m.kind == ThinkTagMatch::Kind::NotFound) {
                release(buffer.size());
                break;
            }
            if (m.kind == ThinkTagMatch::Kind::Partial) {
                release(m.start);
                break;
            }
            release(m.start);
            if (splitter.visible_seen) continue; // visible words came first: the tag is plain text
            // The opening tag itself is dropped, so it reaches neither output.
            buffer.erase(0, m.end - m.start);
            splitter.inside = true;
            continue;
        }
        ThinkTagMatch const m = find_think_tag(buffer, true);
        if (m.kind == ThinkTagMatch::Kind::NotFound) {
            out.reasoning += buffer;
            buffer.clear();
            break;
        }
        // Text before a closing tag, full or partial, is reasoning; a partial closing tag stays
        // buffered for the next delta.
        out.reasoning.append(buffer, 0, m.start);
        if (m.kind == ThinkTagMatch::Kind::Partial) {
            buffer.erase(0, m.start);
            break;
        }
        buffer.erase(0, m.end);
        splitter.inside = false;
    }
    // A tag that keeps growing without a '>' is given up once the buffer passes the limit. Its
    // bytes go where the current state sends them, and outside a block visible_seen is set so
    // later deltas pass straight through.
    if (buffer.size() > kThinkBufferLimit) {
        if (splitter.inside) {
            out.reasoning += buffer;
        } else {
            out.visible += buffer;
            splitter.visible_seen = true;
        }
        buffer.clear();
    }
    return out;
}

// A moved-from string is valid but unspecified, hence the clear; after this call the splitter
// holds nothing.
ThinkSplit take_buffered_delta(ThinkSplitter& splitter) {
    ThinkSplit out;
    std::string rest = std::move(splitter.buffer);
    splitter.buffer.clear();
    if (splitter.inside)
        out.reasoning = std::move(rest);
    else
        out.visible = std::move(rest);
    return out;
}

} // namespace nimbrell::reasoning
