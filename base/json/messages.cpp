#include "base/json/messages.hpp"

#include "base/json/write.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace korvane::json {

namespace {

using Range = std::pair<char32_t, char32_t>;

// Code points shown as \u{..} although they are not ASCII controls: separators other than the
// space, format characters, private use, non-characters, and the combining marks most often met
// (diacritics, Hebrew and Arabic points, Thai vowels, variation selectors, kana voicing marks).
// The texts follow Rust's debug formatting of strings, which decides by the full Unicode tables;
// this library carries no Unicode database, so the list holds the characters of those classes
// that text from models and files actually contains.
constexpr std::array escaped_ranges = std::to_array<Range>({
    {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},
    {0x0600, 0x0605},   {0x0610, 0x061A},   {0x061C, 0x061C},    {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},    {0x06EA, 0x06ED},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x0E31, 0x0E31},    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},    {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},    {0x20D0, 0x20F0},   {0x3000, 0x3000},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xE000, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFF9E, 0xFF9F},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
});

// upper_bound finds the first range starting above c, so only the range before it can hold c; for
// 0x0301 that is {0x0300, 0x036F}, which holds it, while 0x0400 falls past that range's end. The
// table must stay sorted by start, with no overlapping ranges.
bool shown_escaped(char32_t c) {
    if ((c & 0xFFFE) == 0xFFFE) // U+xFFFE and U+xFFFF are non-characters in every plane
        return true;
    auto const it = std::upper_bound(escaped_ranges.begin(), escaped_ranges.end(), c,
                                     [](char32_t value, Range const& r) { return value < r.first; });
    // Returning begin means c lies below the first start, 0x7F.
    return it != escaped_ranges.begin() && c <= std::prev(it)->second;
}

// Decodes the well-formed sequence at text[at]; length 0 when there is none.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    auto const unit = text::decode_unit(text, at);
    // Length 0 tells the caller to take a single byte as invalid.
    if (!unit.valid) return {0, 0};
    return {unit.scalar, unit.length};
}

} // namespace

std::string found_string(std::string_view text) {
    std::string out = "string \"";
    out.reserve(text.size() + 10);
    std::size_t i = 0;
    while (i < text.size()) {
        auto const [c, length] = decode(text, i);
        if (length == 0) {
            // Only values built in memory can hold such bytes; the readers never let them in.
            out += "\\u{fffd}";
            ++i;
            continue;
        }
        // NUL, tab, CR, LF, backslash and quote get short escapes; for example, a text holding a
        // line feed shows it as \n.
        switch (c) {
            case U'\0':
                out += "\\0";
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
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            default:
                if (c < 0x20 || shown_escaped(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text, i, length);
        }
        i += length;
    }
    out.push_back('"');
    return out;
}

std::string found_unsigned(std::uint64_t number) {
    return fmt::format("integer `{}`", number);
}

std::string found_signed(std::int64_t number) {
    return fmt::format("integer `{}`", number);
}

std::string found_float(double number) {
    return fmt::format("floating point `{}`", float_text(number));
}

std::string found_value(Value const& value) {
    switch (value.type()) {
        // A discarded value is described as null, just like a real null.
        case Value::value_t::null:
        case Value::value_t::discarded:
            return "null";
        case Value::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return found_unsigned(value.get<std::uint64_t>());
        case Value::value_t::number_integer:
            return found_signed(value.get<std::int64_t>());
        case Value::value_t::number_float:
            return found_float(value.get<double>());
        case Value::value_t::string:
            return found_string(value.get_ref<std::string const&>());
        case Value::value_t::binary:
            return "byte array";
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
    }
    return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

// For example, 3 and "2 elements in sequence" give "invalid length 3, expected 2 elements in
// sequence".
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names) {
    std::string out = fmt::format("unknown variant `{}`, ", name);
    // The wording depends on the count: none gives "there are no variants", one gives "expected
    // `a`", two give "expected `a` or `b`", and three or more give "expected one of `a`, `b`,
    // `c`".
    switch (names.size()) {
        case 0:
            out += "there are no variants";
            return out;
        case 1:
            out += fmt::format("expected `{}`", *names.begin());
            return out;
        case 2:
            out += fmt::format("expected `{}` or `{}`", *names.begin(), *(names.begin() + 1));
            return out;
        default:
            break;
    }
    out += "expected one of ";
    bool first = true;
    for (auto const n : names) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("`{}`", n);
    }
    return out;
}

} // namespace korvane::json
