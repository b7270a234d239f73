// The host's JSON forms: every record the host stores in a JSON file or database column, takes as
// a command argument, replies with or sends as an event payload is written and read by base/json
// from the record's one description (base/json/record.hpp): compact text for columns, replies and
// payloads, the pretty form for the JSON files that are meant to be read by people, and a JSON
// value (keys in ascending byte order, single-precision numbers widened) for records that are
// written through a value. Reader errors carry the wire format's texts, followed by " at line <L>
// column <C>" when read from text.
#pragma once

#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/record_write.hpp"
#include "base/json/value.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace korvane::json_forms {

using json::to_value;
using json::write_compact;
using json::write_pretty;

// A record read from JSON text (a file, a column, a service reply): surrounding whitespace only;
// the error text ends with " at line <L> column <C>".
template <class T>
[[nodiscard]] std::expected<T, std::string> read(std::string_view text, json::KindOf<T> const& kind = json::kind<T>()) {
    auto r = json::read_text<T>(text, kind);
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

// A record read from a parsed value; the error text has no position.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_value(json::Value const& value,
                                                       json::KindOf<T> const& kind = json::kind<T>()) {
    auto r = json::read_value<T>(value, kind);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// The place part (" at line L column C") of a reader error, or nothing: what may go to a log about
// a file that holds credentials, since a reader message can quote a value of the file.
[[nodiscard]] inline std::string error_place(std::string const& error) {
    auto const at = error.rfind(" at line ");
    return at == std::string::npos ? std::string() : error.substr(at);
}

} // namespace korvane::json_forms
