/*
 * Builds the hint for a fragment found nowhere. It takes the fragment's first non-blank line,
 * lower-cases it fully, and finds the file line whose trimmed start shares the most leading
 * characters with it. It then names that line quoted and, within the budget, shows the lines
 * around it verbatim. quoted_literal escapes characters a plain quote would hide; the plain hint
 * answers when the fragment or file gives too little to compare.
 */
#include "engine/capabilities/tools/edit/mismatch_hint.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/edit/edit_text.hpp"

namespace nimbrell::edit {

namespace {

using korvane::text::count_scalars;
using korvane::text::trim;

constexpr std::string_view kPlainHint = "Re-read the file and copy the exact current text (including whitespace).";
constexpr std::size_t kComparedLines = 20'000;
constexpr std::size_t kTakenLines = 20'040;
constexpr std::size_t kExcerptBudget = 2'000;
constexpr std::size_t kLongLine = 2'000;
constexpr std::size_t kQuotedChars = 160;

// Full Unicode lower-casing (root locale), so that "İ" and "ẞ" compare as their lower forms do.
std::string mismatch_hint_lower(std::string_view text) {
    // Full mapping can change length ("İ" becomes "i" plus a combining dot), so the result is a
    // new UTF-8 string.
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

// The number of leading characters `a` and `b` share.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
    // Each step decodes one character of `a` and compares its bytes with the same bytes of `b`, so
    // a shorter or differing `b` stops the count; "abcd" and "abce" give 3.
    std::size_t chars = 0;
    std::size_t at = 0;
    while (at < a.size() && at < b.size()) {
        auto const unit = korvane::text::decode_unit(a, at);
        if (a.substr(at, unit.length) != b.substr(at, unit.length)) break;
        at += unit.length;
        ++chars;
    }
    return chars;
}

// Characters that would not show, or show misleadingly, in a quoted line: controls, format and
// private-use characters, unassigned code points, and every separator but the plain blank (a
// no-break or ideographic space is exactly the difference a model fails to see).
bool prints(char32_t c) {
    // The plain blank is accepted before the category test, which would otherwise escape it as a
    // space separator.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        default:
            return true;
    }
}

// Characters in lines [start, end), plus one per line for its break, the unit of the excerpt
// budget; two lines of 700 give 1,402.
std::size_t range_size(std::vector<std::string_view> const& lines, std::size_t start, std::size_t end) {
    std::size_t size = 0;
    for (std::size_t i = start; i < end; ++i) size += count_scalars(lines[i]) + 1;
    return size;
}

} // namespace

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        auto const unit = korvane::text::decode_unit(text, at);
        char32_t const c = unit.valid ? unit.scalar : U'\uFFFD';
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (!unit.valid)
                    out += "\\u{fffd}";
                else if (prints(c))
                    out.append(text.substr(at, unit.length));
                else
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
        at += unit.length;
    }
    out += '"';
    return out;
}

std::string mismatch_hint(std::string_view text, std::string_view old_string) {
    std::vector<std::string_view> const old_lines = split_lines(old_string);
    std::string_view first;
    for (std::string_view const line : old_lines) {
        if (!trim(line).empty()) {
            first = trim(line);
            break;
        }
    }
    // Fewer than four characters, or no non-blank line (first stays empty), is too little to
    // compare.
    if (count_scalars(first) < 4) return std::string(kPlainHint);
    std::string const needle = mismatch_hint_lower(first);

    std::vector<std::string_view> const lines = split_lines(text, kTakenLines);
    std::size_t best = 0;
    std::size_t closest = 0;
    // Only the first 20,000 lines are compared, though more were taken.
    for (std::size_t i = 0; i < std::min(lines.size(), kComparedLines); ++i) {
        std::string_view const line = trim(lines[i]);
        if (line.empty()) continue;
        // Only a prefix as long as the needle can agree with it; lower-casing just that much keeps
        // a huge line cheap. A few characters more cover the rare mappings that grow or depend on
        // what follows (a final sigma).
        std::string_view const head = korvane::text::cut_chars(line, count_scalars(needle) + 8);
        std::size_t const p = common_prefix_chars(needle, mismatch_hint_lower(head));
        // Strictly greater, so the first of equally close lines keeps the place.
        if (p > best) {
            best = p;
            closest = i;
        }
    }
    // Four shared characters are needed; "abcxyz" against "abcdef" shares three.
    if (best <= 3) return std::string(kPlainHint);

    // closest is zero-based; the line is quoted trimmed and cut to 160 characters.
    std::string hint = fmt::format("The closest current line starts at line {}: {}.", closest + 1,
                                   quoted_literal(korvane::text::cut_chars(trim(lines[closest]), kQuotedChars)));
    std::string const reread = hint + " Re-read the surrounding block and retry with its exact current text.";
    // A line of 2,000 characters or more is named but not shown.
    if (count_scalars(lines[closest]) >= kLongLine) return reread;

    std::size_t const span = std::min<std::size_t>(std::max<std::size_t>(old_lines.size() + 4, 8), 40);
    std::size_t start = closest >= 2 ? closest - 2 : 0;
    std::size_t end = std::min(start + span, lines.size());
    while (range_size(lines, start, end) > kExcerptBudget && end > closest + 1) --end;
    while (range_size(lines, start, end) > kExcerptBudget && start < closest) ++start;
    if (range_size(lines, start, end) > kExcerptBudget) return reread;

    // start is shown one-based; end, exclusive and zero-based, equals the last line one-based.
    hint += fmt::format(" The file's CURRENT text for lines {0}-{1} follows verbatim — build old_string from it "
                        "rather than from memory:\n--- current lines {0}-{1} ---\n",
                        start + 1, end);
    // Lines are joined with "\n" and no break after the last; a CRLF file's "\r" does not appear
    // in the tests' output.
    for (std::size_t i = start; i < end; ++i) {
        if (i != start) hint += '\n';
        hint.append(lines[i]);
    }
    hint += "\n--- end current lines ---";
    return hint;
}

} // namespace nimbrell::edit
