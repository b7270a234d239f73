// UTF-8 helpers for text that comes from outside (tool output, files, the page, the network) and so
// may be malformed: encoding and decoding one character, lossy conversion, cutting to a byte or
// character budget from either end, counting, checking, trimming white space and ASCII lower-casing.
//
// Every function accepts any bytes: none crashes or reads past the end. Text is taken as a run of
// units: a well-formed UTF-8 sequence (one Unicode scalar value; no overlong forms, surrogates or
// values past U+10FFFF), or, where none starts, a single byte. So each invalid byte counts as one
// character, is never white space, and is kept or dropped whole; a cut never splits a well-formed
// sequence. Results that are views point into the argument and live as long as it does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::text {

// The longest UTF-8 sequence, in bytes.
inline constexpr std::size_t max_utf8_length = 4;

// Writes the UTF-8 form of `c` (at most U+10FFFF) at `out`, which has room for max_utf8_length
// bytes; returns the end. Inline: decoders of escapes and case mappers call it once per character.
[[gnu::always_inline]] inline char* encode_utf8(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (c >> 18));
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Appends the UTF-8 form of `c` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t c) {
    char bytes[max_utf8_length];
    out.append(bytes, static_cast<std::size_t>(encode_utf8(bytes, c) - bytes));
}

// One unit of text: a well-formed sequence and its scalar value, or a single invalid byte.
struct Utf8Unit {
    std::size_t length; // bytes of the unit (1 for an invalid byte)
    char32_t scalar;    // 0 for an invalid byte
    bool valid;
    // For an invalid byte, the bytes of the maximal ill-formed subpart it begins (1 to 3): the
    // bytes that a lossy conversion replaces by one U+FFFD. Equal to `length` for a valid unit.
    std::uint8_t ill_formed_length;
};

// The unit that starts at text[at] (at < text.size()), by Unicode's table of well-formed
// sequences: a truncated or ill-formed sequence yields its first byte alone, invalid.
[[nodiscard]] Utf8Unit decode_unit(std::string_view text, std::size_t at);

// `bytes` with each maximal ill-formed subpart replaced by U+FFFD, as Unicode recommends and the
// WHATWG decoder does ("\xE4\xB8x" becomes "\uFFFDx", "\xFF\xFE" two U+FFFD).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The longest prefix of at most `max_bytes` bytes that ends on a unit boundary.
[[nodiscard]] std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// The longest suffix of at most `max_bytes` bytes that starts on a unit boundary.
[[nodiscard]] std::string_view tail_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_chars` units (all of `text` when it has fewer).
[[nodiscard]] std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// The last `max_chars` units (all of `text` when it has fewer).
[[nodiscard]] std::string_view tail_chars(std::string_view text, std::size_t max_chars);

// The number of units: scalar values, plus one for each invalid byte.
[[nodiscard]] std::size_t count_scalars(std::string_view text);

// Whether `text` is well-formed UTF-8 throughout.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// `text` without leading and trailing White_Space characters (the 25 code points of Unicode's
// White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). Zero-width characters and U+FEFF are not white space.
[[nodiscard]] std::string_view trim(std::string_view text);

// `text` without leading White_Space characters.
[[nodiscard]] std::string_view trim_start(std::string_view text);

// `text` without trailing White_Space characters.
[[nodiscard]] std::string_view trim_end(std::string_view text);

// `text` with 'A'..'Z' turned into 'a'..'z'; every other byte, multibyte or invalid, is kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);

} // namespace korvane::text
