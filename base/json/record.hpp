// How typed values are described for the JSON readers (base/json/reader.hpp): a `Kind` says how
// one C++ type is read, and a `Record` lists the fields of a struct once (key, optional second
// spelling, kind, what an absent key means) so that the same description reads the struct from
// JSON text and from an already parsed `Value`:
//
//     struct Args { std::string command; std::optional<std::uint64_t> timeout; };
//     json::Record<Args> const& json_record(std::type_identity<Args>)
//     {
//         static json::Record<Args> const record{"Args", {
//             json::field("command", &Args::command),
//             json::field("timeout", &Args::timeout),
//         }};
//         return record;
//     }
//
// `json_record` is found by argument-dependent lookup, so it lives in the struct's namespace; a
// struct described this way can then be a field, a list element or an optional of another record.
//
// What an absent key means follows the field: a `std::optional` field is none when absent or null;
// a field marked `or_default()` keeps the value the struct is default-constructed with (its member
// initializer); every other field is required. Null is accepted only by optional fields, `Value`
// fields and custom kinds that take it.
//
// The kinds and their names in messages: std::string "a string", bool "a boolean", the integers
// u8/u16/u32/u64/i32/i64 (plus `usize()`, a 64-bit count named "usize"), float "f32", double "f64",
// std::optional<T>, std::vector<T> "a sequence", std::map<std::string, T> "a map", `Value` (any
// JSON, kept as it is), a described struct "struct <Name>", a type whose kind is found by
// `json_kind(std::type_identity<T>)`, and `custom_kind` for readers of their own that work on a
// parsed value.
//
// Descriptions are built once (a function-local static, as above) and are immutable afterwards;
// reading never allocates a description.
#pragma once

#include "base/json/value.hpp"
#include "base/try.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvane::json {

struct RecordInfo;
class TextScanner;

// What a kind reads; the readers switch on it, so adding a shape means adding both readers.
enum class Shape : std::uint8_t {
    String,
    Bool,
    Unsigned,
    Signed,
    Float32,
    Float64,
    Any,
    Optional,
    Sequence,
    Map,
    Record,
    Custom,
};

// How one C++ type is read, without templates at read time: containers reach their elements
// through `emplace`, records through `record`.
struct Kind {
    Shape shape = Shape::Any;
    // The <wanted> part of "invalid type: <found>, expected <wanted>" (records take theirs from
    // `record`).
    std::string_view expecting;
    // Unsigned and Signed: bytes of storage and the accepted range.
    std::uint8_t width = 0;
    std::uint64_t max_unsigned = 0;
    std::int64_t min_signed = 0;
    std::int64_t max_signed = 0;
    // Optional, Sequence and Map: the element's kind.
    std::shared_ptr<Kind const> element;
    // Optional: makes the value present and returns it; Sequence: appends a fresh element; Map:
    // the slot for `key`, reset to a fresh value (a key given twice keeps the last value).
    void* (*emplace)(void* container, std::string_view key) = nullptr;
    // Sequence and Map: empties the container before its elements are read, so that a member
    // whose default is not empty takes what the text gives rather than adding to it.
    void (*clear)(void* container) = nullptr;
    // Record: the description, looked up only when reading, so records may nest recursively.
    RecordInfo const& (*record)() = nullptr;
    // Custom: reads the parsed value into the object; an error is the message alone.
    std::function<std::expected<void, std::string>(Value const&, void* out)> custom;
    // Custom, when set: reads straight from the text instead (base/json/text_kind.hpp).
    std::function<bool(TextScanner&, void* out)> custom_text;

    // Writing (base/json/record_write.hpp). Optional: the value inside, or null when empty.
    void const* (*get)(void const* container) = nullptr;
    // Sequence and Map: calls `visit` with each element in order (and its key, for a map).
    void (*each)(void const* container, void* context,
                 void (*visit)(void* context, std::string_view key, void const* element)) = nullptr;
    // Custom: appends the compact text of the value; a custom kind without it cannot be written.
    std::function<void(std::string&, void const*)> write_text;
    // Custom, when set: the value as a JSON value; otherwise its compact text is parsed.
    std::function<Value(void const*)> write_value;
};

// A kind known to read values of type T.
template <class T>
struct KindOf {
    std::shared_ptr<Kind const> kind;
};

// What an absent key gives.
enum class Absent : std::uint8_t {
    Required, // "missing field `<key>`"
    None,     // the optional stays empty
    Default,  // the member keeps its default-constructed value
};

// One field of a record, type-erased.
struct FieldInfo {
    std::string key;
    std::string alias; // empty: no second spelling
    Absent absent = Absent::Required;
    std::shared_ptr<Kind const> kind;
    // Writing leaves the key out when the value is absent, empty, false or zero.
    bool omit_empty = false;
    // A record whose keys stand in the outer object at this field's place (no key of its own).
    bool flatten = false;
    // Whether the member is absent, empty, false or zero (for `omit_empty`).
    bool (*is_empty)(void const* member) = nullptr;
    // `"key":` as written (set by make_record_info).
    std::string written_key;
    // Where the field lives inside a record object.
    void* (*member)(void* record, void const* member_pointer) = nullptr;
    alignas(std::max_align_t) std::array<unsigned char, 16> member_pointer{};

    [[nodiscard]] void* locate(void* record) const { return member(record, member_pointer.data()); }
};

// A record's description, type-erased.
struct RecordInfo {
    std::string expecting;        // "struct Args"
    std::string length_expecting; // "struct Args with 2 elements"
    std::vector<FieldInfo> fields;
    bool keys_distinct = true;  // no key or second spelling names two fields
    bool has_flattened = false; // some field is `flatten`
};

// Builds the description; aborts on more than 64 fields (a programming error: the readers track
// given fields in one 64-bit word).
[[nodiscard]] RecordInfo make_record_info(std::string expecting, std::vector<FieldInfo> fields);

// The built-in kinds; `kind<T>()` picks among them.
[[nodiscard]] KindOf<std::string> const& string_kind();
[[nodiscard]] KindOf<bool> const& bool_kind();
[[nodiscard]] KindOf<std::uint8_t> const& u8_kind();
[[nodiscard]] KindOf<std::uint16_t> const& u16_kind();
[[nodiscard]] KindOf<std::uint32_t> const& u32_kind();
[[nodiscard]] KindOf<std::uint64_t> const& u64_kind();
// A machine-word count: the same range as u64, named "usize" in messages.
[[nodiscard]] KindOf<std::uint64_t> const& usize();
[[nodiscard]] KindOf<std::int32_t> const& i32_kind();
[[nodiscard]] KindOf<std::int64_t> const& i64_kind();
[[nodiscard]] KindOf<float> const& f32_kind();
[[nodiscard]] KindOf<double> const& f64_kind();
[[nodiscard]] KindOf<Value> const& any_kind();

namespace detail {
std::shared_ptr<Kind const> make_container_kind(Shape shape, std::string_view expecting,
                                                std::shared_ptr<Kind const> element,
                                                void* (*emplace)(void*, std::string_view),
                                                void (*clear)(void*) = nullptr);
std::shared_ptr<Kind const> make_record_kind(RecordInfo const& (*record)());
std::shared_ptr<Kind const> with_walk(std::shared_ptr<Kind const> kind, void const* (*get)(void const*),
                                      void (*each)(void const*, void*, void (*)(void*, std::string_view, void const*)));
std::shared_ptr<Kind const> make_custom_kind(std::function<std::expected<void, std::string>(Value const&, void*)> read);
} // namespace detail

// std::optional<T> read by `element`: null gives none.
template <class T>
[[nodiscard]] KindOf<std::optional<T>> optional(KindOf<T> const& element) {
    return {detail::with_walk(
        detail::make_container_kind(
            Shape::Optional, element.kind->expecting, element.kind,
            [](void* c, std::string_view) -> void* { return &static_cast<std::optional<T>*>(c)->emplace(); }),
        [](void const* c) -> void const* {
            auto const& o = *static_cast<std::optional<T> const*>(c);
            return o ? &*o : nullptr;
        },
        nullptr)};
}

// std::vector<T> from an array whose elements `element` reads.
template <class T>
[[nodiscard]] KindOf<std::vector<T>> sequence(KindOf<T> const& element) {
    return {detail::with_walk(
        detail::make_container_kind(
            Shape::Sequence, "a sequence", element.kind,
            [](void* c, std::string_view) -> void* { return &static_cast<std::vector<T>*>(c)->emplace_back(); },
            [](void* c) { static_cast<std::vector<T>*>(c)->clear(); }),
        nullptr, [](void const* c, void* context, void (*visit)(void*, std::string_view, void const*)) {
            for (T const& e : *static_cast<std::vector<T> const*>(c)) visit(context, {}, &e);
        })};
}

// std::map<std::string, T> from an object whose values `element` reads.
template <class T>
[[nodiscard]] KindOf<std::map<std::string, T>> map(KindOf<T> const& element) {
    return {detail::with_walk(detail::make_container_kind(
                                  Shape::Map, "a map", element.kind,
                                  [](void* c, std::string_view key) -> void* {
                                      auto& slot = (*static_cast<std::map<std::string, T>*>(c))[std::string(key)];
                                      slot = T{};
                                      return &slot;
                                  },
                                  [](void* c) { static_cast<std::map<std::string, T>*>(c)->clear(); }),
                              nullptr,
                              [](void const* c, void* context, void (*visit)(void*, std::string_view, void const*)) {
                                  for (auto const& [key, e] : *static_cast<std::map<std::string, T> const*>(c))
                                      visit(context, key, &e);
                              })};
}

// A kind whose reading is `read`, given the parsed JSON value (null included): for values that
// are told apart by their content rather than by one JSON type. `read` returns the value or the
// error message. From text, the value is parsed first under the usual syntax rules, and an error
// of `read` is placed where the enclosing record, list or map stops reading.
template <class T, class F>
requires std::is_invocable_r_v<std::expected<T, std::string>, F, Value const&> [[nodiscard]] KindOf<T>
custom_kind(F read) {
    return {detail::make_custom_kind(
        [read = std::move(read)](Value const& value, void* out) -> std::expected<void, std::string> {
            using Result = std::expected<T, std::string>;
            TRY_ASSIGN(*static_cast<T*>(out), Result(read(value)));
            return {};
        })};
}

template <class R>
class Record;

// Never called: gives unqualified lookup of `json_record` a declaration, so that the search for a
// struct's own description goes by argument-dependent lookup alone.
void json_record() = delete;

// Never called, as `json_record` above: for `json_kind(std::type_identity<T>)`, by which a type
// read by a kind of its own (an enum, a std::variant of records) names that kind, so that it
// nests in optionals, lists and maps like a described record.
void json_kind() = delete;

// Whether T names its kind through `json_kind`.
template <class T>
concept HasOwnKind = requires {
    { json_kind(std::type_identity<T>{}) } -> std::same_as<KindOf<T> const&>;
};

// Whether R has a description found by `json_record(std::type_identity<R>)`.
template <class R>
concept Described = requires {
    { json_record(std::type_identity<R>{}) } -> std::same_as<Record<R> const&>;
};

template <class T>
[[nodiscard]] KindOf<T> const& kind();

namespace detail {

template <class T>
inline constexpr bool always_false = false;

template <class T>
struct KindFor {
    static KindOf<T> make() {
        static_assert(always_false<T>,
                      "no JSON kind for this type: describe it with json_record, or pass a kind to field()");
        return {};
    }
};

template <class T>
struct KindFor<std::optional<T>> {
    static KindOf<std::optional<T>> make() { return optional(kind<T>()); }
};
template <class T>
struct KindFor<std::vector<T>> {
    static KindOf<std::vector<T>> make() { return sequence(kind<T>()); }
};
template <class T>
struct KindFor<std::map<std::string, T>> {
    static KindOf<std::map<std::string, T>> make() { return map(kind<T>()); }
};

template <class R>
RecordInfo const& record_info_of();

template <class T>
KindOf<T> make_kind() {
    if constexpr (std::same_as<T, std::string>)
        return string_kind();
    else if constexpr (std::same_as<T, bool>)
        return bool_kind();
    else if constexpr (std::same_as<T, std::uint8_t>)
        return u8_kind();
    else if constexpr (std::same_as<T, std::uint16_t>)
        return u16_kind();
    else if constexpr (std::same_as<T, std::uint32_t>)
        return u32_kind();
    else if constexpr (std::same_as<T, std::uint64_t>)
        return u64_kind();
    else if constexpr (std::same_as<T, std::int32_t>)
        return i32_kind();
    else if constexpr (std::same_as<T, std::int64_t>)
        return i64_kind();
    else if constexpr (std::same_as<T, float>)
        return f32_kind();
    else if constexpr (std::same_as<T, double>)
        return f64_kind();
    else if constexpr (std::same_as<T, Value>)
        return any_kind();
    else if constexpr (Described<T>)
        return {make_record_kind(&record_info_of<T>)};
    else if constexpr (HasOwnKind<T>)
        return json_kind(std::type_identity<T>{});
    else
        return KindFor<T>::make();
}

} // namespace detail

// The kind that reads T (see the list at the top of this file).
template <class T>
KindOf<T> const& kind() {
    static KindOf<T> const k = detail::make_kind<T>();
    return k;
}

// One field of record R, as written in a `Record` list.
template <class R>
class Field {
public:
    // A second spelling of the key; messages always name the main key.
    Field& alias(std::string_view second_key) {
        info_.alias = second_key;
        return *this;
    }
    // An absent key keeps the member's default-constructed value (the value may still not be null
    // unless the kind accepts null).
    Field& or_default() {
        info_.absent = Absent::Default;
        return *this;
    }
    // Writing leaves the key out when the value is absent (an optional), empty (a text, list or
    // map), false or zero; the four names say at the record which case the field is in.
    Field& omit_when_absent() { return omit_empty(); }
    Field& omit_when_empty() { return omit_empty(); }
    Field& omit_when_false() { return omit_empty(); }
    Field& omit_when_zero() { return omit_empty(); }
    // The field is a described record whose keys stand in the outer object, at this field's
    // place, instead of under a key of its own. Reading offers it every key the outer record does
    // not know; keys neither knows are skipped. The key given to `field()` only names it.
    Field& flatten() {
        info_.flatten = true;
        info_.absent = Absent::Default;
        return *this;
    }

    // Use `field()`; this takes the finished type-erased form.
    explicit Field(FieldInfo info) : info_(std::move(info)) {}

    [[nodiscard]] FieldInfo const& info() const { return info_; }

private:
    Field& omit_empty() {
        info_.omit_empty = true;
        return *this;
    }

    FieldInfo info_;
};

namespace detail {
// Whether a member counts as absent, empty, false or zero for `omit_when_...`.
template <class T>
bool is_empty_member(void const* member) {
    T const& v = *static_cast<T const*>(member);
    if constexpr (requires { v.has_value(); })
        return !v.has_value();
    else if constexpr (requires { v.empty(); })
        return v.empty();
    else if constexpr (std::is_arithmetic_v<T>)
        return v == T{};
    else
        return false;
}
} // namespace detail

// The field `key` of R, held in `member` and read by `kind` (by default the kind of its type).
template <class R, class T>
[[nodiscard]] Field<R> field(std::string_view key, T R::*member, KindOf<T> const& kind = json::kind<T>()) {
    static_assert(sizeof member <= sizeof(FieldInfo::member_pointer));
    FieldInfo info;
    info.key = key;
    info.kind = kind.kind;
    // Only the built-in optional kind makes a field optional; a custom kind that yields an
    // optional still needs `or_default()`, since it decides on null itself.
    info.absent = kind.kind->shape == Shape::Optional ? Absent::None : Absent::Required;
    info.is_empty = &detail::is_empty_member<T>;
    info.member = [](void* record, void const* stored) -> void* {
        T R::*m;
        std::memcpy(&m, stored, sizeof m);
        return std::addressof(static_cast<R*>(record)->*m);
    };
    std::memcpy(info.member_pointer.data(), &member, sizeof member);
    return Field<R>(std::move(info));
}

// The description of struct R: its name for messages and its fields in declaration order (the
// order of the array form, and of the check for missing fields).
template <class R>
class Record {
public:
    static_assert(std::is_default_constructible_v<R>, "a record is read into a default-constructed object");

    // A struct: messages say "struct <name>".
    Record(std::string_view name, std::initializer_list<Field<R>> fields)
        : info_(make_record_info("struct " + std::string(name), collect(fields))) {}

    // A struct variant of an enum: messages say "struct variant <qualified_name>", for example
    // "struct variant ContentBlock::Text".
    [[nodiscard]] static Record variant(std::string_view qualified_name, std::initializer_list<Field<R>> fields) {
        return Record(make_record_info("struct variant " + std::string(qualified_name), collect(fields)));
    }

    [[nodiscard]] RecordInfo const& info() const { return info_; }

private:
    explicit Record(RecordInfo info) : info_(std::move(info)) {}

    static std::vector<FieldInfo> collect(std::initializer_list<Field<R>> fields) {
        std::vector<FieldInfo> out;
        out.reserve(fields.size());
        for (auto const& f : fields) out.push_back(f.info());
        return out;
    }

    RecordInfo info_;
};

namespace detail {
template <class R>
RecordInfo const& record_info_of() {
    return json_record(std::type_identity<R>{}).info();
}
} // namespace detail

} // namespace korvane::json
