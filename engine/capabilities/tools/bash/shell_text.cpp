/*
 * Classifies Unicode white space and uses it to split UTF-8 command text into tokens, then derives
 * command names, lower-cased text, quote-trimmed views and blank-joined strings from such text.
 * tokens and unicode_lower step through the text with decode_unit and advance by each unit's
 * length, so a multi-byte character is handled whole. A unit that does not decode is never white
 * space to tokens, and unicode_lower copies its first byte unchanged. command_name chains tokens,
 * without_quotes and basename_of; no function keeps state between calls.
 */
#include "engine/capabilities/tools/bash/shell_text.hpp"

#include <unicode/uchar.h>

#include "base/text/utf8.hpp"

namespace nimbrell::bash {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // The contiguous block 0x2000 through 0x200A is tested as one range rather than listed
            // case by case.
            return c >= 0x2000 && c <= 0x200A;
    }
}

// start holds the byte offset of the open token, or npos between tokens. For "a  b", a closes at
// offset 1, the second blank is passed over because no token is open, and b opens at 3, giving "a"
// and "b". Leading, trailing or repeated white space therefore never yields an empty token.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
        bool const space = unit.valid && is_white_space(unit.scalar);
        if (space && start != std::string_view::npos) {
            out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        at += unit.length;
    }
    // A token that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// A trailing slash gives an empty result: "dir/" yields "" and "/bin/rm" yields "rm".
std::string_view basename_of(std::string_view token) {
    std::size_t const slash = token.rfind('/');
    return slash == std::string_view::npos ? token : token.substr(slash + 1);
}

// The characters are removed wherever they occur, not only at the ends, so it's becomes its.
std::string without_quotes(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (char c : word) {
        if (c != '"' && c != '\'' && c != '\\') out.push_back(c);
    }
    return out;
}

std::string command_name(std::string_view text) {
    std::vector<std::string_view> const words = tokens(text);
    if (words.empty()) return {};
    // basename_of returns a view into the temporary string from without_quotes, so it is copied
    // into the result within the same expression.
    return std::string(basename_of(without_quotes(words.front())));
}

// ASCII letters are mapped directly; other decoded characters go through ICU's u_tolower and are
// re-encoded, so a character's byte length can change.
std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(text, at);
        if (!unit.valid) {
            out.push_back(text[at]);
        } else if (unit.scalar < 0x80) {
            char const c = text[at];
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        } else {
            korvane::text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(unit.scalar))));
        }
        at += unit.length;
    }
    return out;
}

namespace {

// An empty text or one made only of set characters gives an empty view; otherwise find_last_not_of
// cannot fail.
std::string_view trim_set(std::string_view text, std::string_view set) {
    std::size_t const first = text.find_first_not_of(set);
    if (first == std::string_view::npos) return {};
    std::size_t const last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

} // namespace

std::string_view trim_quotes(std::string_view text) {
    return trim_set(text, "\"'");
}

std::string_view trim_quotes_2(std::string_view text) {
    return trim_set(text, "\"';");
}

// The blank depends on whether out is still empty, not on the index, so leading empty pieces add
// none: {"", "a"} gives "a", while {"a", "", "b"} gives "a  b".
std::string join_blank(std::vector<std::string_view> const& pieces) {
    std::string out;
    for (std::string_view piece : pieces) {
        if (!out.empty()) out.push_back(' ');
        out.append(piece);
    }
    return out;
}

} // namespace nimbrell::bash
