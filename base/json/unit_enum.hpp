// Enums of plain names, as the wire format writes them: a JSON string holding the name. Readers
// also take the longer form of the same value, an object whose one key is the name and whose
// value is null ({"hover":null}), because the format's texts were first produced by a reader that
// treats every such enum that way. Names match exactly, case included.
//
// From text (`read_variant_text`) the errors and their places are:
// - a string that is none of the names: "unknown variant `<name>`, expected one of `a`, `b`, ..."
//   just after its closing quote; in the object form the key is matched before anything after it
//   is read;
// - a number, true, false, null or an array: "expected value" at its first byte;
// - the object form: "EOF while parsing an object" where it ends early, "expected value" for an
//   empty object or one with a second member, "key must be a string", "expected `:`", and a value
//   other than null "invalid type: <found>, expected unit".
// From a value (`read_variant_value`): a string is the name; an object with one member is its key
// with a null value ("invalid type: <found>, expected unit" otherwise); an object with no or
// several members fails with "invalid value: map, expected map with a single key"; anything else
// with "invalid type: <found>, expected string or map"; inside a value buffered for a tagged or
// untagged enum (base/json/buffered.hpp) an empty object is taken like null.
//
// Writing gives the JSON string of the name.
#pragma once

#include "base/json/record.hpp"
#include "base/json/text_kind.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/value.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace korvane::json {

// "unknown variant `<name>`, expected one of `a`, `b`, `c`", worded as `unknown_variant` does.
[[nodiscard]] std::string unknown_variant_of(std::string_view name, std::span<std::string_view const> names);
// The position of `name` in `names`, or the unknown-variant message.
[[nodiscard]] std::expected<std::size_t, std::string> variant_index(std::string_view name,
                                                                    std::span<std::string_view const> names);
// Reads one name at the scanner (see the top of this file) into `index`; false after recording
// the failure in the scanner.
[[nodiscard]] bool read_variant_text(TextScanner& s, std::span<std::string_view const> names, std::size_t& index);
// Reads one name from a parsed value; the error is the message alone.
[[nodiscard]] std::expected<std::size_t, std::string> read_variant_value(Value const& value,
                                                                         std::span<std::string_view const> names);

// Appends `name` as a JSON string.
void append_unit_name(std::string& out, std::string_view name);

namespace detail {
// The kind of enum E read under `read_names` (spelling i gives `value_of(i)`) and written as
// `write_names[enumerator]`.
template <class E, class F>
KindOf<E> make_unit_enum_kind(std::span<std::string_view const> read_names, F value_of,
                              std::span<std::string_view const> write_names) {
    auto kind = text_kind<E>(
        [read_names, value_of](TextScanner& s, E& out) {
            std::size_t index = 0;
            if (!read_variant_text(s, read_names, index)) return false;
            out = value_of(index);
            return true;
        },
        [read_names, value_of](Value const& value) -> std::expected<E, std::string> {
            auto index = read_variant_value(value, read_names);
            if (!index) return std::unexpected(std::move(index.error()));
            return value_of(*index);
        });
    auto k = std::make_shared<Kind>(*kind.kind);
    k->write_text = [write_names](std::string& out, void const* value) {
        append_unit_name(out, write_names[static_cast<std::size_t>(*static_cast<E const*>(value))]);
    };
    k->write_value = [write_names](void const* value) -> Value {
        return std::string(write_names[static_cast<std::size_t>(*static_cast<E const*>(value))]);
    };
    return {std::move(k)};
}
} // namespace detail

// The kind of enum E whose enumerators are 0, 1, 2... in the order of `names`, which must live as
// long as the program (a constexpr array).
template <class E>
[[nodiscard]] KindOf<E> unit_enum_kind(std::span<std::string_view const> names) {
    return detail::make_unit_enum_kind<E>(
        names, [](std::size_t index) { return static_cast<E>(index); }, names);
}

// The kind of enum E read under more spellings than it is written with: `read_names` are the
// spellings a reader takes, in the order its unknown-variant message lists them, `read_values`
// the enumerator each gives (as many), and `write_names` the written spelling of each enumerator,
// in enumerator order. All three must live as long as the program.
template <class E>
[[nodiscard]] KindOf<E> unit_enum_kind(std::span<std::string_view const> read_names, std::span<E const> read_values,
                                       std::span<std::string_view const> write_names) {
    return detail::make_unit_enum_kind<E>(
        read_names, [read_values](std::size_t index) { return read_values[index]; }, write_names);
}

} // namespace korvane::json
