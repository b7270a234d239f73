// The JSON writers: compact text (no blanks between tokens) for generic values and for engine
// records. Stored conversations, host payloads and canonical tool arguments are compared and
// hashed as text, so every writer here produces one spelling per value:
// - strings keep non-ASCII characters as they are and escape only '"', '\' and the control
//   characters below U+0020 (\b \f \n \r \t, the rest as \u00xx in lower-case hex); bytes that are
//   not valid UTF-8 are written as U+FFFD, so writing never fails;
// - integers in decimal; floating-point numbers in their shortest round-trip form with at least
//   one fraction digit or an exponent ("1.0", "0.1", "1e20", "1e-7", "0.00001"), and null when
//   infinite or not a number;
// - objects of a `Value` in the order the value keeps them, which is ascending byte order of the
//   keys: writing a `Value` compactly is therefore also its canonical form.
// Records whose keys go in declaration order write themselves through `ObjectWriter`, which
// appends members in call order instead of going through a sorted map.
#pragma once

#include "base/json/value.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::json {

// The shortest decimal text that reads back as `number` ("1.0", "1e20", "-0.0"); "NaN", "inf" or
// "-inf" when it is not finite (for messages; the writers put null there).
[[nodiscard]] std::string float_text(double number);
// The same for a single-precision number, shortest among floats ("0.1" for 0.1f, not the digits of
// the double it widens to).
[[nodiscard]] std::string float_text(float number);

// Appends `text` as a JSON string.
void append_json(std::string& out, std::string_view text);
// Appends a C string as a JSON string (without this, a literal would pick the bool overload).
inline void append_json(std::string& out, char const* text) {
    append_json(out, std::string_view(text));
}
// Appends a JSON string.
inline void append_json(std::string& out, std::string const& text) {
    append_json(out, std::string_view(text));
}
// Appends true or false.
void append_json(std::string& out, bool flag);
// Appends null.
void append_json(std::string& out, std::nullptr_t);
// Appends an unsigned integer in decimal.
void append_json_unsigned(std::string& out, std::uint64_t number);
// Appends a signed integer in decimal.
void append_json_signed(std::string& out, std::int64_t number);
// Appends an integer of any width in decimal.
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) void append_json(std::string& out, I number) {
    if constexpr (std::is_signed_v<I>)
        append_json_signed(out, number);
    else
        append_json_unsigned(out, number);
}
// Appends a double in its shortest form, or null when it is not finite.
void append_json(std::string& out, double number);
// Appends a float in its shortest single-precision form, or null when it is not finite.
void append_json(std::string& out, float number);
// Appends a generic value (constrained so that nothing converts to `Value` by accident).
template <class V>
requires std::same_as<V, Value>
void append_json(std::string& out, V const& value);
// Appends the value, or null when absent.
template <class T>
void append_json(std::string& out, std::optional<T> const& value);
// Appends a JSON array of the elements; [] when empty.
template <class T>
void append_json(std::string& out, std::vector<T> const& values);

namespace detail {
void append_value(std::string& out, Value const& value);
} // namespace detail

template <class V>
requires std::same_as<V, Value>
void append_json(std::string& out, V const& value) {
    detail::append_value(out, value);
}

template <class T>
void append_json(std::string& out, std::optional<T> const& value) {
    if (value)
        append_json(out, *value);
    else
        out += "null";
}

template <class T>
void append_json(std::string& out, std::vector<T> const& values) {
    out += '[';
    bool first = true;
    for (auto const& element : values) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
    }
    out += ']';
}

// The compact text of a value.
[[nodiscard]] std::string write_compact(Value const& value);
// The canonical text of a value: members of every object in ascending byte order of their keys,
// recursively, compact. `Value` already keeps its members in that order, so this is the compact
// text; the name says at the call site that the order is relied upon.
[[nodiscard]] inline std::string write_canonical(Value const& value) {
    return write_compact(value);
}

// Writes one JSON object member by member in call order:
//     ObjectWriter(out).field("id", call.id).field("name", call.name).close();
// A value is written by the `append_json` found for its type, so a record type that defines
// `append_json(std::string&, Record const&)` in its own namespace nests as a field value.
class ObjectWriter {
public:
    // Opens the object at the end of `out`.
    explicit ObjectWriter(std::string& out) : out_(&out) { out.push_back('{'); }

    // Appends `"key":` and the value.
    template <class T>
    ObjectWriter& field(std::string_view key, T const& value) {
        append_json(this->key(key), value);
        return *this;
    }
    // Appends `"key":` followed by JSON text the caller already has (it is not checked).
    ObjectWriter& raw(std::string_view key, std::string_view json_text) {
        this->key(key).append(json_text);
        return *this;
    }
    // Appends `"key":` and returns the buffer, for a value the caller writes itself.
    std::string& key(std::string_view key);
    // Closes the object.
    void close() { out_->push_back('}'); }

private:
    std::string* out_;
    bool first_ = true;
};

} // namespace korvane::json
