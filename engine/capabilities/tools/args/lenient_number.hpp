// Counts in tool arguments that models write loosely: as the JSON number 20, as 20.0, or as the
// string "20" (blanks around it, a plus sign and an exponent allowed). Only the argument fields
// that take such counts read them this way; every other number field takes JSON integers only.
// The texts of the rejections are part of what a tool reports to the model.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace nimbrell::tool_args {

// The raw argument value: an integer that fits 64 bits, else any other JSON number, else a string.
using LenientNumber = std::variant<std::uint64_t, double, std::string>;

// A count given loosely: absent, or a value.
using LenientCount = std::optional<std::uint64_t>;

// Takes a JSON number or string apart; true, false, null, objects and arrays fail with "data did
// not match any variant of untagged enum Num".
[[nodiscard]] std::expected<LenientNumber, std::string> read_lenient_number(korvane::json::Value const& value);

// The count of an argument key; `value` null when the key is absent. An absent key, a JSON null
// and a string of blanks give no count; the failures are "negative or non-finite value not
// allowed", "fractional value not allowed", "floating-point integer exceeds exact range",
// "invalid float literal" and those of `read_lenient_number`.
[[nodiscard]] std::expected<LenientCount, std::string> read_lenient_count(korvane::json::Value const* value);

// The field kind of a lenient count, for argument records; mark the field `or_default()` so that
// an absent key gives no count.
[[nodiscard]] korvane::json::KindOf<LenientCount> const& lenient_count();

} // namespace nimbrell::tool_args
