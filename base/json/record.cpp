/*
 * Builds the shared, immutable `Kind` descriptions that readers and writers consult at run time.
 * `make_record_info` finishes a record's field list once: it precomputes each field's written key
 * and the length message, and records whether any key repeats and whether any field flattens. Each
 * scalar kind is created on its first call and kept as a function-local static. The `detail`
 * helpers assemble container, record and custom kinds, and `with_walk` adds the writing callbacks
 * to a copy of an existing kind.
 */
#include "base/json/record.hpp"

#include "base/json/write.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

namespace korvane::json {

namespace {

// Only integer types get a range; for example, u8 gives max_unsigned 255, and i32 gives min_signed
// -2147483648 and max_signed 2147483647. Floats, strings and `Value` keep zero ranges.
template <class T>
KindOf<T> scalar(Shape shape, std::string_view expecting) {
    auto k = std::make_shared<Kind>();
    k->shape = shape;
    k->expecting = expecting;
    k->width = sizeof(T);
    if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        k->max_unsigned = std::numeric_limits<T>::max();
    } else if constexpr (std::is_integral_v<T>) {
        k->min_signed = std::numeric_limits<T>::min();
        k->max_signed = std::numeric_limits<T>::max();
    }
    return {std::move(k)};
}

} // namespace

RecordInfo make_record_info(std::string expecting, std::vector<FieldInfo> fields) {
    // The limit matches the readers, which track the fields already given in one 64-bit word.
    if (fields.size() > 64) {
        std::fprintf(stderr, "[json] record %s has %zu fields; at most 64 are supported\n", expecting.c_str(),
                     fields.size());
        std::abort();
    }
    std::size_t const n = fields.size();
    // For example, "struct Args" with 2 fields gives "struct Args with 2 elements", and with 1
    // field it gives "struct Args with 1 element".
    std::string length = expecting + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    std::set<std::string_view> names;
    bool distinct = true;
    bool flattened = false;
    for (FieldInfo& f : fields) {
        // The key is cleared first, so a `FieldInfo` that already carries a written key is rebuilt
        // rather than appended to.
        f.written_key.clear();
        append_json(f.written_key, std::string_view(f.key));
        f.written_key += ':';
        flattened |= f.flatten;
        // A key or alias that repeats any name seen earlier, including a field's own key, turns
        // `distinct` false. The set holds views into `fields`, which is not resized before the
        // move below.
        distinct &= names.insert(f.key).second;
        if (!f.alias.empty()) distinct &= names.insert(f.alias).second;
    }
    return {std::move(expecting), std::move(length), std::move(fields), distinct, flattened};
}

KindOf<std::string> const& string_kind() {
    static KindOf<std::string> const k = scalar<std::string>(Shape::String, "a string");
    return k;
}

KindOf<bool> const& bool_kind() {
    static KindOf<bool> const k = scalar<bool>(Shape::Bool, "a boolean");
    return k;
}

KindOf<std::uint8_t> const& u8_kind() {
    static KindOf<std::uint8_t> const k = scalar<std::uint8_t>(Shape::Unsigned, "u8");
    return k;
}

KindOf<std::uint16_t> const& u16_kind() {
    static KindOf<std::uint16_t> const k = scalar<std::uint16_t>(Shape::Unsigned, "u16");
    return k;
}

KindOf<std::uint32_t> const& u32_kind() {
    static KindOf<std::uint32_t> const k = scalar<std::uint32_t>(Shape::Unsigned, "u32");
    return k;
}

KindOf<std::uint64_t> const& u64_kind() {
    static KindOf<std::uint64_t> const k = scalar<std::uint64_t>(Shape::Unsigned, "u64");
    return k;
}

// This kind has the same range and width as `u64_kind`, but messages name it "usize".
KindOf<std::uint64_t> const& usize() {
    static KindOf<std::uint64_t> const k = scalar<std::uint64_t>(Shape::Unsigned, "usize");
    return k;
}

KindOf<std::int32_t> const& i32_kind() {
    static KindOf<std::int32_t> const k = scalar<std::int32_t>(Shape::Signed, "i32");
    return k;
}

KindOf<std::int64_t> const& i64_kind() {
    static KindOf<std::int64_t> const k = scalar<std::int64_t>(Shape::Signed, "i64");
    return k;
}

KindOf<float> const& f32_kind() {
    static KindOf<float> const k = scalar<float>(Shape::Float32, "f32");
    return k;
}

KindOf<double> const& f64_kind() {
    static KindOf<double> const k = scalar<double>(Shape::Float64, "f64");
    return k;
}

KindOf<Value> const& any_kind() {
    static KindOf<Value> const k = scalar<Value>(Shape::Any, "any valid JSON value");
    return k;
}

namespace detail {

std::shared_ptr<Kind const> make_container_kind(Shape shape, std::string_view expecting,
                                                std::shared_ptr<Kind const> element,
                                                void* (*emplace)(void*, std::string_view), void (*clear)(void*)) {
    auto k = std::make_shared<Kind>();
    k->shape = shape;
    k->expecting = expecting;
    k->element = std::move(element);
    k->emplace = emplace;
    k->clear = clear;
    return k;
}

// The record is reached through a function and only at read time, so a record may contain itself
// through an optional or a list.
std::shared_ptr<Kind const> make_record_kind(RecordInfo const& (*record)()) {
    auto k = std::make_shared<Kind>();
    k->shape = Shape::Record;
    k->record = record;
    return k;
}

std::shared_ptr<Kind const> with_walk(std::shared_ptr<Kind const> kind, void const* (*get)(void const*),
                                      void (*each)(void const*, void*,
                                                   void (*)(void*, std::string_view, void const*))) {
    // `with_walk` copies the given kind, so the kind passed in stays unchanged for anyone else who
    // holds it.
    auto k = std::make_shared<Kind>(*kind);
    k->get = get;
    k->each = each;
    return k;
}

std::shared_ptr<Kind const>
make_custom_kind(std::function<std::expected<void, std::string>(Value const&, void*)> read) {
    auto k = std::make_shared<Kind>();
    k->shape = Shape::Custom;
    k->custom = std::move(read);
    return k;
}

} // namespace detail

} // namespace korvane::json
