// Kinds that read JSON text themselves. A `custom_kind` (base/json/record.hpp) sees a value only
// once it is parsed, so its errors are placed where the enclosing container stops; a few wire
// forms fix errors inside the value itself (the closing quote of an unknown enum name, the first
// byte of a number where a name was expected), and a few decide on a value before the rest of it
// is read. Such kinds read through the text scanner directly and still have a reader of parsed
// values for records that come as a `Value`.
#pragma once

#include "base/json/record.hpp"
#include "base/json/text_scanner.hpp"

#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace korvane::json {

// A kind for T with its own two readers:
// - `read_text(TextScanner&, T&) -> bool` starts at the value (whitespace before it skipped) and
//   leaves the scanner just after it; a failure is recorded in the scanner where it is found
//   (`fail`, `fail_at_peek`), or unplaced to be placed where the enclosing container stops;
// - `read_value(Value const&) -> std::expected<T, std::string>` reads a parsed value.
// Null reaches both readers; as with `custom_kind`, a field of this kind is required unless
// marked `or_default()`.
template <class T, class FText, class FValue>
requires std::is_invocable_r_v<bool, FText, TextScanner&, T&> &&
    std::is_invocable_r_v<std::expected<T, std::string>, FValue, Value const&> [[nodiscard]] KindOf<T>
    text_kind(FText read_text, FValue read_value) {
    auto k = std::make_shared<Kind>(*custom_kind<T>(std::move(read_value)).kind);
    k->custom_text = [read_text = std::move(read_text)](TextScanner& s, void* out) -> bool {
        return read_text(s, *static_cast<T*>(out));
    };
    return {std::move(k)};
}

} // namespace korvane::json
