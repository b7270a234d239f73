// The message texts of the JSON record readers, in one place so that every reader words them
// alike. Engine records are read under fixed messages (tools show them to the model, hosts match
// them), for example "invalid type: integer `5`, expected a string" or "missing field `query`".
//
// A "found" text describes the JSON value met: "null", "boolean `true`", "integer `-3`",
// "floating point `30.0`", "string \"a\\nb\"", "sequence" for an array, "map" for an object.
// Strings appear as a Rust-style debug literal: '"', '\', tab, line feed, carriage return and
// NUL are backslash-escaped, other control, format, separator and private-use characters, and
// combining marks, as \u{hex}; everything else, Chinese included, as it is.
#pragma once

#include "base/json/value.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvane::json {

// "string " followed by `text` as a quoted debug literal.
[[nodiscard]] std::string found_string(std::string_view text);
// "integer `<n>`".
[[nodiscard]] std::string found_unsigned(std::uint64_t number);
// "integer `<n>`".
[[nodiscard]] std::string found_signed(std::int64_t number);
// "floating point `<x>`", x in its shortest form ("30.0", "1e20").
[[nodiscard]] std::string found_float(double number);
// The found text of any value.
[[nodiscard]] std::string found_value(Value const& value);

// "invalid type: <found>, expected <expected>".
[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>".
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length <n>, expected <expected>".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
// "missing field `<key>`".
[[nodiscard]] std::string missing_field(std::string_view key);
// "duplicate field `<key>`".
[[nodiscard]] std::string duplicate_field(std::string_view key);
// "unknown variant `<name>`, expected one of `a`, `b`, `c`" (", expected `a`" for one name,
// ", expected `a` or `b`" for two, ", there are no variants" for none).
[[nodiscard]] std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> names);

} // namespace korvane::json
