/*
 * Maps a variant name to its position in a list of names, reading either scanner text or a parsed
 * Value, and writes a name back as a JSON string. In text, a quoted name or a one-member object
 * whose value is null is accepted. Both forms resolve through variant_index, whose failure message
 * comes from unknown_variant_of. The object form wraps its member parse in the scanner's enter and
 * leave calls.
 */
#include "base/json/unit_enum.hpp"

#include "base/json/buffered.hpp"
#include "base/json/messages.hpp"
#include "base/json/write.hpp"

namespace korvane::json {

namespace {

constexpr std::string_view unit_eof_value = "EOF while parsing a value";
constexpr std::string_view unit_eof_object = "EOF while parsing an object";
constexpr std::string_view unit_expected_value = "expected value";

// The object form after its '{' was taken: one member, the name, with the value null.
bool read_variant_member(TextScanner& s, std::span<std::string_view const> names, std::size_t& index) {
    int c = s.skip_whitespace();
    if (c == -1) return s.fail_at_peek(std::string(unit_eof_object));
    // An empty object '{}' fails here with "expected value" at the '}', since it holds no name.
    if (c == '}') return s.fail_at_peek(std::string(unit_expected_value));
    if (c != '"') return s.fail_at_peek("key must be a string");
    s.eat();
    std::string_view name;
    if (!s.parse_string(name)) return false;
    // The name decides before the rest is looked at: an unknown name is the error whatever follows.
    auto found = variant_index(name, names);
    if (!found) return s.fail(std::move(found.error()));
    if (!s.parse_colon()) return false;
    c = s.skip_whitespace();
    if (c == -1) return s.fail_at_peek(std::string(unit_eof_value));
    if (c == 'n') {
        s.eat();
        if (!s.parse_ident("ull")) return false;
    } else {
        // Any value other than a null literal is refused at its first byte, before it is read.
        return s.invalid_type_here("unit");
    }
    c = s.skip_whitespace();
    if (c == -1) return s.fail(std::string(unit_eof_object));
    // After the null only '}' may follow, so a second member's ',' fails with "expected value".
    if (c != '}') return s.fail(std::string(unit_expected_value));
    s.eat();
    // The index is written only after the whole object has been read, so a failed read leaves the
    // caller's index as it was.
    index = *found;
    return true;
}

} // namespace

void append_unit_name(std::string& out, std::string_view name) {
    append_json(out, name);
}

std::string unknown_variant_of(std::string_view name, std::span<std::string_view const> names) {
    std::string out = "unknown variant `";
    out += name;
    out += '`';
    // For example, names {a, b} give "expected `a` or `b`"; a single name goes through the loop as
    // "expected `a`"; three or more give "expected one of `a`, `b`, `c`".
    switch (names.size()) {
        case 0:
            out += ", there are no variants";
            return out;
        case 1:
            out += ", expected `";
            break;
        case 2:
            out += ", expected `";
            out += names[0];
            out += "` or `";
            out += names[1];
            out += '`';
            return out;
        default:
            out += ", expected one of `";
            break;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += "`, `";
        out += names[i];
    }
    out += '`';
    return out;
}

std::expected<std::size_t, std::string> variant_index(std::string_view name, std::span<std::string_view const> names) {
    // Linear search, so with duplicate names the first position wins.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::unexpected(unknown_variant_of(name, names));
}

bool read_variant_text(TextScanner& s, std::span<std::string_view const> names, std::size_t& index) {
    int const c = s.skip_whitespace();
    if (c == -1) return s.fail_at_peek(std::string(unit_eof_value));
    if (c == '"') {
        s.eat();
        std::string_view name;
        if (!s.parse_string(name)) return false;
        auto found = variant_index(name, names);
        if (!found) return s.fail(std::move(found.error())); // just after the closing quote
        index = *found;
        return true;
    }
    if (c == '{') {
        // The '{' is still unread when enter returns false.
        if (!s.enter()) return false;
        s.eat();
        bool const ok = read_variant_member(s, names, index);
        // leave runs whether or not the member was read, so it pairs with every successful enter.
        s.leave();
        return ok;
    }
    // Numbers, literals and arrays are refused before they are read, at their first byte.
    return s.fail_at_peek(std::string(unit_expected_value));
}

std::expected<std::size_t, std::string> read_variant_value(Value const& value,
                                                           std::span<std::string_view const> names) {
    if (value.is_string()) return variant_index(value.get_ref<std::string const&>(), names);
    if (value.is_object()) {
        // {} and objects with two or more members fail alike, before any key is checked.
        if (value.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        auto const member = value.begin();
        auto found = variant_index(member.key(), names);
        if (!found) return found;
        // Inside a buffered value an empty object stands for the unit value as well.
        bool const unit =
            member.value().is_null() || (reading_buffered() && member.value().is_object() && member.value().empty());
        // For example, {"hover":1} fails even when "hover" is a known name, because 1 is neither
        // null nor a buffered empty object.
        if (!unit) return std::unexpected(invalid_type(found_value(member.value()), "unit"));
        return found;
    }
    return std::unexpected(invalid_type(found_value(value), "string or map"));
}

} // namespace korvane::json
