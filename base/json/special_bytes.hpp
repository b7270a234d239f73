// The bytes of a JSON string that need attention: '"' and '\\', which end or escape a string, and
// the control bytes below 0x20, which the format allows only escaped. Reading and writing both
// look for them, sixteen bytes at a time where SSE2 is there, and note on the way whether any
// byte of 0x80 or above went by: only then must the text be checked for UTF-8.
//
// Inline, for the string loops of the reader and the writer: their flags and constants stay in
// registers across the whole text.
#pragma once

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::json {

// Whether a byte is special in a JSON string (no byte of 0x80 or above is).
[[nodiscard]] constexpr bool is_string_special(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

#if defined(__SSE2__)
// Which of sixteen bytes are special (bits), and which are 0x80 or above.
struct StringBlockMasks {
    unsigned special;
    unsigned high;
};

[[nodiscard, gnu::always_inline]] inline StringBlockMasks string_block_masks(__m128i v) {
    __m128i const control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v); // v <= 0x1F
    __m128i const delimiter =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(delimiter, control))),
            static_cast<unsigned>(_mm_movemask_epi8(v))};
}

// The sixteen bytes at `p`, which need no alignment.
[[nodiscard, gnu::always_inline]] inline __m128i load_block(char const* p) {
    return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
}

// Stores sixteen bytes at `o`, which needs no alignment.
[[gnu::always_inline]] inline void store_block(char* o, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
}

// Bits from..to-1 of a block mask (from <= to <= 16).
[[nodiscard]] constexpr unsigned block_bits_between(unsigned from, unsigned to) {
    return (1u << to) - (1u << from);
}
#endif

// The first special byte from `p` on; `end` if none. Sets `saw_high` when a byte of 0x80 or above
// was passed before it.
[[nodiscard, gnu::always_inline]] inline char const* find_string_special(char const* p, char const* end,
                                                                         bool& saw_high) {
#if defined(__SSE2__)
    while (end - p >= 16) {
        auto const [special, high] = string_block_masks(load_block(p));
        if (special != 0) {
            auto const at = static_cast<unsigned>(std::countr_zero(special));
            saw_high |= (high & block_bits_between(0, at)) != 0;
            return p + at;
        }
        saw_high |= high != 0;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        auto const c = static_cast<unsigned char>(*p);
        if (is_string_special(c)) return p;
        saw_high |= c >= 0x80;
    }
    return p;
}

// The first special byte from `p` on; `end` if none. For scans that need not know about the bytes
// of 0x80 or above: inlined, the compiler drops that bookkeeping.
[[nodiscard, gnu::always_inline]] inline char const* find_string_special(char const* p, char const* end) {
    bool saw_high = false;
    return find_string_special(p, end, saw_high);
}

} // namespace korvane::json
