#include "base/json/write.hpp"

#include "base/json/special_bytes.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <simdjson.h>

namespace korvane::json {

namespace {

// Where decimal notation gives way to an exponent. Readers of our stored texts compare them with
// texts written by other implementations of the same format, which switch at these points: double
// values of 1e16 and above, or below 1e-5, take an exponent; floats switch at 1e13 and 1e-6.
struct FloatLayout {
    int max_decimal_exponent; // kk at most this: no exponent for large numbers
    int min_decimal_exponent; // kk above this: no exponent for small numbers
};
constexpr FloatLayout double_layout{16, -5};
constexpr FloatLayout float_layout{13, -6};

// A float's text, built on the stack: the longest ("-1.2345678901234567e-308") is 24 bytes.
struct FloatText {
    std::array<char, 32> bytes;
    std::size_t size = 0;

    void push(char c) { bytes[size++] = c; }
    void append(std::string_view s) {
        std::memcpy(bytes.data() + size, s.data(), s.size());
        size += s.size();
    }
    void append_zeros(std::size_t n) {
        std::memset(bytes.data() + size, '0', n);
        size += n;
    }
    [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
};

// Lays out the shortest digits that std::to_chars found. `sci` is its scientific text, such as
// "-1.2345e+20" or "5e-07".
void lay_out(std::string_view sci, FloatLayout layout, FloatText& out) {
    if (!sci.empty() && sci.front() == '-') {
        out.push('-');
        sci.remove_prefix(1);
    }
    auto const e = sci.find('e');
    std::array<char, 20> digits{}; // at most 17 significant digits
    std::size_t length = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[length++] = c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    int const kk = exponent + 1;                 // 10^(kk-1) <= |x| < 10^kk
    int const k = kk - static_cast<int>(length); // x = digits * 10^k
    if (k >= 0 && kk <= layout.max_decimal_exponent) {
        out.append({digits.data(), length});
        out.append_zeros(static_cast<std::size_t>(k));
        out.append(".0");
    } else if (kk > 0 && kk <= layout.max_decimal_exponent) {
        auto const whole = static_cast<std::size_t>(kk);
        out.append({digits.data(), whole});
        out.push('.');
        out.append({digits.data() + whole, length - whole});
    } else if (kk > layout.min_decimal_exponent && kk <= 0) {
        out.append("0.");
        out.append_zeros(static_cast<std::size_t>(-kk));
        out.append({digits.data(), length});
    } else {
        out.push(digits[0]);
        if (length > 1) {
            out.push('.');
            out.append({digits.data() + 1, length - 1});
        }
        out.push('e');
        auto const r = std::to_chars(out.bytes.data() + out.size, out.bytes.data() + out.bytes.size(), kk - 1);
        out.size = static_cast<std::size_t>(r.ptr - out.bytes.data());
    }
}

template <class F>
FloatText shortest_text(F number, FloatLayout layout) {
    FloatText out;
    if (std::isnan(number)) {
        out.append("NaN");
    } else if (std::isinf(number)) {
        out.append(number < 0 ? "-inf" : "inf");
    } else if (number == 0) {
        out.append(std::signbit(number) ? "-0.0" : "0.0");
    } else {
        std::array<char, 64> buffer{};
        auto const result =
            std::to_chars(buffer.data(), buffer.data() + buffer.size(), number, std::chars_format::scientific);
        lay_out(std::string_view(buffer.data(), result.ptr), layout, out);
    }
    return out;
}

constexpr char hex_digits[] = "0123456789abcdef";

// The escape of each byte that needs one ('"', '\' and the control characters), by value; other
// entries are empty. Eight bytes each, so that one is written with a single store.
struct Escape {
    std::array<char, 7> text;
    std::uint8_t size;
};
constexpr std::array<Escape, 0x60> escapes = [] {
    std::array<Escape, 0x60> table{};
    for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]}, 6};
    auto const short_form = [&table](unsigned char c, char letter) { table[c] = {{'\\', letter}, 2}; };
    short_form('"', '"');
    short_form('\\', '\\');
    short_form('\b', 'b');
    short_form('\f', 'f');
    short_form('\n', 'n');
    short_form('\r', 'r');
    short_form('\t', 't');
    return table;
}();
static_assert(sizeof(Escape) == 8);

// Writes the escape of `c` (one for which is_string_special holds) at `o`, which has room for eight
// bytes; returns the end of the escape.
char* put_escape(char* o, unsigned char c) {
    Escape const& e = escapes[c];
    std::memcpy(o, &e, sizeof e);
    return o + e.size;
}

// Room that escaping `n` bytes can take: each byte becomes at most six ("\u001f"), plus sixteen
// for the whole-block stores of put_escaped.
constexpr std::size_t escaped_room(std::size_t n) {
    return 6 * n + 16;
}

// Writes `text` escaped (not quoted) at `o`, which has escaped_room(text.size()) bytes; returns
// the end. Bytes of 0x80 and above are copied as they are; `saw_high` is set when there were any.
char* put_escaped(char* o, std::string_view text, bool& saw_high) {
    char const* p = text.data();
    char const* const end = p + text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time. A block without escapes is stored whole. In one with escapes, each
    // plain run is copied by a sixteen-byte store that the next escape partly overwrites. The
    // block's address never waits on its content, which matters because code escapes every few
    // bytes. A store may read up to fifteen bytes past the block, hence the 32.
    while (end - p >= 32) {
        __m128i const v = load_block(p);
        auto [special, high] = string_block_masks(v);
        saw_high |= high != 0;
        if (special == 0) {
            store_block(o, v);
            o += 16;
            p += 16;
            continue;
        }
        unsigned from = 0; // start of the plain run
        do {
            auto const at = static_cast<unsigned>(std::countr_zero(special));
            store_block(o, load_block(p + from));
            o = put_escape(o + (at - from), static_cast<unsigned char>(p[at]));
            from = at + 1;
            special &= special - 1;
        } while (special != 0);
        store_block(o, load_block(p + from));
        o += 16 - from;
        p += 16;
    }
#endif
    for (; p < end; ++p) {
        auto const c = static_cast<unsigned char>(*p);
        if (is_string_special(c)) {
            o = put_escape(o, c);
        } else {
            *o++ = static_cast<char>(c);
            saw_high |= c >= 0x80;
        }
    }
    return o;
}

// Appends `text` quoted and escaped; `saw_high` as for put_escaped. Long texts go in pieces, so
// that the room reserved for the worst case stays small next to the text.
void append_quoted(std::string& out, std::string_view text, bool& saw_high) {
    constexpr std::size_t piece = 64 * 1024;
    std::size_t at = 0;
    do {
        std::string_view const part = text.substr(at, piece);
        bool const first = at == 0;
        at += part.size();
        bool const last = at == text.size();
        std::size_t const start = out.size();
        out.resize_and_overwrite(start + escaped_room(part.size()) + 2, [&](char* buffer, std::size_t) {
            char* o = buffer + start;
            if (first) *o++ = '"';
            o = put_escaped(o, part, saw_high);
            if (last) *o++ = '"';
            return static_cast<std::size_t>(o - buffer);
        });
    } while (at < text.size());
}

// Appends `text` escaped, byte by byte, with U+FFFD for each byte that starts no well-formed
// UTF-8 sequence: the path for the rare text that is not UTF-8.
void append_escaped_replacing_invalid(std::string& out, std::string_view text) {
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const n = text.size();
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        unsigned char const c = s[i];
        if (c >= 0x80) {
            auto const unit = text::decode_unit(text, i);
            if (unit.valid) {
                i += unit.length;
                continue;
            }
        } else if (!is_string_special(c)) {
            ++i;
            continue;
        }
        out.append(text.data() + run, i - run);
        if (c >= 0x80) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a byte that starts no well-formed sequence
        } else {
            Escape const& e = escapes[c];
            out.append(e.text.data(), e.size);
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, n - run);
}

// Appends a number's decimal text, converted in place.
template <std::integral I>
void append_decimal(std::string& out, I number) {
    std::size_t const start = out.size();
    out.resize_and_overwrite(start + 20, [&](char* buffer, std::size_t size) {
        return static_cast<std::size_t>(std::to_chars(buffer + start, buffer + size, number).ptr - buffer);
    });
}

} // namespace

std::string float_text(double number) {
    return std::string(shortest_text(number, double_layout).view());
}

std::string float_text(float number) {
    return std::string(shortest_text(number, float_layout).view());
}

void append_json(std::string& out, std::string_view text) {
    std::size_t const start = out.size();
    bool saw_high = false;
    append_quoted(out, text, saw_high);
    // Text with non-ASCII bytes is nearly always well-formed UTF-8, so it is escaped first and
    // checked afterwards; only text that fails the check is written again, the slow way.
    if (saw_high && !simdjson::validate_utf8(text.data(), text.size())) {
        out.resize(start);
        out.push_back('"');
        append_escaped_replacing_invalid(out, text);
        out.push_back('"');
    }
}

void append_json(std::string& out, bool flag) {
    out += flag ? "true" : "false";
}

void append_json(std::string& out, std::nullptr_t) {
    out += "null";
}

void append_json_unsigned(std::string& out, std::uint64_t number) {
    append_decimal(out, number);
}

void append_json_signed(std::string& out, std::int64_t number) {
    append_decimal(out, number);
}

void append_json(std::string& out, double number) {
    if (!std::isfinite(number))
        out += "null";
    else
        out += shortest_text(number, double_layout).view();
}

void append_json(std::string& out, float number) {
    if (!std::isfinite(number))
        out += "null";
    else
        out += shortest_text(number, float_layout).view();
}

namespace detail {

void append_value(std::string& out, Value const& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            out += "null";
            return;
        case Value::value_t::boolean:
            append_json(out, value.get<bool>());
            return;
        case Value::value_t::number_unsigned:
            append_json_unsigned(out, value.get<std::uint64_t>());
            return;
        case Value::value_t::number_integer:
            append_json_signed(out, value.get<std::int64_t>());
            return;
        case Value::value_t::number_float:
            append_json(out, value.get<double>());
            return;
        case Value::value_t::string:
            append_json(out, value.get_ref<std::string const&>());
            return;
        case Value::value_t::binary: {
            // Not produced by parsing JSON; written as the array of its bytes rather than dropped.
            out += '[';
            bool first = true;
            for (auto const byte : value.get_binary()) {
                if (!first) out += ',';
                first = false;
                append_json_unsigned(out, byte);
            }
            out += ']';
            return;
        }
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (auto const& element : value) {
                if (!first) out += ',';
                first = false;
                append_value(out, element);
            }
            out += ']';
            return;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json(out, std::string_view(it.key()));
                out += ':';
                append_value(out, it.value());
            }
            out += '}';
            return;
        }
    }
}

} // namespace detail

std::string write_compact(Value const& value) {
    std::string out;
    detail::append_value(out, value);
    return out;
}

std::string& ObjectWriter::key(std::string_view key) {
    // Keys are nearly always plain ASCII names: then the separator, the quoted key and the colon
    // go in one piece.
    bool const plain = std::ranges::none_of(key, [](char c) {
        auto const u = static_cast<unsigned char>(c);
        return u >= 0x80 || is_string_special(u);
    });
    if (plain) {
        std::size_t const start = out_->size();
        out_->resize_and_overwrite(start + key.size() + 4, [&](char* buffer, std::size_t) {
            char* o = buffer + start;
            if (!first_) *o++ = ',';
            *o++ = '"';
            o = std::copy(key.begin(), key.end(), o);
            *o++ = '"';
            *o++ = ':';
            return static_cast<std::size_t>(o - buffer);
        });
    } else {
        if (!first_) out_->push_back(',');
        append_json(*out_, key);
        out_->push_back(':');
    }
    first_ = false;
    return *out_;
}

} // namespace korvane::json
