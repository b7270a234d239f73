#include "base/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

namespace korvane::text {

namespace {

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// An invalid byte that begins an ill-formed subpart of `subpart` bytes.
constexpr Utf8Unit invalid_byte(std::size_t subpart) {
    return {1, 0, false, static_cast<std::uint8_t>(subpart)};
}

} // namespace

Utf8Unit decode_unit(std::string_view text, std::size_t at) {
    auto const lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, lead, true, 1};

    std::size_t length = 0;
    char32_t scalar = 0;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // shorter forms are overlong
        else if (lead == 0xED)
            high = 0x9F; // U+D800..U+DFFF are surrogates, not scalar values
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        return invalid_byte(1);
    }
    for (std::size_t k = 1; k < length; ++k) {
        // The bytes read so far are a prefix of a well-formed sequence: the maximal subpart.
        if (at + k >= text.size()) return invalid_byte(k);
        auto const byte = static_cast<unsigned char>(text[at + k]);
        if (byte < low || byte > high) return invalid_byte(k);
        scalar = (scalar << 6) | (byte & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    return {length, scalar, true, static_cast<std::uint8_t>(length)};
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size());
    std::size_t run = 0; // start of the well-formed bytes not yet copied
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        Utf8Unit const unit = decode_unit(bytes, at);
        if (unit.valid) {
            at += unit.length;
            continue;
        }
        out.append(bytes, run, at - run);
        out += "\xEF\xBF\xBD"; // U+FFFD
        at += unit.ill_formed_length;
        run = at;
    }
    out.append(bytes, run, bytes.size() - run);
    return out;
}

namespace {

// The start of the unit that holds text[pos] (pos < text.size()). A sequence is at most four bytes
// long, so only the nearest non-continuation byte up to three back can begin a unit that reaches
// pos; every non-continuation byte begins a unit, so scanning backwards agrees with decoding forwards.
std::size_t unit_start(std::string_view text, std::size_t pos) {
    for (std::size_t back = 0; back <= 3 && back <= pos; ++back) {
        std::size_t const at = pos - back;
        if (!is_continuation(text[at])) return at + decode_unit(text, at).length > pos ? at : pos;
    }
    return pos;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return false;
    }
}

} // namespace

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) return text;
    return text.substr(0, unit_start(text, max_bytes));
}

std::string_view tail_bytes(std::string_view text, std::size_t max_bytes) {
    if (max_bytes >= text.size()) return text;
    std::size_t const from = text.size() - max_bytes;
    std::size_t const start = unit_start(text, from);
    // Inside a sequence: begin after it, so the suffix stays within the budget.
    return text.substr(start == from ? from : start + decode_unit(text, start).length);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
    // An ASCII byte is a character of its own, so a run of them needs no decoding: most texts are
    // settled by that run alone, looked at eight bytes at a time.
    std::size_t const ascii_limit = std::min(text.size(), max_chars);
    std::size_t end = 0;
    for (; ascii_limit - end >= 8; end += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + end, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (end < ascii_limit && static_cast<unsigned char>(text[end]) < 0x80) ++end;
    if (end == ascii_limit) return text.substr(0, end);
    for (std::size_t n = end; n < max_chars && end < text.size(); ++n) end += decode_unit(text, end).length;
    return text.substr(0, end);
}

std::string_view tail_chars(std::string_view text, std::size_t max_chars) {
    std::size_t start = text.size();
    for (std::size_t n = 0; n < max_chars && start > 0; ++n) start = unit_start(text, start - 1);
    return text.substr(start);
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) at += decode_unit(text, at).length;
    return count;
}

bool is_valid_utf8(std::string_view text) {
    // Most texts are short and ASCII: a look at eight bytes at a time settles them without a call.
    char const* p = text.data();
    char const* const end = p + text.size();
    std::uint64_t bits = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        bits |= word;
    }
    for (; p < end; ++p) bits |= static_cast<unsigned char>(*p);
    return (bits & 0x8080808080808080ull) == 0 || simdjson::validate_utf8(text.data(), text.size());
}

std::string_view trim_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        Utf8Unit const unit = decode_unit(text, start);
        if (!unit.valid || !is_white_space(unit.scalar)) break;
        start += unit.length;
    }
    return text.substr(start);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t const start = unit_start(text, end - 1);
        Utf8Unit const unit = decode_unit(text, start);
        if (!unit.valid || !is_white_space(unit.scalar)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string ascii_lower(std::string_view text) {
    std::string lower{text};
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

} // namespace korvane::text
