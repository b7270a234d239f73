#include "base/json/write.hpp"

#include "base/text/utf8.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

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

// Lays out the shortest digits that std::to_chars found. `sci` is its scientific text, such as
// "-1.2345e+20" or "5e-07".
std::string lay_out(std::string_view sci, FloatLayout layout)
{
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto const e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    int const length = static_cast<int>(digits.size());
    int const kk = exponent + 1; // 10^(kk-1) <= |x| < 10^kk
    int const k = kk - length;   // x = digits * 10^k
    if (k >= 0 && kk <= layout.max_decimal_exponent) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= layout.max_decimal_exponent) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > layout.min_decimal_exponent && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

template <class F>
std::string shortest_text(F number, FloatLayout layout)
{
    if (std::isnan(number))
        return "NaN";
    if (std::isinf(number))
        return number < 0 ? "-inf" : "inf";
    if (number == 0)
        return std::signbit(number) ? "-0.0" : "0.0";
    std::array<char, 64> buffer{};
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number,
                                      std::chars_format::scientific);
    return lay_out(std::string_view(buffer.data(), result.ptr), layout);
}

constexpr char hex_digits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at the start of `s` (s non-empty, first byte >= 0x80),
// or 0 when it is not one.
std::size_t utf8_sequence_length(unsigned char const* s, std::size_t available)
{
    auto const unit = text::decode_unit(std::string_view(reinterpret_cast<char const*>(s), available), 0);
    return unit.valid ? unit.length : 0;
}

} // namespace

std::string float_text(double number) { return shortest_text(number, double_layout); }

std::string float_text(float number) { return shortest_text(number, float_layout); }

void append_json(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const n = text.size();
    std::size_t run = 0; // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        unsigned char const c = s[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (std::size_t const length = utf8_sequence_length(s + i, n - i)) {
                i += length;
                continue;
            }
        }
        out.append(text.data() + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char const escape[] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
                out.append(escape, sizeof escape);
            } else {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte that starts no well-formed sequence
            }
        }
        ++i;
        run = i;
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void append_json(std::string& out, bool flag) { out += flag ? "true" : "false"; }

void append_json(std::string& out, std::nullptr_t) { out += "null"; }

void append_json_unsigned(std::string& out, std::uint64_t number)
{
    std::array<char, 24> buffer{};
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

void append_json_signed(std::string& out, std::int64_t number)
{
    std::array<char, 24> buffer{};
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

void append_json(std::string& out, double number)
{
    if (!std::isfinite(number))
        out += "null";
    else
        out += float_text(number);
}

void append_json(std::string& out, float number)
{
    if (!std::isfinite(number))
        out += "null";
    else
        out += float_text(number);
}

namespace detail {

void append_value(std::string& out, Value const& value)
{
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::boolean: append_json(out, value.get<bool>()); return;
    case Value::value_t::number_unsigned: append_json_unsigned(out, value.get<std::uint64_t>()); return;
    case Value::value_t::number_integer: append_json_signed(out, value.get<std::int64_t>()); return;
    case Value::value_t::number_float: append_json(out, value.get<double>()); return;
    case Value::value_t::string: append_json(out, value.get_ref<std::string const&>()); return;
    case Value::value_t::binary: {
        // Not produced by parsing JSON; written as the array of its bytes rather than dropped.
        out += '[';
        bool first = true;
        for (auto const byte : value.get_binary()) {
            if (!first)
                out += ',';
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
            if (!first)
                out += ',';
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
            if (!first)
                out += ',';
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

std::string write_compact(Value const& value)
{
    std::string out;
    detail::append_value(out, value);
    return out;
}

std::string& ObjectWriter::key(std::string_view key)
{
    if (!first_)
        out_->push_back(',');
    first_ = false;
    append_json(*out_, key);
    out_->push_back(':');
    return *out_;
}

} // namespace korvane::json
