/*
 * Reads JSON text byte by byte for TextScanner: numbers, strings with their escapes, values
 * skipped without being kept, and the punctuation between members and elements. Each method works
 * on the cursor cur_ between begin_ and end_ and moves it past what it accepts. On failure a
 * method records one error through fail, fail_at_peek or fail_unplaced and returns false, so
 * callers just pass the false upward. A string without escapes comes back as a view into the text
 * itself. A decoded string comes back as a view into scratch_, which the next string that needs
 * decoding overwrites. Numbers become a Number of unsigned, signed or float form, and a float's
 * decimal exponent is applied by one multiplication or division per power of ten.
 */
#include "base/json/text_scanner.hpp"

#include "base/json/messages.hpp"
#include "base/json/special_bytes.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <simdjson.h>

namespace korvane::json {

namespace {

// The syntax messages.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma_or_end = "expected `,` or `]`";
constexpr std::string_view expected_object_comma_or_end = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view end_of_hex_escape = "unexpected end of hex escape";

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Whether significand * 10 + digit would pass `max`.
constexpr bool overflows(std::uint64_t significand, std::uint64_t digit) {
    // max / 10 is 1844674407370955161 and max % 10 is 5, so a significand of exactly max / 10
    // overflows only with a digit of 6 to 9.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// 10^n for n in 0..308, each correctly rounded. The decimal-to-double conversion multiplies or
// divides the significand by one of them, the way the format's texts were first produced: that is
// not always correctly rounded for long significands, and messages show the value it gives.
double power_of_ten(int n) {
    // Built once from strtod of the literals 1e0 through 1e308, so each entry is rounded by the
    // library. The std::string copy supplies the terminator that strtod needs.
    static std::array<double, 309> const table = [] {
        std::array<double, 309> p{};
        for (int i = 0; i < 309; ++i) {
            char literal[8];
            literal[0] = '1';
            literal[1] = 'e';
            auto const r = std::to_chars(literal + 2, literal + sizeof literal, i);
            p[static_cast<std::size_t>(i)] = std::strtod(std::string(literal, r.ptr).c_str(), nullptr);
        }
        return p;
    }();
    // n must be within 0..308. float_from_parts is the only caller shown, and it keeps n in that
    // range.
    return table[static_cast<std::size_t>(n)];
}

// The byte that a one-letter escape stands for ('n' for a line feed), or 0 for any other letter.
constexpr std::array<char, 128> short_escapes = [] {
    std::array<char, 128> table{};
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['b'] = '\b';
    table['f'] = '\f';
    table['n'] = '\n';
    table['r'] = '\r';
    table['t'] = '\t';
    return table;
}();

char short_escape(char letter) {
    auto const c = static_cast<unsigned char>(letter);
    // Bytes of 0x80 and above fall outside the table and give 0, as does 'u', so both are left to
    // the slower escape path.
    return c < short_escapes.size() ? short_escapes[c] : 0;
}

// -1 marks a byte that is not a hex digit. decode_hex_escape masks it with 0xF and judges validity
// separately.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies string text from `p` to `o`, decoding one-letter escapes on the way, until `limit` is
// passed or a byte is met that needs more: a quote, a control character, or the backslash of a
// \u or bad escape. Returns where it stopped, and advances `o`, which must have room for
// (limit - p) + 32 bytes: decoding never lengthens the text. Reads stay before `end`. `saw_high`
// is set when a byte of 0x80 or above was copied.
char const* copy_string_run(char const* p, char const* limit, char const* end, char*& o, bool& saw_high) {
#if defined(__SSE2__)
    // Sixteen bytes at a time. A plain run is copied by one sixteen-byte store that what follows
    // partly overwrites, and all the escapes of a block are decoded from one look at it, so that
    // the next block's address does not wait on this one's content: code escapes every few bytes.
    // A store reads up to fifteen bytes past the block, hence the 32.
    while (limit - p >= 16 && end - p >= 32) {
        __m128i const v = load_block(p);
        auto [special, high] = string_block_masks(v);
        // No special byte: all sixteen bytes are copied as they are.
        if (special == 0) {
            saw_high |= high != 0;
            store_block(o, v);
            o += 16;
            p += 16;
            continue;
        }
        // Example: for a block with \n at bytes 3 and 4, bytes 0..2 are copied, a line feed is
        // written, and copying goes on from byte 5.
        unsigned from = 0; // start of the run not yet copied
        for (;;) {
            auto const at = static_cast<unsigned>(std::countr_zero(special));
            // Stores sixteen bytes though only at - from of them count. o advances by that count,
            // so the extra bytes are overwritten later. Since from stays below 16 and end - p >=
            // 32, the load stays before end.
            store_block(o, load_block(p + from));
            o += at - from;
            saw_high |= (high & block_bits_between(from, at)) != 0;
            char const decoded = p[at] == '\\' ? short_escape(p[at + 1]) : 0;
            if (decoded == 0) return p + at;
            *o++ = decoded;
            from = at + 2;
            // An escape at byte 14 or 15 reaches into the next block. from becomes 16 or 17, and
            // the outer loop resumes there.
            if (from >= 16) break;
            special &= ~block_bits_between(0, from); // the escaped letter may be '"' or '\\' itself
            // No special byte is left in this block: the rest of it is copied and the block is
            // done.
            if (special == 0) {
                store_block(o, load_block(p + from));
                o += 16 - from;
                saw_high |= (high & block_bits_between(from, 16)) != 0;
                from = 16;
                break;
            }
        }
        p += from;
    }
#endif
    // Handles the tail, and any text the block loop leaves because fewer than 16 bytes remain
    // before limit or fewer than 32 before end.
    while (p < limit) {
        auto const c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20) return p;
        if (c == '\\') {
            // A backslash that is the last byte before end is left for parse_escape, which reports
            // the end of text.
            char const decoded = end - p >= 2 ? short_escape(p[1]) : 0;
            if (decoded == 0) return p;
            *o++ = decoded;
            p += 2;
            continue;
        }
        *o++ = static_cast<char>(c);
        saw_high |= c >= 0x80;
        ++p;
    }
    return p;
}

} // namespace

TextScanner::Position TextScanner::position_of(char const* at) const {
    std::string_view const before(begin_, static_cast<std::size_t>(at - begin_));
    auto const last_break = before.rfind('\n');
    std::size_t const line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    auto const breaks = std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    std::size_t const line = 1 + static_cast<std::size_t>(breaks);
    return {line, before.size() - line_start};
}

// Placed at the cursor, that is, just after the last byte consumed.
bool TextScanner::fail(std::string message) {
    auto const p = position_of(cur_);
    error_ = {std::move(message), p.line, p.column};
    return false;
}

// Placed one byte past the cursor, as if the byte under it had been consumed, but never past end_.
bool TextScanner::fail_at_peek(std::string message) {
    auto const p = position_of(std::min(end_, cur_ + 1));
    error_ = {std::move(message), p.line, p.column};
    return false;
}

// Line and column 0 carry no place. When place is given such an error, it gives it the cursor's
// position at that moment.
bool TextScanner::fail_unplaced(std::string message) {
    error_ = {std::move(message), 0, 0};
    return false;
}

void TextScanner::place(ReadError& error) const {
    if (error.has_position()) return;
    auto const p = position_of(cur_);
    error.line = p.line;
    error.column = p.column;
}

// Matches the rest of a literal after its first byte. A wrong byte is consumed before failing, so
// the error stands just after it.
bool TextScanner::parse_ident(std::string_view rest) {
    for (char const expected : rest) {
        if (cur_ == end_) return fail(std::string(eof_value));
        char const c = *cur_++;
        if (c != expected) return fail(std::string(expected_ident));
    }
    return true;
}

// Numbers ----------------------------------------------------------------------------------------

bool TextScanner::parse_number(bool positive, Number& out) {
    if (cur_ == end_) return fail(std::string(eof_value));
    int const first = static_cast<unsigned char>(*cur_++);
    std::uint64_t significand = 0;
    // A leading 0 may be followed only by a fraction, an exponent or the end. In 01 the error
    // stands after the second digit.
    if (first == '0') {
        // Only one leading zero.
        if (is_digit(peek())) return fail_at_peek(std::string(invalid_number));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        for (;;) {
            int const c = peek();
            if (!is_digit(c)) break;
            auto const digit = static_cast<std::uint64_t>(c - '0');
            // When one more digit would pass 2^64 - 1, reading continues as a float, and each
            // remaining integer digit adds one to the exponent.
            if (overflows(significand, digit)) return parse_long_integer(positive, significand, out);
            ++cur_;
            significand = significand * 10 + digit;
        }
    } else {
        // Any other byte, including the end of the number after a lone '-', fails just after the
        // byte taken.
        return fail(std::string(invalid_number));
    }

    int const c = peek();
    if (c == '.' || c == 'e' || c == 'E') {
        out.form = Number::Form::Float;
        return c == '.' ? parse_decimal(positive, significand, 0, out.f)
                        : parse_exponent(positive, significand, 0, out.f);
    }
    if (positive) {
        out.form = Number::Form::Unsigned;
        out.u = significand;
        return true;
    }
    // Wrapping negation: a negative result fits i64; anything else (-0, below -2^63) is a double.
    auto const negated = static_cast<std::int64_t>(~significand + 1);
    // Example: -5 gives significand 5 and negated -5, so it is Signed. -0 negates to 0 and becomes
    // the double -0.0. 9223372036854775808 negates to the lowest i64, still negative, so it stays
    // Signed. 9223372036854775809 wraps to a positive value and becomes a double.
    if (negated >= 0) {
        out.form = Number::Form::Float;
        out.f = -static_cast<double>(significand);
    } else {
        out.form = Number::Form::Signed;
        out.i = negated;
    }
    return true;
}

// Called with cur_ on the digit that would overflow. That digit is dropped and only counted, so
// 18446744073709551616 reads as 1844674407370955161 with exponent 1.
bool TextScanner::parse_long_integer(bool positive, std::uint64_t significand, Number& out) {
    out.form = Number::Form::Float;
    int exponent = 0;
    for (;;) {
        int const c = peek();
        if (is_digit(c)) {
            ++cur_;
            ++exponent; // digits past 64 bits only scale the value
        } else if (c == '.') {
            return parse_decimal(positive, significand, exponent, out.f);
        } else if (c == 'e' || c == 'E') {
            return parse_exponent(positive, significand, exponent, out.f);
        } else {
            return float_from_parts(positive, significand, exponent, out.f);
        }
    }
}

bool TextScanner::parse_decimal(bool positive, std::uint64_t significand, int exponent_before, double& out) {
    ++cur_; // '.'
    int exponent_after = 0;
    for (;;) {
        int const c = peek();
        if (!is_digit(c)) break;
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Digits past 64 bits are dropped without changing the exponent, since only their place
        // value was counted. Example: 1.5 gives significand 15 and exponent -1.
        if (overflows(significand, digit))
            return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
        ++cur_;
        significand = significand * 10 + digit;
        --exponent_after;
    }
    if (exponent_after == 0) // at least one digit after the point
        return fail_at_peek(std::string(cur_ == end_ ? eof_value : invalid_number));
    int const exponent = exponent_before + exponent_after;
    int const c = peek();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return float_from_parts(positive, significand, exponent, out);
}

bool TextScanner::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent, double& out) {
    // Further digits cannot change the significand: skip them.
    while (is_digit(peek())) ++cur_;
    int const c = peek();
    if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent, out);
    return float_from_parts(positive, significand, exponent, out);
}

bool TextScanner::parse_exponent(bool positive, std::uint64_t significand, int starting_exponent, double& out) {
    ++cur_; // 'e' or 'E'
    bool positive_exponent = true;
    if (peek() == '+') {
        ++cur_;
    } else if (peek() == '-') {
        ++cur_;
        positive_exponent = false;
    }
    // An 'e', with or without a sign, that has no digit after it fails.
    if (cur_ == end_) return fail(std::string(eof_value));
    int const first = static_cast<unsigned char>(*cur_++);
    if (!is_digit(first)) return fail(std::string(invalid_number));
    int exponent = first - '0';
    for (;;) {
        int const c = peek();
        if (!is_digit(c)) break;
        ++cur_;
        int const digit = c - '0';
        constexpr int max = std::numeric_limits<int>::max();
        // Exponent digits that would pass int's range go to parse_exponent_overflow.
        if (exponent >= max / 10 && (exponent > max / 10 || digit > max % 10))
            return parse_exponent_overflow(positive, significand == 0, positive_exponent, out);
        exponent = exponent * 10 + digit;
    }
    // The sum is done in long long so that adding the place-value exponent cannot overflow. It is
    // then clamped to int, and float_from_parts turns a clamped extreme into an out-of-range error
    // or into zero.
    long long const final_exponent = positive_exponent ? static_cast<long long>(starting_exponent) + exponent
                                                       : static_cast<long long>(starting_exponent) - exponent;
    auto const clamped = static_cast<int>(
        std::clamp<long long>(final_exponent, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    return float_from_parts(positive, significand, clamped, out);
}

bool TextScanner::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exponent, double& out) {
    // A huge positive exponent is an error rather than infinity; a huge negative one is zero.
    if (!zero_significand && positive_exponent) return fail(std::string(number_out_of_range));
    while (is_digit(peek())) ++cur_;
    out = positive ? 0.0 : -0.0;
    return true;
}

// Example: 15 with exponent -1 gives 15 / 10 = 1.5. A significand of 1 with exponent -400 is first
// divided by 1e308, leaving -92, and then by 10^92, which underflows to 0.
bool TextScanner::float_from_parts(bool positive, std::uint64_t significand, int exponent, double& out) {
    auto f = static_cast<double>(significand);
    for (;;) {
        // |exponent| without overflow at the most negative int.
        unsigned const magnitude =
            exponent < 0 ? 0u - static_cast<unsigned>(exponent) : static_cast<unsigned>(exponent);
        if (magnitude <= 308) {
            double const power = power_of_ten(static_cast<int>(magnitude));
            if (exponent >= 0) {
                f *= power;
                // A product past the largest double is an error, not infinity.
                if (std::isinf(f)) return fail(std::string(number_out_of_range));
            } else {
                f /= power;
            }
            break;
        }
        // Zero stays zero under any exponent, so 0e400 reads as 0.
        if (f == 0) break;
        if (exponent >= 0) return fail(std::string(number_out_of_range));
        // A negative exponent past 308 is applied in steps of 10^308, so the divisor itself stays
        // finite.
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return true;
}

// Describes a number for an invalid-type message, in the form it was read as.
std::string TextScanner::found_number(Number const& n) {
    switch (n.form) {
        case Number::Form::Unsigned:
            return found_unsigned(n.u);
        case Number::Form::Signed:
            return found_signed(n.i);
        case Number::Form::Float:
            return found_float(n.f);
    }
    return {};
}

// Strings ----------------------------------------------------------------------------------------

bool TextScanner::parse_string(std::string_view& out) {
    // Called with cur_ just past the opening quote. At the first backslash or control byte,
    // parse_escaped_string takes over and is given the plain bytes before it.
    bool saw_high = false;
    char const* const start = cur_;
    cur_ = find_string_special(cur_, end_, saw_high);
    if (cur_ != end_ && *cur_ == '"') {
        // Nothing to decode: the view is of the text itself.
        std::string_view const bytes(start, static_cast<std::size_t>(cur_ - start));
        ++cur_;
        // UTF-8 is checked only when a byte of 0x80 or above was seen, since pure ASCII needs no
        // check. A failure stands just after the closing quote.
        if (saw_high && !simdjson::validate_utf8(bytes.data(), bytes.size()))
            return fail(std::string(invalid_code_point));
        out = bytes;
        return true;
    }
    return parse_escaped_string(start, saw_high, out);
}

// Grows scratch_ to twice its size or to what is needed, whichever is more, and returns o rebased
// on the buffer, which may have moved. Callers must go on with the returned pointer. Example: with
// size 64, 60 used and 40 asked, scratch_ becomes 128 bytes.
char* TextScanner::scratch_room(char* o, std::size_t n) {
    auto const used = static_cast<std::size_t>(o - scratch_.data());
    if (scratch_.size() - used < n) scratch_.resize(std::max(2 * scratch_.size(), used + n));
    return scratch_.data() + used;
}

bool TextScanner::parse_escaped_string(char const* start, bool saw_high, std::string_view& out) {
    // scratch_ serves as a plain buffer here: its size is its room, and `o` marks the decoded end.
    constexpr std::size_t slack = 32;
    auto const plain = static_cast<std::size_t>(cur_ - start);
    // The slack covers copy_string_run's wide stores and one escape's output, which is at most
    // four bytes for a surrogate pair.
    char* o = scratch_room(scratch_.data(), plain + slack);
    std::memcpy(o, start, plain);
    o += plain;
    for (;;) {
        // A string with no closing quote fails at the end of the text.
        if (cur_ == end_) return fail(std::string(eof_string));
        auto const c = static_cast<unsigned char>(*cur_);
        if (c == '"') {
            ++cur_;
            std::string_view const bytes(scratch_.data(), static_cast<std::size_t>(o - scratch_.data()));
            if (saw_high && !simdjson::validate_utf8(bytes.data(), bytes.size()))
                return fail(std::string(invalid_code_point));
            out = bytes;
            return true;
        }
        if (c == '\\') {
            ++cur_;
            // Room for the bytes of one decoded escape.
            o = scratch_room(o, slack);
            if (!parse_escape(o)) return false;
            continue;
        }
        if (c < 0x20) {
            ++cur_; // placed at itself
            return fail(std::string(control_character));
        }
        // Plain text, taken in steps so that one string's room stays small next to a long text.
        std::size_t const step = std::min<std::size_t>(static_cast<std::size_t>(end_ - cur_), 64 * 1024);
        o = scratch_room(o, step + slack);
        // copy_string_run stops at the next byte it cannot handle, and the loop looks at that byte
        // next.
        cur_ = copy_string_run(cur_, cur_ + step, end_, o, saw_high);
    }
}

bool TextScanner::parse_escape(char*& o) {
    if (cur_ == end_) return fail(std::string(eof_string));
    char const c = *cur_++;
    if (c == 'u') return parse_unicode_escape(o);
    char const decoded = short_escape(c);
    if (decoded == 0) return fail(std::string(invalid_escape));
    *o++ = decoded;
    return true;
}

bool TextScanner::decode_hex_escape(std::uint16_t& out) {
    // With fewer than four bytes left, the cursor moves to the end so that the EOF error stands
    // there.
    if (end_ - cur_ < 4) {
        cur_ = end_;
        return fail(std::string(eof_string));
    }
    int value = 0;
    bool valid = true;
    // All four digits are combined even if one is not hex. Validity is judged afterwards, so the
    // error stands after the fourth digit.
    for (int k = 0; k < 4; ++k) {
        int const digit = hex_value(static_cast<unsigned char>(cur_[k]));
        valid &= digit >= 0;
        value = (value << 4) | (digit & 0xF);
    }
    cur_ += 4; // the four are taken before judging them
    if (!valid) return fail(std::string(invalid_escape));
    out = static_cast<std::uint16_t>(value);
    return true;
}

bool TextScanner::parse_unicode_escape(char*& o) {
    std::uint16_t n = 0;
    if (!decode_hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) // a trailing surrogate first
        return fail(std::string(lone_surrogate));
    // Outside the surrogate range, the code unit is itself the code point.
    if (n < 0xD800 || n > 0xDBFF) {
        o = text::encode_utf8(o, n);
        return true;
    }
    // A leading surrogate: a \u escape of a trailing one must follow.
    if (cur_ == end_) return fail(std::string(eof_string));
    if (*cur_++ != '\\') return fail(std::string(end_of_hex_escape));
    if (cur_ == end_) return fail(std::string(eof_string));
    if (*cur_++ != 'u') return fail(std::string(end_of_hex_escape));
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(std::string(lone_surrogate));
    std::uint32_t const c = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u;
    o = text::encode_utf8(o, c);
    return true;
}

// Skipping ---------------------------------------------------------------------------------------

bool TextScanner::skip_string() {
    bool saw_high = false; // skipped text is not stored, so its encoding is not checked
    for (;;) {
        cur_ = find_string_special(cur_, end_, saw_high);
        if (cur_ == end_) return fail(std::string(eof_string));
        char const c = *cur_;
        if (c == '"') {
            ++cur_;
            return true;
        }
        if (c == '\\') {
            ++cur_;
            if (!skip_escape()) return false;
            continue;
        }
        return fail(std::string(control_character)); // placed before the character when skipping
    }
}

bool TextScanner::skip_escape() {
    if (cur_ == end_) return fail(std::string(eof_string));
    char const c = *cur_++;
    switch (c) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return true;
        case 'u': {
            // Any four hex digits: whether they pair up matters only to a value that is kept.
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default:
            return fail(std::string(invalid_escape));
    }
}

bool TextScanner::skip_number() {
    // A skipped number is checked for its form only, never converted, so it cannot be out of range.
    int const first = cur_ < end_ ? static_cast<unsigned char>(*cur_++) : 0;
    if (first == '0') {
        if (is_digit(peek())) return fail_at_peek(std::string(invalid_number));
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) ++cur_;
    } else {
        return fail(std::string(invalid_number));
    }
    int const c = peek();
    if (c == '.') return skip_decimal();
    if (c == 'e' || c == 'E') return skip_exponent();
    return true;
}

bool TextScanner::skip_decimal() {
    ++cur_;
    bool digit = false;
    while (is_digit(peek())) {
        ++cur_;
        digit = true;
    }
    // Unlike parse_decimal, this reports invalid number even at the end of the text.
    if (!digit) return fail_at_peek(std::string(invalid_number));
    int const c = peek();
    if (c == 'e' || c == 'E') return skip_exponent();
    return true;
}

bool TextScanner::skip_exponent() {
    ++cur_;
    if (peek() == '+' || peek() == '-') ++cur_;
    // A missing digit, end of text included, fails as invalid number just after the byte taken.
    int const first = cur_ < end_ ? static_cast<unsigned char>(*cur_++) : 0;
    if (!is_digit(first)) return fail(std::string(invalid_number));
    while (is_digit(peek())) ++cur_;
    return true;
}

bool TextScanner::skip_value() {
    // Iterative, with the open brackets on a byte stack: an unknown member may nest without limit
    // and costs one byte per level, never a stack frame.
    skip_stack_.clear();
    for (;;) {
        int const c = skip_whitespace();
        bool opened = false;
        switch (c) {
            // -1 marks the end of the text.
            case -1:
                return fail_at_peek(std::string(eof_value));
            case 'n':
                ++cur_;
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                ++cur_;
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                ++cur_;
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                ++cur_;
                if (!skip_number()) return false;
                break;
            case '"':
                ++cur_;
                if (!skip_string()) return false;
                break;
            case '[':
            case '{':
                ++cur_;
                skip_stack_.push_back(static_cast<char>(c));
                opened = true;
                break;
            default:
                // Digits start a number. Any other byte starts no value.
                if (is_digit(c)) {
                    if (!skip_number()) return false;
                    break;
                }
                return fail_at_peek(std::string(expected_value));
        }

        // A scalar at the top level is the whole value.
        if (skip_stack_.empty()) return true;
        // After a value (or just after an opening bracket): close what ends here, then find where
        // the next value starts.
        bool accept_comma = !opened;
        for (;;) {
            char const frame = skip_stack_.back();
            int const d = skip_whitespace();
            if (d == ',' && accept_comma) {
                ++cur_;
                break;
            }
            // Each matching closer pops one level, after which a comma or a further closer may
            // follow, so [[1]] closes twice here.
            if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
                ++cur_;
                skip_stack_.pop_back();
                if (skip_stack_.empty()) return true;
                accept_comma = true;
                continue;
            }
            if (d == -1) return fail_at_peek(std::string(frame == '[' ? eof_list : eof_object));
            if (accept_comma)
                return fail_at_peek(
                    std::string(frame == '[' ? expected_list_comma_or_end : expected_object_comma_or_end));
            // Right after an opening bracket, a value must come, and the outer loop reads it.
            break;
        }
        // In an object, each value is preceded by a string key and a colon, which are checked here
        // before the outer loop reads the value.
        if (skip_stack_.back() == '{') {
            int const k = skip_whitespace();
            if (k == '"') {
                ++cur_;
            } else if (k == -1) {
                return fail_at_peek(std::string(eof_object));
            } else {
                return fail_at_peek(std::string(key_must_be_string));
            }
            if (!skip_string()) return false;
            int const colon = skip_whitespace();
            if (colon == ':')
                ++cur_;
            else if (colon == -1)
                return fail_at_peek(std::string(eof_object));
            else
                return fail_at_peek(std::string(expected_colon));
        }
    }
}

// Punctuation ------------------------------------------------------------------------------------

bool TextScanner::parse_colon() {
    // A missing colon reports EOF while parsing an object at the end of the text, and expected `:`
    // otherwise, both one byte past the cursor.
    int const c = skip_whitespace();
    if (c == ':') {
        ++cur_;
        return true;
    }
    return fail_at_peek(std::string(c == -1 ? eof_object : expected_colon));
}

// first must be true at the start of each object and is cleared at the first key, after which a
// comma must come between keys. On the closing brace has is set to false, and the brace is not
// consumed.
bool TextScanner::next_key(bool& first, bool& has, std::string_view& key) {
    int c = skip_whitespace();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        ++cur_;
        c = skip_whitespace();
    } else if (c == -1) {
        return fail_at_peek(std::string(eof_object));
    } else if (first) {
        first = false;
    } else {
        return fail_at_peek(std::string(expected_object_comma_or_end));
    }
    if (c == '"') {
        ++cur_;
        has = true;
        return parse_string(key);
    }
    // A comma followed by the closing brace.
    if (c == '}') return fail_at_peek(std::string(trailing_comma));
    if (c == -1) return fail_at_peek(std::string(eof_value));
    return fail_at_peek(std::string(key_must_be_string));
}

// Works like next_key for arrays. It leaves cur_ on the element's first byte, or on the ']', which
// it does not consume.
bool TextScanner::has_next_element(bool& first, bool& has) {
    int const c = skip_whitespace();
    if (c == -1) return fail_at_peek(std::string(eof_list));
    if (c == ']') {
        has = false;
        return true;
    }
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return fail_at_peek(std::string(expected_list_comma_or_end));
    ++cur_;
    int const d = skip_whitespace();
    if (d == ']') return fail_at_peek(std::string(trailing_comma));
    if (d == -1) return fail_at_peek(std::string(eof_value));
    has = true;
    return true;
}

bool TextScanner::end_array() {
    int const c = skip_whitespace();
    if (c == ']') {
        ++cur_;
        return true;
    }
    // A comma where the array must close is a trailing comma if ']' follows it, and trailing
    // characters otherwise.
    if (c == ',') {
        ++cur_;
        return fail_at_peek(std::string(skip_whitespace() == ']' ? trailing_comma : trailing_characters));
    }
    return fail_at_peek(std::string(c == -1 ? eof_list : trailing_characters));
}

bool TextScanner::end_object() {
    int const c = skip_whitespace();
    if (c == '}') {
        ++cur_;
        return true;
    }
    if (c == ',') return fail_at_peek(std::string(trailing_comma));
    return fail_at_peek(std::string(c == -1 ? eof_object : trailing_characters));
}

// Only whitespace may follow the top-level value.
bool TextScanner::end_of_text() {
    if (skip_whitespace() != -1) return fail_at_peek(std::string(trailing_characters));
    return true;
}

// Reads a scalar under the cursor only to name it in an invalid-type error, which then stands just
// after the scalar. An array or object is not read, so its error stands before its opening
// bracket. A malformed scalar fails with its own syntax error instead, and the result is always
// false.
bool TextScanner::invalid_type_here(std::string_view expecting) {
    std::string found;
    int const c = peek();
    switch (c) {
        case 'n':
            ++cur_;
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++cur_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++cur_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            ++cur_;
            std::string_view text;
            if (!parse_string(text)) return false;
            found = found_string(text);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default: {
            if (c != '-' && !is_digit(c)) return fail_at_peek(std::string(expected_value));
            // The sign is taken here, so parse_number starts on the first digit and learns the
            // sign from positive.
            if (c == '-') ++cur_;
            Number n;
            if (!parse_number(c != '-', n)) return false;
            found = found_number(n);
        }
    }
    return fail(invalid_type(found, expecting));
}

} // namespace korvane::json
