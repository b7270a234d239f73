/*
 * Reads JSON into typed storage described by a Kind, along two paths. One reads from text through
 * a TextScanner, writing each value straight into its destination; the other reads from an already
 * parsed Value. Both dispatch on the kind's shape and recurse into optionals, sequences, maps and
 * records. They share store_number for numeric range checks and the message texts for errors.
 * Record readers match members to fields by key or alias and keep a 64-bit mask of given fields,
 * one bit per field index, to reject duplicates and name the first missing required field. Text
 * errors live in the scanner and get a place where reading stopped, while errors from reading a
 * Value carry no position.
 */
#include "base/json/reader.hpp"

#include "base/json/buffered.hpp"
#include "base/json/messages.hpp"
#include "base/json/text_scanner.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace korvane::json {

namespace {

using Number = TextScanner::Number;

// Used both by read_any_text and by read_text when the text ends where a value should start.
constexpr std::string_view eof_value = "EOF while parsing a value";

// Whether two names are equal. Field names are short, and every member of every record is looked
// up, so they are compared here, eight bytes at a time, rather than by a call to memcmp.
bool same_name(std::string_view a, std::string_view b) {
    // Comparing sizes first lets both loops bound themselves by a's size alone.
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    // Whole eight-byte blocks go first, then the rest byte by byte. For a 13-byte name, bytes 0 to
    // 7 are compared as one word and bytes 8 to 12 singly.
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        // Copying into locals avoids unaligned loads. Two words are equal exactly when their eight
        // bytes are, whatever the byte order.
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return false;
    }
    for (; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether `key` is the field's key or its second spelling.
bool names_field(FieldInfo const& f, std::string_view key) {
    // An empty alias means the field has no second spelling, so it never matches an empty key that
    // way.
    return same_name(f.key, key) || (!f.alias.empty() && same_name(f.alias, key));
}

// The index of the first field that `key` names, or -1. When no two fields share a key, the
// search may start anywhere: it starts at `expected`, the field after the one met before, since
// members mostly come in record order.
int find_field(RecordInfo const& info, std::string_view key, std::size_t expected = 0) {
    std::size_t const n = info.fields.size();
    // When keys can repeat, the first matching field in record order must win, so the search then
    // always starts at 0.
    std::size_t const start = info.keys_distinct && expected < n ? expected : 0;
    for (std::size_t k = 0; k < n; ++k) {
        // The search wraps around. With 4 fields and a start of 3, it visits 3, 0, 1, 2, so every
        // field is still tried once.
        std::size_t const i = start + k < n ? start + k : start + k - n;
        if (names_field(info.fields[i], key)) return static_cast<int>(i);
    }
    return -1;
}

// The first required field not given, in record order.
FieldInfo const* first_missing(RecordInfo const& info, std::uint64_t given) {
    // Bit i of `given` marks field i as read. Only fields whose absence is Required count as
    // missing; other fields may simply stay unset.
    for (std::size_t i = 0; i < info.fields.size(); ++i)
        if ((given & (std::uint64_t{1} << i)) == 0 && info.fields[i].absent == Absent::Required) return &info.fields[i];
    return nullptr;
}

// Writes the bytes of `value` into storage whose type the caller knows from the kind's shape and
// width.
template <class T>
void store(void* out, T value) {
    std::memcpy(out, &value, sizeof value);
}

// A double narrowed to a float: rounded to nearest, and to infinity past the largest float (where a
// plain cast would be undefined).
float narrow(double f) {
    // Finite values at or above this threshold are returned as infinity. Below it, the cast rounds
    // to the nearest float. NaN and infinities fail isfinite and pass through the cast unchanged.
    constexpr double overflow = 0x1.ffffffp127; // halfway between FLT_MAX and 2^128
    if (std::isfinite(f) && std::fabs(f) >= overflow)
        return f < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return static_cast<float>(f);
}

// Stores a number into a numeric kind, or gives the message why it does not fit.
std::optional<std::string> store_number(Kind const& k, Number const& n, void* out) {
    // Integer kinds reject floats as a wrong type and out-of-range integers as a wrong value.
    // Float kinds accept every number.
    switch (k.shape) {
        case Shape::Unsigned: {
            // For example, 1.5 into an unsigned kind gives "invalid type: floating point `1.5`". A
            // negative integer gives "invalid value: integer `-3`" instead.
            if (n.form == Number::Form::Float) return invalid_type(found_float(n.f), k.expecting);
            if (n.form == Number::Form::Signed) return invalid_value(found_signed(n.i), k.expecting);
            // After this bound check against the kind's maximum, the narrowing casts below never
            // drop bits.
            if (n.u > k.max_unsigned) return invalid_value(found_unsigned(n.u), k.expecting);
            // The width in bytes picks the stored type. Any width other than 1, 2 or 4 stores the
            // full 64 bits.
            switch (k.width) {
                case 1:
                    store(out, static_cast<std::uint8_t>(n.u));
                    break;
                case 2:
                    store(out, static_cast<std::uint16_t>(n.u));
                    break;
                case 4:
                    store(out, static_cast<std::uint32_t>(n.u));
                    break;
                default:
                    store(out, n.u);
                    break;
            }
            return std::nullopt;
        }
        case Shape::Signed: {
            std::int64_t value = 0;
            if (n.form == Number::Form::Float) return invalid_type(found_float(n.f), k.expecting);
            // Non-negative integers can arrive in Unsigned form, so they are checked only against
            // the upper bound.
            if (n.form == Number::Form::Unsigned) {
                if (n.u > static_cast<std::uint64_t>(k.max_signed))
                    return invalid_value(found_unsigned(n.u), k.expecting);
                value = static_cast<std::int64_t>(n.u);
            } else {
                // A Signed number is checked against both bounds of the kind.
                if (n.i < k.min_signed || n.i > k.max_signed) return invalid_value(found_signed(n.i), k.expecting);
                value = n.i;
            }
            switch (k.width) {
                case 1:
                    store(out, static_cast<std::int8_t>(value));
                    break;
                case 2:
                    store(out, static_cast<std::int16_t>(value));
                    break;
                case 4:
                    store(out, static_cast<std::int32_t>(value));
                    break;
                default:
                    store(out, value);
                    break;
            }
            return std::nullopt;
        }
        case Shape::Float32:
        case Shape::Float64: {
            // Every number is accepted and converted, integers included.
            double const f = n.form == Number::Form::Unsigned ? static_cast<double>(n.u)
                             : n.form == Number::Form::Signed ? static_cast<double>(n.i)
                                                              : n.f;
            // Float64 stores the double as is. Float32 converts integers straight to float and
            // narrows real floats with narrow.
            if (k.shape == Shape::Float64)
                store(out, f);
            else if (n.form == Number::Form::Unsigned)
                store(out, static_cast<float>(n.u)); // straight from the integer: one rounding, not two
            else if (n.form == Number::Form::Signed)
                store(out, static_cast<float>(n.i));
            else
                store(out, narrow(f));
            return std::nullopt;
        }
        default:
            // Unreachable from this file's callers, which call this only for the four numeric
            // shapes.
            return std::string("not a numeric kind");
    }
}

// Text ---------------------------------------------------------------------------------------------
// The containers stay out of line so that the dispatcher, which every scalar passes through, stays
// small.

bool read_text(Kind const& k, TextScanner& s, void* out);
// These two are mutually recursive with the out-of-line container readers below, so they are
// declared here.
bool read_any_text(TextScanner& s, Value& out);

// Looks at the closing bracket of a container whose content was read (or failed), and places an
// error that has no place yet where that leaves the reader. After a failure inside, the closing
// bracket is still looked at, and a failure there does not replace the first one.
bool finish_container(TextScanner& s, bool content_ok, bool array) {
    // On success, the only thing left to check is the closing bracket. An error there is the
    // scanner's own and is returned as is.
    if (content_ok) {
        if (array ? s.end_array() : s.end_object()) return true;
        return false;
    }
    // The content's error is saved because looking at the closing bracket may overwrite it. It is
    // restored before being placed.
    ReadError first = std::move(s.error());
    (void)(array ? s.end_array() : s.end_object());
    s.error() = std::move(first);
    s.place(s.error());
    return false;
}

// Reads the member `key` into the flattened record that knows it: 1 when one did, 0 when none
// knows the key, -1 after a failure. `given` holds a mask per field of the outer record.
int flattened_member_text(RecordInfo const& info, TextScanner& s, void* out, std::string_view key,
                          std::vector<std::uint64_t>& given) {
    // Only flattened fields are searched, in record order. The first flattened record that knows
    // the key takes it, even if a later one knows it too.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        FieldInfo const& outer = info.fields[i];
        if (!outer.flatten) continue;
        RecordInfo const& inner = outer.kind->record();
        // No order hint is given here, so a flattened record's search always starts at its first
        // field.
        int const index = find_field(inner, key);
        if (index < 0) continue;
        FieldInfo const& f = inner.fields[static_cast<std::size_t>(index)];
        // This bit indexes the inner record's fields within given[i], the mask kept for outer
        // field i.
        std::uint64_t const bit = std::uint64_t{1} << index;
        if ((given[i] & bit) != 0) {
            (void)s.fail_unplaced(duplicate_field(f.key));
            return -1;
        }
        // The member's storage is found in two steps: the inner record inside `out`, then the
        // field inside that inner record.
        if (!s.parse_colon() || !read_text(*f.kind, s, f.locate(outer.locate(out)))) return -1;
        given[i] |= bit;
        return 1;
    }
    return 0;
}

// The first required field of a flattened record not given, after the outer record's own.
std::string const* first_missing_flattened(RecordInfo const& info, std::vector<std::uint64_t> const& given) {
    // Flattened records are checked in outer field order. The caller reports the outer record's
    // own missing fields before these.
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (!info.fields[i].flatten) continue;
        if (FieldInfo const* missing = first_missing(info.fields[i].kind->record(), given[i])) return &missing->key;
    }
    return nullptr;
}

// Reads an object's members into a record. With `first` false, the object's opening members were
// already consumed by the caller. If `reserved` is not empty, it is a key the caller handled
// itself, so meeting it here is a duplicate.
bool record_members_text(RecordInfo const& info, TextScanner& s, void* out, bool first = true,
                         std::string_view reserved = {}) {
    std::uint64_t given = 0;
    // One mask per outer field, of which only the flattened fields' entries are used. The vector
    // is empty when the record has no flattened field.
    std::vector<std::uint64_t> flattened_given(info.has_flattened ? info.fields.size() : 0);
    std::size_t expected = 0; // the field after the last one met
    for (;;) {
        bool has = false;
        std::string_view key;
        // `has` turns false when no member follows. The closing bracket is left to
        // finish_container.
        if (!s.next_key(first, has, key)) return false;
        if (!has) break;
        // With `expected`, members written in record order match on the first comparison.
        int const index = find_field(info, key, expected);
        if (index < 0) {
            // A key that names no field can be the reserved key, a member of a flattened record,
            // or unknown. Unknown keys are skipped below.
            if (!reserved.empty() && same_name(key, reserved)) return s.fail_unplaced(duplicate_field(reserved));
            if (info.has_flattened) {
                int const taken = flattened_member_text(info, s, out, key, flattened_given);
                if (taken < 0) return false;
                if (taken > 0) continue;
            }
            // Skipped values are still checked for their syntax.
            if (!s.parse_colon() || !s.skip_value()) return false;
            continue;
        }
        FieldInfo const& f = info.fields[static_cast<std::size_t>(index)];
        std::uint64_t const bit = std::uint64_t{1} << index;
        // Duplicates are detected per field, so giving both a field's key and its alias also
        // fails. The message always names the field's key.
        if ((given & bit) != 0) return s.fail_unplaced(duplicate_field(f.key));
        if (!s.parse_colon() || !read_text(*f.kind, s, f.locate(out))) return false;
        given |= bit;
        // For fields a, b, c, meeting b (index 1) starts the next key's search at c.
        expected = static_cast<std::size_t>(index) + 1;
    }
    // Missing fields are checked only after the whole object has been read. The error names the
    // first missing field in record order, not in text order.
    if (FieldInfo const* missing = first_missing(info, given)) return s.fail_unplaced(missing_field(missing->key));
    if (info.has_flattened)
        if (std::string const* missing = first_missing_flattened(info, flattened_given))
            return s.fail_unplaced(missing_field(*missing));
    return true;
}

// Reads an array form of a record, assigning elements to fields in order. A shorter array is
// accepted only if every field left over is not Required.
bool record_elements_text(RecordInfo const& info, TextScanner& s, void* out) {
    bool first = true;
    std::size_t count = 0;
    for (FieldInfo const& f : info.fields) {
        bool has = false;
        if (!s.has_next_element(first, has)) return false;
        if (!has) {
            // `count` is the number of elements read. For example, [1] for two required fields
            // fails with "invalid length 1" followed by the record's length message.
            if (f.absent == Absent::Required) return s.fail_unplaced(invalid_length(count, info.length_expecting));
            continue;
        }
        if (!read_text(*f.kind, s, f.locate(out))) return false;
        ++count;
    }
    return true; // elements beyond the fields are "trailing characters" at the closing bracket
}

// `c` is the first character after whitespace, already peeked but not consumed. Once enter
// succeeds, leave runs on every path before the closing bracket is looked at.
[[gnu::noinline]] bool read_record_text(RecordInfo const& info, TextScanner& s, int c, void* out) {
    // A record with a flattened one has no array form.
    if (c != '{' && (c != '[' || info.has_flattened)) return s.invalid_type_here(info.expecting);
    if (!s.enter()) return false;
    s.eat();
    // '[' fills the fields by position, '{' by key.
    bool const ok = c == '[' ? record_elements_text(info, s, out) : record_members_text(info, s, out);
    s.leave();
    return finish_container(s, ok, c == '[');
}

[[gnu::noinline]] bool read_sequence_text(Kind const& k, TextScanner& s, int c, void* out) {
    if (c != '[') return s.invalid_type_here(k.expecting);
    if (!s.enter()) return false;
    s.eat();
    // A kind with a clear function is emptied first, so reading replaces its content. Without one,
    // new elements are added to what is already there.
    if (k.clear) k.clear(out);
    bool ok = true;
    bool first = true;
    for (;;) {
        bool has = false;
        if (!s.has_next_element(first, has)) {
            ok = false;
            break;
        }
        if (!has) break;
        // emplace adds a new element and returns its storage, and the element is read directly
        // into it.
        if (!read_text(*k.element, s, k.emplace(out, {}))) {
            ok = false;
            break;
        }
    }
    s.leave();
    return finish_container(s, ok, true);
}

[[gnu::noinline]] bool read_map_text(Kind const& k, TextScanner& s, int c, void* out) {
    if (c != '{') return s.invalid_type_here(k.expecting);
    if (!s.enter()) return false;
    s.eat();
    if (k.clear) k.clear(out);
    bool ok = true;
    bool first = true;
    for (;;) {
        bool has = false;
        std::string_view key;
        if (!s.next_key(first, has, key)) {
            ok = false;
            break;
        }
        if (!has) break;
        // The key views a buffer that reading the value reuses: the slot copies it first.
        void* slot = k.emplace(out, key);
        if (!s.parse_colon() || !read_text(*k.element, s, slot)) {
            ok = false;
            break;
        }
    }
    s.leave();
    return finish_container(s, ok, false);
}

// Builds a Value tree from text. It serves Any kinds, custom kinds without a text reader, and
// parse.
[[gnu::noinline]] bool read_any_text(TextScanner& s, Value& out) {
    int const c = s.skip_whitespace();
    switch (c) {
        case -1:
            return s.fail_at_peek(std::string(eof_value));
        case 'n':
            s.eat();
            // The first letter was consumed; parse_ident checks the rest of the literal.
            if (!s.parse_ident("ull")) return false;
            out = nullptr;
            return true;
        case 't':
            s.eat();
            if (!s.parse_ident("rue")) return false;
            out = true;
            return true;
        case 'f':
            s.eat();
            if (!s.parse_ident("alse")) return false;
            out = false;
            return true;
        case '"': {
            s.eat();
            std::string_view text;
            if (!s.parse_string(text)) return false;
            // The parsed string is a view, so it is copied into the Value.
            out = std::string(text);
            return true;
        }
        case '[': {
            if (!s.enter()) return false;
            s.eat();
            // `out` becomes an empty array before any element is read. A failure midway leaves the
            // elements read so far.
            out = Value::array();
            bool ok = true;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!s.has_next_element(first, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                out.push_back(Value());
                // Each element is read in place into the Value just appended.
                if (!read_any_text(s, out.back())) {
                    ok = false;
                    break;
                }
            }
            s.leave();
            return finish_container(s, ok, true);
        }
        case '{': {
            if (!s.enter()) return false;
            s.eat();
            out = Value::object();
            bool ok = true;
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                if (!s.next_key(first, has, key)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                // operator[] finds the existing slot for a repeated key or inserts a new one.
                Value& slot = out[std::string(key)];
                slot = Value(); // a key given twice keeps its last value
                if (!s.parse_colon() || !read_any_text(s, slot)) {
                    ok = false;
                    break;
                }
            }
            s.leave();
            return finish_container(s, ok, false);
        }
        default: {
            // Anything that starts neither a literal, a string, a container nor a number fails
            // here with "expected value".
            if (c != '-' && (c < '0' || c > '9')) return s.fail_at_peek("expected value");
            // The minus sign is consumed here, and parse_number is told the sign by its first
            // argument: true for a non-negative number.
            if (c == '-') s.eat();
            Number n;
            if (!s.parse_number(c != '-', n)) return false;
            switch (n.form) {
                case Number::Form::Unsigned:
                    out = n.u;
                    break;
                case Number::Form::Signed:
                    out = n.i;
                    break;
                case Number::Form::Float:
                    out = n.f;
                    break;
            }
            return true;
        }
    }
}

// The central dispatcher of text reading. It looks at the first character after whitespace and
// leaves consuming it to the shape's reader.
bool read_text(Kind const& k, TextScanner& s, void* out) {
    int const c = s.skip_whitespace();
    // Optional, Any and Custom are handled before the end-of-text check, so the reader they pass
    // to reports the error itself.
    if (k.shape == Shape::Optional) {
        if (c == 'n') {
            s.eat();
            return s.parse_ident("ull"); // stays none
        }
        // emplace creates the contained value, and the element kind reads into it.
        return read_text(*k.element, s, k.emplace(out, {}));
    }
    if (k.shape == Shape::Any) return read_any_text(s, *static_cast<Value*>(out));
    if (k.shape == Shape::Custom) {
        // A custom kind with its own text reader reads straight from the scanner. Otherwise the
        // whole value is parsed to a Value and converted, and the converter's error gets a place
        // later, from the caller.
        if (k.custom_text) return k.custom_text(s, out);
        Value value;
        if (!read_any_text(s, value)) return false;
        if (auto r = k.custom(value, out); !r) return s.fail_unplaced(std::move(r.error()));
        return true;
    }
    if (c == -1) return s.fail_at_peek(std::string(eof_value));

    switch (k.shape) {
        case Shape::String: {
            if (c != '"') return s.invalid_type_here(k.expecting);
            s.eat();
            std::string_view text;
            if (!s.parse_string(text)) return false;
            // The text is copied out of the view into the string.
            static_cast<std::string*>(out)->assign(text);
            return true;
        }
        case Shape::Bool: {
            if (c != 't' && c != 'f') return s.invalid_type_here(k.expecting);
            s.eat();
            // `c` tells which literal is being read, and only its remaining letters are checked.
            if (!s.parse_ident(c == 't' ? "rue" : "alse")) return false;
            store(out, c == 't');
            return true;
        }
        case Shape::Unsigned:
        case Shape::Signed:
        case Shape::Float32:
        case Shape::Float64: {
            // A number must start with '-' or a digit; anything else is a wrong type for a numeric
            // kind.
            if (c != '-' && (c < '0' || c > '9')) return s.invalid_type_here(k.expecting);
            if (c == '-') s.eat();
            Number n;
            if (!s.parse_number(c != '-', n)) return false;
            if (auto message = store_number(k, n, out)) return s.fail(std::move(*message));
            return true;
        }
        case Shape::Sequence:
            return read_sequence_text(k, s, c, out);
        case Shape::Map:
            return read_map_text(k, s, c, out);
        case Shape::Record:
            return read_record_text(k.record(), s, c, out);
        case Shape::Optional:
        case Shape::Any:
        case Shape::Custom:
            break; // handled above
    }
    // Reached only after the cases above, which either return or break for shapes already handled.
    return true;
}

// Values -------------------------------------------------------------------------------------------

Number number_of(Value const& v) {
    // Uses the same forms the text path produces, so non-negative integers become Unsigned even
    // when the Value stores them signed. Thus 5 and -3 reach store_number as Unsigned 5 and Signed
    // -3, whichever path read them.
    Number n;
    if (v.is_number_unsigned()) {
        n.form = Number::Form::Unsigned;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        auto const i = v.get<std::int64_t>();
        if (i >= 0) {
            n.form = Number::Form::Unsigned;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.form = Number::Form::Signed;
            n.i = i;
        }
    } else {
        // Any other number is taken as a float. Callers call this only after is_number has
        // succeeded.
        n.form = Number::Form::Float;
        n.f = v.get<double>();
    }
    return n;
}

bool fail_value(ReadError& error, std::string message) {
    error = {std::move(message), 0, 0};
    return false;
}

bool read_value(Kind const& k, Value const& v, void* out, ReadError& error);

// An array is taken as the record's positional form unless the record has a flattened field. An
// object is matched by key, and anything else is a wrong type.
bool read_record_value(RecordInfo const& info, Value const& v, void* out, ReadError& error) {
    if (v.is_array() && !info.has_flattened) {
        std::size_t const n = v.size();
        for (std::size_t i = 0; i < info.fields.size(); ++i) {
            FieldInfo const& f = info.fields[i];
            // Too short an array fails at the first Required field left over. The message gives
            // the array's length `n`.
            if (i >= n) {
                if (f.absent == Absent::Required) return fail_value(error, invalid_length(n, info.length_expecting));
                continue;
            }
            if (!read_value(*f.kind, v[i], f.locate(out), error)) return false;
        }
        // Too many elements are reported only after every field has been read. Three elements for
        // two fields give "invalid length 3, expected 2 elements in sequence" when
        // reading_buffered() is true, and "…expected fewer elements in array" otherwise.
        if (n > info.fields.size()) {
            if (!reading_buffered()) return fail_value(error, invalid_length(n, "fewer elements in array"));
            std::size_t const m = info.fields.size();
            return fail_value(
                error, invalid_length(n, std::to_string(m) + (m == 1 ? " element" : " elements") + " in sequence"));
        }
        return true;
    }
    if (v.is_object()) {
        std::uint64_t given = 0;
        std::vector<std::uint64_t> flattened_given(info.has_flattened ? info.fields.size() : 0);
        for (auto it = v.begin(); it != v.end(); ++it) {
            // Members come in the Value's own order, so no start hint is passed.
            int const index = find_field(info, it.key());
            if (index < 0) {
                // Without flattened records, unknown keys are ignored.
                if (!info.has_flattened) continue;
                // Offered to the flattened record that knows the key, if any.
                for (std::size_t i = 0; i < info.fields.size(); ++i) {
                    FieldInfo const& outer = info.fields[i];
                    if (!outer.flatten) continue;
                    RecordInfo const& inner = outer.kind->record();
                    int const at = find_field(inner, it.key());
                    if (at < 0) continue;
                    FieldInfo const& f = inner.fields[static_cast<std::size_t>(at)];
                    std::uint64_t const bit = std::uint64_t{1} << at;
                    if ((flattened_given[i] & bit) != 0) return fail_value(error, duplicate_field(f.key));
                    if (!read_value(*f.kind, it.value(), f.locate(outer.locate(out)), error)) return false;
                    flattened_given[i] |= bit;
                    break;
                }
                continue;
            }
            FieldInfo const& f = info.fields[static_cast<std::size_t>(index)];
            std::uint64_t const bit = std::uint64_t{1} << index;
            // A value holds each key once, but a key and its second spelling can both be there.
            if ((given & bit) != 0) return fail_value(error, duplicate_field(f.key));
            if (!read_value(*f.kind, it.value(), f.locate(out), error)) return false;
            given |= bit;
        }
        if (FieldInfo const* missing = first_missing(info, given))
            return fail_value(error, missing_field(missing->key));
        if (info.has_flattened)
            if (std::string const* missing = first_missing_flattened(info, flattened_given))
                return fail_value(error, missing_field(*missing));
        return true;
    }
    // Reached by an array for a record with a flattened field, and by any value that is neither an
    // array nor an object.
    return fail_value(error, invalid_type(found_value(v), info.expecting));
}

// Reads from a parsed Value with the same rules as the text path. Errors come out through `error`,
// without a position.
bool read_value(Kind const& k, Value const& v, void* out, ReadError& error) {
    switch (k.shape) {
        case Shape::String:
            if (!v.is_string()) return fail_value(error, invalid_type(found_value(v), k.expecting));
            *static_cast<std::string*>(out) = v.get_ref<std::string const&>();
            return true;
        case Shape::Bool:
            if (!v.is_boolean()) return fail_value(error, invalid_type(found_value(v), k.expecting));
            store(out, v.get<bool>());
            return true;
        case Shape::Unsigned:
        case Shape::Signed:
        case Shape::Float32:
        case Shape::Float64:
            if (!v.is_number()) return fail_value(error, invalid_type(found_value(v), k.expecting));
            if (auto message = store_number(k, number_of(v), out)) return fail_value(error, std::move(*message));
            return true;
        case Shape::Any:
            *static_cast<Value*>(out) = v;
            return true;
        case Shape::Optional:
            // null leaves the optional as it was. Any other value is read into a newly emplaced
            // contained value.
            if (v.is_null()) return true;
            return read_value(*k.element, v, k.emplace(out, {}), error);
        case Shape::Sequence:
            if (!v.is_array()) return fail_value(error, invalid_type(found_value(v), k.expecting));
            // As in the text path, a kind with a clear function has its old content replaced
            // rather than added to.
            if (k.clear) k.clear(out);
            for (auto const& element : v)
                if (!read_value(*k.element, element, k.emplace(out, {}), error)) return false;
            return true;
        case Shape::Map:
            if (!v.is_object()) return fail_value(error, invalid_type(found_value(v), k.expecting));
            if (k.clear) k.clear(out);
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!read_value(*k.element, it.value(), k.emplace(out, it.key()), error)) return false;
            return true;
        case Shape::Record:
            return read_record_value(k.record(), v, out, error);
        case Shape::Custom:
            // The custom converter's message becomes the error as it stands.
            if (auto r = k.custom(v, out); !r) return fail_value(error, std::move(r.error()));
            return true;
    }
    return true;
}

} // namespace

// The reader for text, exposed so that readers outside this file, such as custom text readers, can
// read nested values with the same rules.
bool read_text_at(Kind const& kind, TextScanner& s, void* out) {
    return read_text(kind, s, out);
}

// Lets a caller that handled some members itself read the rest into a record, with `first` and
// `reserved` as in record_members_text.
bool read_record_members_text(RecordInfo const& info, TextScanner& s, void* out, bool first,
                              std::string_view reserved) {
    return record_members_text(info, s, out, first, reserved);
}

// Closes an object that such a caller read, keeping the first error as finish_container does.
bool finish_object_text(TextScanner& s, bool content_ok) {
    return finish_container(s, content_ok, false);
}

std::expected<void, ReadError> read_text_into(Kind const& kind, std::string_view text, void* out) {
    TextScanner s(text);
    // Success needs both a value and the scanner reaching the end of the text; anything left over
    // fails.
    if (read_text(kind, s, out) && s.end_of_text()) return {};
    // A reader's own error (a custom kind at the top) still gets a place: every error of text
    // reading says where it stopped.
    s.place(s.error());
    return std::unexpected(std::move(s.error()));
}

std::expected<void, ReadError> read_value_into(Kind const& kind, Value const& value, void* out) {
    ReadError error;
    // On failure, the error holds the message of the first failure met, with no position.
    if (read_value(kind, value, out, error)) return {};
    return std::unexpected(std::move(error));
}

std::expected<Value, ReadError> parse(std::string_view text) {
    // Parses text into a Value through the same text readers, so its errors carry the same
    // messages and positions.
    return read_text<Value>(text);
}

} // namespace korvane::json
