#include "engine/capabilities/tools/args/lenient_number.hpp"

#include "base/json/text_kind.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace nimbrell::tool_args {

namespace {

namespace json = korvane::json;

constexpr std::string_view no_variant = "data did not match any variant of untagged enum Num";
constexpr std::string_view not_allowed_negative = "negative or non-finite value not allowed";
constexpr std::string_view not_allowed_fraction = "fractional value not allowed";
constexpr std::string_view beyond_exact = "floating-point integer exceeds exact range";
constexpr std::string_view bad_literal = "invalid float literal";

// Doubles hold every integer below 2^52 exactly and with a fraction bit to spare, so a whole value
// below it is the integer the model meant.
constexpr double exact_limit = 4503599627370496.0;

bool lenient_number_is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lenient_number_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lenient_number_lower(text[i]) != word[i]) return false;
    return true;
}

std::expected<LenientCount, std::string> from_float(double x) {
    if (std::isnan(x) || std::isinf(x) || x < 0) return std::unexpected(std::string(not_allowed_negative));
    if (std::trunc(x) != x) return std::unexpected(std::string(not_allowed_fraction));
    if (x >= exact_limit) return std::unexpected(std::string(beyond_exact));
    return static_cast<std::uint64_t>(x); // -0.0 is 0
}

// Whether `text` (no sign) is a decimal floating-point literal: digits with an optional fraction
// and exponent, at least one digit before the exponent.
bool is_decimal_literal(std::string_view text) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < text.size() && lenient_number_is_digit(text[i])) {
        ++i;
        ++digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && lenient_number_is_digit(text[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < text.size() && lenient_number_is_digit(text[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) return false;
    }
    return i == text.size();
}

// Whether a literal whose conversion was out of range is too large (rather than too small): its
// first significant digit stands at a positive power of ten beyond the range of doubles.
bool is_huge(std::string_view literal) {
    std::size_t const e = literal.find_first_of("eE");
    std::string_view const mantissa = literal.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = literal.substr(e + 1);
        bool negative = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            negative = digits[0] == '-';
            digits.remove_prefix(1);
        }
        // Saturate: anything past a few thousand decides the same way.
        for (char c : digits) {
            exponent = exponent * 10 + (c - '0');
            if (exponent > 1'000'000) break;
        }
        if (negative) exponent = -exponent;
    }
    std::size_t const point = mantissa.find('.');
    std::size_t const whole = point == std::string_view::npos ? mantissa.size() : point;
    std::size_t const first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return false; // zero
    long long const magnitude =
        first < whole ? static_cast<long long>(whole - first) : -static_cast<long long>(first - whole - 1);
    return magnitude + exponent > 0;
}

// A text that is no integer: parsed as a floating-point literal, the words for infinity and
// not-a-number included (any case, after an optional sign).
std::expected<double, std::string> parse_float_literal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_ignoring_case(text, "nan")) return std::nan("");
    if (!is_decimal_literal(text)) return std::unexpected(std::string(bad_literal));
    double x = 0;
    auto const r = std::from_chars(text.data(), text.data() + text.size(), x, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range)
        x = is_huge(text) ? HUGE_VAL : 0.0;
    else if (r.ec != std::errc() || r.ptr != text.data() + text.size())
        return std::unexpected(std::string(bad_literal));
    return negative ? -x : x;
}

std::expected<LenientCount, std::string> from_text(std::string_view raw) {
    std::string_view const text = korvane::text::trim(raw);
    if (text.empty()) return std::nullopt; // blanks count as not given
    std::string_view digits = text;
    if (digits[0] == '+') digits.remove_prefix(1);
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), lenient_number_is_digit)) {
        std::uint64_t value = 0;
        auto const r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (r.ec == std::errc()) return value;
        // Too large for 64 bits: as a float it is beyond the exact range.
    }
    TRY_ASSIGN(double const x, parse_float_literal(text));
    return from_float(x);
}

// Skips a value that is no count, checking its syntax and nesting as reading it would.
bool skip_nested(json::TextScanner& s) {
    int const c = s.skip_whitespace();
    if (c != '[' && c != '{') return s.skip_value();
    if (!s.enter()) return false;
    s.eat();
    bool first = true;
    bool has = false;
    for (;;) {
        if (c == '[') {
            if (!s.has_next_element(first, has)) return false;
        } else {
            std::string_view key;
            if (!s.next_key(first, has, key)) return false;
            if (has && !s.parse_colon()) return false;
        }
        if (!has) break;
        if (!skip_nested(s)) return false;
    }
    bool const closed = c == '[' ? s.end_array() : s.end_object();
    s.leave();
    return closed;
}

// Reads a count from the argument text. A count that fails is placed at the value's last byte
// (a string's closing quote), wherever the enclosing record goes on.
bool read_count_text(json::TextScanner& s, LenientCount& out) {
    auto settle = [&](std::expected<LenientCount, std::string> count) {
        if (!count) return s.fail(std::move(count.error()));
        out = *count;
        return true;
    };
    int const c = s.skip_whitespace();
    if (c == -1) return s.fail_at_peek("EOF while parsing a value");
    if (c == '"') {
        s.eat();
        std::string_view text;
        if (!s.parse_string(text)) return false;
        return settle(from_text(text));
    }
    if (c == 'n') {
        s.eat();
        if (!s.parse_ident("ull")) return false;
        out = std::nullopt;
        return true;
    }
    if (c == '-' || lenient_number_is_digit(static_cast<char>(c))) {
        if (c == '-') s.eat();
        json::TextScanner::Number n;
        if (!s.parse_number(c != '-', n)) return false;
        switch (n.form) {
            case json::TextScanner::Number::Form::Unsigned:
                return settle(n.u);
            case json::TextScanner::Number::Form::Signed:
                return settle(from_float(static_cast<double>(n.i)));
            case json::TextScanner::Number::Form::Float:
                return settle(from_float(n.f));
        }
    }
    if (!skip_nested(s)) return false;
    return s.fail(std::string(no_variant));
}

} // namespace

std::expected<LenientNumber, std::string> read_lenient_number(json::Value const& value) {
    if (value.is_number_unsigned()) return LenientNumber(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        // A negative integer is no unsigned one; it is still a number.
        auto const i = value.get<std::int64_t>();
        if (i >= 0) return LenientNumber(static_cast<std::uint64_t>(i));
        return LenientNumber(static_cast<double>(i));
    }
    if (value.is_number_float()) return LenientNumber(value.get<double>());
    if (value.is_string()) return LenientNumber(value.get<std::string>());
    return std::unexpected(std::string(no_variant));
}

std::expected<LenientCount, std::string> read_lenient_count(json::Value const* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    TRY_ASSIGN(auto const number, read_lenient_number(*value));
    if (auto const* u = std::get_if<std::uint64_t>(&number)) return *u;
    if (auto const* x = std::get_if<double>(&number)) return from_float(*x);
    return from_text(std::get<std::string>(number));
}

json::KindOf<LenientCount> const& lenient_count() {
    static json::KindOf<LenientCount> const k = json::text_kind<LenientCount>(
        read_count_text, [](json::Value const& value) { return read_lenient_count(&value); });
    return k;
}

} // namespace nimbrell::tool_args
