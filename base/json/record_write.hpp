// Writing values of described types (base/json/record.hpp) from the descriptions that read them,
// so that a record lists its fields once. The two output forms:
// - compact: no blank between tokens, members of a record in declaration order, an absent
//   optional as null unless its field is marked `omit_when_...` (then the key is left out when the
//   value is absent, empty, false or zero), a flattened record's keys in the outer object at the
//   field's place, maps in their own order (a std::map: ascending byte order of the keys);
// - pretty: the same tokens, each member and element on a line of its own indented by two spaces
//   per level, ": " after a key, "{}" and "[]" for empty containers, no final line break (the
//   form of python3's json.dumps(indent=2, ensure_ascii=False)).
// Strings and numbers are written as base/json/write.hpp writes them.
//
// `to_value` turns a value into a JSON `Value` instead: every object in it keeps its keys in
// ascending byte order, a single-precision number is widened to double (0.1f becomes
// 0.10000000149011612), and what is not finite becomes null. Writing that value gives the form of
// a record "written through a value".
//
// A custom kind is written by its `write_text` (and `write_value`, when set); using one without it
// is a programming error that ends the program with a message.
#pragma once

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/text_scanner.hpp"
#include "base/json/value.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace korvane::json {

// Appends the compact text of `value`, of the type `kind` reads.
void write_kind_text(Kind const& kind, void const* value, std::string& out);
// Appends the members of a record (without braces); `first` is whether none was written before.
void write_record_members(RecordInfo const& info, void const* record, std::string& out, bool& first);
// `value` as a JSON value.
[[nodiscard]] Value write_kind_value(Kind const& kind, void const* value);
// Adds the members of a record to `object`.
void add_record_members(RecordInfo const& info, void const* record, Value& object);

// The pretty form of compact JSON text (as the writers produce it).
[[nodiscard]] std::string pretty_text(std::string_view compact);

// Appends the compact text of `value`.
template <class T>
void append_compact(std::string& out, T const& value, KindOf<T> const& kind = json::kind<T>()) {
    write_kind_text(*kind.kind, &value, out);
}

// The compact text of `value` (a `Value` goes to the overload in base/json/write.hpp).
template <class T>
[[nodiscard]] std::string write_compact(T const& value, KindOf<T> const& kind = json::kind<T>()) {
    std::string out;
    write_kind_text(*kind.kind, &value, out);
    return out;
}

// The pretty text of `value`.
template <class T>
[[nodiscard]] std::string write_pretty(T const& value, KindOf<T> const& kind = json::kind<T>()) {
    return pretty_text(write_compact(value, kind));
}
// The pretty text of a JSON value.
[[nodiscard]] std::string write_pretty(Value const& value);

// `value` as a JSON value, keys in ascending byte order and floats widened (see above).
template <class T>
[[nodiscard]] Value to_value(T const& value, KindOf<T> const& kind = json::kind<T>()) {
    return write_kind_value(*kind.kind, &value);
}

// A copy of `kind` written by `write` (compact text) and, when given, `to_value`: for types
// whose writer exists already, such as the engine's records.
template <class T, class W>
[[nodiscard]] KindOf<T> written_by(KindOf<T> const& kind, W write) {
    auto k = std::make_shared<Kind>(*kind.kind);
    k->shape = Shape::Custom;
    if (!k->custom) {
        // A described record read through its description, now wrapped: keep reading it so.
        auto const inner = kind.kind;
        k->custom = [inner](Value const& v, void* out) -> std::expected<void, std::string> {
            auto r = read_value_into(*inner, v, out);
            if (!r) return std::unexpected(std::move(r.error().message));
            return {};
        };
        k->custom_text = [inner](TextScanner& s, void* out) { return read_text_at(*inner, s, out); };
    }
    k->write_text = [write = std::move(write)](std::string& out, void const* v) {
        write(out, *static_cast<T const*>(v));
    };
    k->write_value = nullptr;
    return {std::move(k)};
}

} // namespace korvane::json
