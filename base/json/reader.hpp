// The positioned typed reader: reads a value of any described type (base/json/record.hpp) from
// JSON text or from an already parsed `Value`, by one set of rules, with the error texts of the
// engine's wire format.
//
// Records are read from an object or, by position, from an array:
// - object: keys match exactly (case included) against each field's key or its second spelling;
//   unknown keys are skipped whatever their value; a field given twice fails with "duplicate
//   field `<key>`"; after the closing brace the first required field not given, in record order,
//   fails with "missing field `<key>`"; a value of the wrong kind fails at once with "invalid
//   type: <found>, expected <wanted>", an integer out of range with "invalid value: ...";
// - array: the elements fill the fields in record order; an array that ends before a required
//   field fails with "invalid length <n>, expected struct <Name> with <k> elements" (n: elements
//   given), one that ends before optional or defaulted fields leaves them absent; extra elements
//   fail with "trailing characters" in text and "invalid length <n>, expected fewer elements in
//   array" in a value;
// - anything else fails with "invalid type: <found>, expected struct <Name>".
//
// From text, errors carry " at line <line> column <column>" (see base/json/text_scanner.hpp for
// where each is placed), syntax errors have the JSON reader's own wording ("EOF while parsing a
// value", "trailing comma", "expected `,` or `}`", "key must be a string" ...), arrays and objects
// nest at most 127 deep ("recursion limit exceeded" at the 128th), and only whitespace may follow
// the value. The text is read in one pass straight into the fields, without a document tree;
// strings that are kept (keys included) must be valid UTF-8 ("invalid unicode code point"), while
// skipped values are checked for their syntax only. From a `Value`, objects are met in their ascending key order, so a
// key repeated in the text the value came from has already kept its last value, and errors carry
// no position.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/try.hpp"

#include <expected>
#include <string_view>

namespace korvane::json {

// Reads `text` into `out`, a default-constructed object of the type `kind` reads.
[[nodiscard]] std::expected<void, ReadError> read_text_into(Kind const& kind, std::string_view text, void* out);
// Reads `value` into `out`, a default-constructed object of the type `kind` reads.
[[nodiscard]] std::expected<void, ReadError> read_value_into(Kind const& kind, Value const& value, void* out);

// A T read from JSON text.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text, KindOf<T> const& kind = json::kind<T>()) {
    T out{};
    TRY(read_text_into(*kind.kind, text, &out));
    return out;
}

// A T read from a parsed value.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_value(Value const& value, KindOf<T> const& kind = json::kind<T>()) {
    T out{};
    TRY(read_value_into(*kind.kind, value, &out));
    return out;
}

// For readers of their own kinds (base/json/tagged.cpp), at a scanner over the text:
// reads a value of `kind` at the next value.
[[nodiscard]] bool read_text_at(Kind const& kind, TextScanner& s, void* out);
// Reads the remaining members of an object whose '{' (and perhaps members before them) were taken
// into a record, and checks for missing fields; `first` as for `TextScanner::next_key`; a member
// named `reserved` fails as a duplicate of it. The closing brace is left for `finish_object_text`.
[[nodiscard]] bool read_record_members_text(RecordInfo const& info, TextScanner& s, void* out, bool first,
                                            std::string_view reserved);
// Takes the closing brace after members were read (or failed), and places an unplaced error
// where that leaves the reader, as every container does.
[[nodiscard]] bool finish_object_text(TextScanner& s, bool content_ok);

// JSON text parsed into a value under the same rules (a key given twice keeps its last value).
[[nodiscard]] std::expected<Value, ReadError> parse(std::string_view text);

} // namespace korvane::json
