// A JSON value kept as the text it was read from, for values a record carries without knowing
// their form: written back byte for byte, so a reader that only passes a value through never
// changes it (a parsed `Value` would sort its keys). Read from text, the value is checked for its
// syntax only (strings are not checked for UTF-8, as in skipped values) and kept as it stands; read
// from a parsed value, it is that value's compact text. Null is a value like any other here: an
// optional RawJson reads null as absent.
#pragma once

#include "base/json/record.hpp"

#include <string>

namespace korvane::json {

struct RawJson {
    std::string text; // one JSON value
    friend bool operator==(RawJson const&, RawJson const&) = default;
};

// The kind of RawJson.
[[nodiscard]] KindOf<RawJson> const& raw_json_kind();
inline KindOf<RawJson> const& json_kind(std::type_identity<RawJson>) {
    return raw_json_kind();
}

} // namespace korvane::json
