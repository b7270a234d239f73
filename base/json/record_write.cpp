/*
 * Writes a value described by a Kind either as compact JSON text or as a JSON Value, switching on
 * the kind's shape and recursing into elements, optional contents and record fields. Sequences and
 * maps are walked through the kind's `each` callback, which gets a small context struct holding
 * the element kind and the output; the text context also remembers whether a comma is due. Record
 * fields are found through each FieldInfo's locator, a flattened field's members are spliced into
 * the enclosing object, and omit-marked fields that test empty are skipped. `pretty_text` then
 * re-indents compact text in one character scan, copying quoted strings untouched.
 */
#include "base/json/record_write.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane::json {

namespace {

// Copies the bytes into a local T, so the source need not be aligned for T.
template <class T>
T load(void const* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Widths 1, 2 and 4 read the matching fixed-width type, and any other width reads eight bytes; a
// width-2 field holding 65535 comes back as 65535, zero-extended.
std::uint64_t load_unsigned(Kind const& k, void const* p) {
    switch (k.width) {
        case 1:
            return load<std::uint8_t>(p);
        case 2:
            return load<std::uint16_t>(p);
        case 4:
            return load<std::uint32_t>(p);
        default:
            return load<std::uint64_t>(p);
    }
}

// The narrow reads sign-extend: a one-byte field holding -1 comes back as int64 -1.
std::int64_t load_signed(Kind const& k, void const* p) {
    switch (k.width) {
        case 1:
            return load<std::int8_t>(p);
        case 2:
            return load<std::int16_t>(p);
        case 4:
            return load<std::int32_t>(p);
        default:
            return load<std::int64_t>(p);
    }
}

// Reached when a Custom kind has no `write_text`; it prints the message and aborts.
[[noreturn]] void no_writer() {
    std::fprintf(stderr, "[json] a custom kind without a writer was written\n");
    std::abort();
}

// `first` starts true and is cleared after the first item, so a comma goes before every later item
// and never before the first.
struct TextContext {
    Kind const* element;
    std::string* out;
    bool first;
};

// Sequence callback: the key argument is ignored and only the element is written.
void write_element_text(void* context, std::string_view, void const* element) {
    auto& c = *static_cast<TextContext*>(context);
    if (!c.first) c.out->push_back(',');
    c.first = false;
    write_kind_text(*c.element, element, *c.out);
}

// Map callback: the key goes out as a JSON string through `append_json`, then a colon, then the
// element.
void write_member_text(void* context, std::string_view key, void const* element) {
    auto& c = *static_cast<TextContext*>(context);
    if (!c.first) c.out->push_back(',');
    c.first = false;
    append_json(*c.out, key);
    c.out->push_back(':');
    write_kind_text(*c.element, element, *c.out);
}

struct ValueContext {
    Kind const* element;
    Value* out;
};

void add_element_value(void* context, std::string_view, void const* element) {
    auto& c = *static_cast<ValueContext*>(context);
    c.out->push_back(write_kind_value(*c.element, element));
}

// Assigning by key means a key that the map yields twice keeps its last value.
void add_member_value(void* context, std::string_view key, void const* element) {
    auto& c = *static_cast<ValueContext*>(context);
    (*c.out)[std::string(key)] = write_kind_value(*c.element, element);
}

void* mutable_of(void const* p) {
    // Field locators take the record mutably (they serve the readers too); writing only reads.
    return const_cast<void*>(p);
}

} // namespace

// `first` is passed by reference through the recursive call for flattened fields, so commas stay
// correct where the inner record's members join the outer ones. `written_key` is appended as is,
// so it must already hold the quoted key and its colon.
void write_record_members(RecordInfo const& info, void const* record, std::string& out, bool& first) {
    for (FieldInfo const& f : info.fields) {
        void const* member = f.locate(mutable_of(record));
        // A flattened field is handled before the omit check, so its own omit marks are never
        // consulted.
        if (f.flatten) {
            write_record_members(f.kind->record(), member, out, first);
            continue;
        }
        if (f.omit_empty && f.is_empty(member)) continue;
        if (!first) out.push_back(',');
        first = false;
        out += f.written_key;
        write_kind_text(*f.kind, member, out);
    }
}

void write_kind_text(Kind const& k, void const* v, std::string& out) {
    switch (k.shape) {
        case Shape::String:
            append_json(out, std::string_view(*static_cast<std::string const*>(v)));
            return;
        case Shape::Bool:
            append_json(out, load<bool>(v));
            return;
        case Shape::Unsigned:
            append_json_unsigned(out, load_unsigned(k, v));
            return;
        case Shape::Signed:
            append_json_signed(out, load_signed(k, v));
            return;
        case Shape::Float32:
            append_json(out, load<float>(v));
            return;
        case Shape::Float64:
            append_json(out, load<double>(v));
            return;
        case Shape::Any:
            detail::append_value(out, *static_cast<Value const*>(v));
            return;
        // `k.get` gives null for an absent optional, which is written as `null`; otherwise the
        // contained value is written with the element kind.
        case Shape::Optional: {
            void const* inner = k.get(v);
            if (inner == nullptr)
                out += "null";
            else
                write_kind_text(*k.element, inner, out);
            return;
        }
        case Shape::Sequence: {
            out.push_back('[');
            TextContext c{k.element.get(), &out, true};
            k.each(v, &c, &write_element_text);
            out.push_back(']');
            return;
        }
        case Shape::Map: {
            out.push_back('{');
            TextContext c{k.element.get(), &out, true};
            k.each(v, &c, &write_member_text);
            out.push_back('}');
            return;
        }
        // Each record opens its own object with a fresh `first`; only flattening shares one.
        case Shape::Record: {
            out.push_back('{');
            bool first = true;
            write_record_members(k.record(), v, out, first);
            out.push_back('}');
            return;
        }
        case Shape::Custom:
            if (!k.write_text) no_writer();
            k.write_text(out, v);
            return;
    }
}

// Uses the plain `f.key` as the object key. Members of a flattened record land in the same object,
// so a repeated key overwrites the earlier value.
void add_record_members(RecordInfo const& info, void const* record, Value& object) {
    for (FieldInfo const& f : info.fields) {
        void const* member = f.locate(mutable_of(record));
        if (f.flatten) {
            add_record_members(f.kind->record(), member, object);
            continue;
        }
        if (f.omit_empty && f.is_empty(member)) continue;
        object[f.key] = write_kind_value(*f.kind, member);
    }
}

Value write_kind_value(Kind const& k, void const* v) {
    switch (k.shape) {
        case Shape::String:
            return *static_cast<std::string const*>(v);
        case Shape::Bool:
            return load<bool>(v);
        case Shape::Unsigned:
            return load_unsigned(k, v);
        case Shape::Signed:
            return load_signed(k, v);
        // The float is widened to double before it is stored, so 0.8f becomes 0.800000011920929.
        // NaN and infinities become a null Value.
        case Shape::Float32: {
            auto const widened = static_cast<double>(load<float>(v));
            return std::isfinite(widened) ? Value(widened) : Value();
        }
        case Shape::Float64: {
            auto const d = load<double>(v);
            return std::isfinite(d) ? Value(d) : Value();
        }
        case Shape::Any:
            return *static_cast<Value const*>(v);
        case Shape::Optional: {
            void const* inner = k.get(v);
            return inner == nullptr ? Value() : write_kind_value(*k.element, inner);
        }
        case Shape::Sequence: {
            Value out = Value::array();
            ValueContext c{k.element.get(), &out};
            k.each(v, &c, &add_element_value);
            return out;
        }
        case Shape::Map: {
            Value out = Value::object();
            ValueContext c{k.element.get(), &out};
            k.each(v, &c, &add_member_value);
            return out;
        }
        case Shape::Record: {
            Value out = Value::object();
            add_record_members(k.record(), v, out);
            return out;
        }
        // `write_value` is preferred when set. Otherwise the custom text is written and parsed
        // back, and a failed parse yields null.
        case Shape::Custom: {
            if (k.write_value) return k.write_value(v);
            if (!k.write_text) no_writer();
            std::string text;
            k.write_text(text, v);
            // Our own compact text: it parses.
            auto parsed = parse(text);
            return parsed ? std::move(*parsed) : Value();
        }
    }
    // Reached only for a shape outside the listed cases, and yields a default Value.
    return {};
}

// Reserves half again the input size as a growth estimate. `depth` counts open non-empty
// containers, and `line_break` writes a newline followed by two spaces per level.
std::string pretty_text(std::string_view compact) {
    std::string out;
    out.reserve(compact.size() + compact.size() / 2);
    std::size_t depth = 0;
    auto const line_break = [&out, &depth] {
        out.push_back('\n');
        out.append(2 * depth, ' ');
    };
    std::size_t i = 0;
    std::size_t const n = compact.size();
    while (i < n) {
        char const c = compact[i];
        switch (c) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string: `"a\"b"` is copied as one piece.
            case '"': {
                // Copy the string whole, escapes included.
                std::size_t j = i + 1;
                while (j < n && compact[j] != '"') j += compact[j] == '\\' ? 2 : 1;
                out.append(compact.substr(i, j + 1 - i));
                i = j + 1;
                continue;
            }
            case '{':
            // An empty pair stays together with no break, so `[]` stays `[]` and depth does not
            // change.
            case '[': {
                char const close = c == '{' ? '}' : ']';
                if (i + 1 < n && compact[i + 1] == close) {
                    out.push_back(c);
                    out.push_back(close);
                    i += 2;
                    continue;
                }
                out.push_back(c);
                ++depth;
                line_break();
                break;
            }
            // Depth drops before the break, so the closing bracket lines up with its opener:
            // `{"a":1}` becomes `{`, `  "a": 1`, `}`.
            case '}':
            case ']':
                --depth;
                line_break();
                out.push_back(c);
                break;
            case ',':
                out.push_back(',');
                line_break();
                break;
            case ':':
                out += ": ";
                break;
            // Digits and the literals true, false and null are copied as they are. Compact input
            // has no blanks, so none are added.
            default:
                out.push_back(c);
                break;
        }
        ++i;
    }
    return out;
}

// Produces compact text through the Value overload of `write_compact` in write.hpp, then
// re-indents it.
std::string write_pretty(Value const& value) {
    return pretty_text(write_compact(value));
}

} // namespace korvane::json
