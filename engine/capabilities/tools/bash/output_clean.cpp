#include "engine/capabilities/tools/bash/output_clean.hpp"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/bash/destructive.hpp"
#include "engine/capabilities/tools/bash/shell_text.hpp"

namespace nimbrell::bash {

namespace {

// The end of a control sequence whose parameters start at `at`: parameter bytes, intermediate
// bytes, then one final byte; the end of the input when it ends inside.
std::size_t control_sequence_end(std::string_view bytes, std::size_t at) {
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) >= 0x30 &&
           static_cast<unsigned char>(bytes[at]) <= 0x3F) {
        ++at;
    }
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) >= 0x20 &&
           static_cast<unsigned char>(bytes[at]) <= 0x2F) {
        ++at;
    }
    return at < bytes.size() ? at + 1 : bytes.size();
}

// The end of a control string whose body starts at `at`: just past BEL, ESC "\" or the UTF-8
// string terminator C2 9C; the end of the input without one.
std::size_t control_string_end(std::string_view bytes, std::size_t at) {
    for (; at < bytes.size(); ++at) {
        if (bytes[at] == '\x07') return at + 1;
        if (at + 1 < bytes.size() && bytes[at] == '\x1B' && bytes[at + 1] == '\\') return at + 2;
        if (at + 1 < bytes.size() && bytes[at] == '\xC2' && bytes[at + 1] == '\x9C') return at + 2;
    }
    return bytes.size();
}

// The bytes the cleaning loop stops at; everything else is copied in runs.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> table{};
    table[0x1B] = true;
    table[0xC2] = true;
    table['\r'] = true;
    table['\n'] = true;
    return table;
}();

// Where the next byte of kSpecial is, from `at`: sixteen bytes at a time where the machine can.
std::size_t next_special(std::string_view bytes, std::size_t at) {
    std::size_t const n = bytes.size();
#ifdef __SSE2__
    __m128i const escape = _mm_set1_epi8(0x1B);
    __m128i const c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    __m128i const cr = _mm_set1_epi8('\r');
    __m128i const lf = _mm_set1_epi8('\n');
    while (at + 16 <= n) {
        __m128i const block = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes.data() + at));
        __m128i const hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, escape), _mm_cmpeq_epi8(block, c2)),
                                          _mm_or_si128(_mm_cmpeq_epi8(block, cr), _mm_cmpeq_epi8(block, lf)));
        int const mask = _mm_movemask_epi8(hits);
        if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        at += 16;
    }
#endif
    while (at < n && !kSpecial[static_cast<unsigned char>(bytes[at])]) ++at;
    return at;
}

} // namespace

// One pass over the bytes: escape sequences are dropped, and a line keeps only what follows its
// last carriage return (carriage returns at the line's end aside), as a terminal would show it.
// Only then is the text checked as UTF-8 (a carriage return or line feed never falls inside a
// sequence, so dropping a line's overwritten part first changes no decoding).
std::string clean_output(std::string_view bytes) {
    if (bytes.empty()) return {};
    std::string out;
    out.resize_and_overwrite(bytes.size(), [bytes](char* base, std::size_t) {
        std::size_t const n = bytes.size();
        std::size_t w = 0;
        std::size_t line_start = 0;
        bool overwrite = false; // a carriage return was seen and the line's text since is to replace it
        auto emit = [&](std::size_t from, std::size_t to) {
            if (to == from) return;
            if (overwrite) {
                w = line_start;
                overwrite = false;
            }
            std::memcpy(base + w, bytes.data() + from, to - from);
            w += to - from;
        };
        std::size_t i = 0;
        while (i < n) {
            std::size_t const next = next_special(bytes, i);
            emit(i, next);
            if (next == n) break;
            char const b = bytes[next];
            if (b == '\n') {
                overwrite = false;
                base[w++] = '\n';
                line_start = w;
                i = next + 1;
                continue;
            }
            if (b == '\r') {
                overwrite = true;
                i = next + 1;
                continue;
            }
            if (next + 1 >= n) {
                emit(next, n); // a lone ESC or C2 at the end stays
                break;
            }
            unsigned char const c = static_cast<unsigned char>(bytes[next + 1]);
            if (b == '\x1B') {
                if (c == '[') {
                    i = control_sequence_end(bytes, next + 2);
                } else if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
                    i = control_string_end(bytes, next + 2);
                } else {
                    i = next + 2;
                }
            } else if (c == 0x9B) {
                i = control_sequence_end(bytes, next + 2);
            } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
                i = control_string_end(bytes, next + 2);
            } else {
                emit(next, next + 1);
                i = next + 1;
            }
        }
        return w;
    });
    if (!korvane::text::is_valid_utf8(out)) out = korvane::text::lossy_utf8(out);
    return out;
}

std::string normalized_command_text(std::string_view command) {
    return join_blank(tokens(strip_comments(command)));
}

std::string sensitive_command_text(sensitive_path::CredentialGuard const& guard, std::string_view arguments,
                                   std::string_view command) {
    if (!sensitive_path::mentions_sensitive_path(guard, arguments)) return {};
    return normalized_command_text(command);
}

} // namespace nimbrell::bash
