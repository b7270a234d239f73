/*
 * Reads diagnostics, locations and hover text out of language-server JSON, and formats a
 * diagnostic as one text line. Every reader looks up fields through member, which gives null for
 * non-objects and missing keys, so a malformed item makes the reader return none instead of
 * failing. Positions pass through position_number, which rejects any value that would overflow
 * once the readers add 1 to make it 1-based. format_diagnostic_line prints what
 * diagnostic_from_json produced, using severity_word for the severity.
 */
#include "engine/capabilities/codeintel/lsp/records.hpp"

#include "engine/capabilities/codeintel/lsp/uri.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell {

using korvane::json::Value;

namespace {

constexpr std::uint64_t kLargestPosition = 4294967294;

// A non-negative integer no greater than one less than the largest 32-bit value.
std::optional<std::uint32_t> position_number(Value const* value) {
    if (value == nullptr) return std::nullopt;
    // Unsigned and signed JSON integers are checked separately; a float such as 1.5 matches
    // neither and gives none.
    if (value->is_number_unsigned()) {
        auto const n = value->get<std::uint64_t>();
        if (n <= kLargestPosition) return static_cast<std::uint32_t>(n);
        return std::nullopt;
    }
    if (value->is_number_integer()) {
        auto const n = value->get<std::int64_t>();
        // Negative values such as -1 are refused before the unsigned comparison.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= kLargestPosition) return static_cast<std::uint32_t>(n);
    }
    return std::nullopt;
}

Value const* member(Value const& object, char const* key) {
    // Also null for a non-object, so callers can chain lookups without checking types first.
    if (!object.is_object()) return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

DiagnosticSeverity severity_of(Value const* value) {
    // A missing, non-numeric, fractional or negative severity defaults to Error. 0 and anything
    // above 3 fall to Hint through the default branch, so 7 gives Hint.
    if (value == nullptr || !value->is_number()) return DiagnosticSeverity::Error;
    if (value->is_number_float()) return DiagnosticSeverity::Error;
    if (value->is_number_integer() && !value->is_number_unsigned() && value->get<std::int64_t>() < 0)
        return DiagnosticSeverity::Error;
    auto const n = value->get<std::uint64_t>();
    switch (n) {
        case 1:
            return DiagnosticSeverity::Error;
        case 2:
            return DiagnosticSeverity::Warning;
        case 3:
            return DiagnosticSeverity::Information;
        default:
            return DiagnosticSeverity::Hint;
    }
}

} // namespace

namespace lsp_json {

std::optional<std::string> hover_text(Value const& item) {
    // An object counts only if its "value" member is a string, so {"value":3} gives none.
    if (item.is_string()) return item.get<std::string>();
    Value const* value = member(item, "value");
    if (value != nullptr && value->is_string()) return value->get<std::string>();
    return std::nullopt;
}

std::optional<LspDiagnostic> diagnostic_from_json(Value const& item, std::string const& path) {
    Value const* range = member(item, "range");
    // Only a usable start is required; the end is optional.
    if (range == nullptr || !range->is_object()) return std::nullopt;
    Value const* start = member(*range, "start");
    if (start == nullptr || !start->is_object()) return std::nullopt;
    auto const line = position_number(member(*start, "line"));
    auto const character = position_number(member(*start, "character"));
    if (!line || !character) return std::nullopt;
    LspDiagnostic d;
    d.path = path;
    d.line = *line + 1;
    d.column = *character + 1;
    if (Value const* end = member(*range, "end"); end != nullptr && end->is_object()) {
        if (auto const n = position_number(member(*end, "line"))) d.end_line = *n + 1;
        if (auto const n = position_number(member(*end, "character"))) d.end_column = *n + 1;
    }
    d.severity = severity_of(member(item, "severity"));
    if (Value const* message = member(item, "message"); message != nullptr && message->is_string())
        d.message = message->get<std::string>();
    if (Value const* source = member(item, "source"); source != nullptr && source->is_string())
        d.source = source->get<std::string>();
    // String codes are kept as they are. A numeric code is stored as its JSON text, so 2304
    // becomes "2304". A boolean or any other type leaves code empty.
    if (Value const* code = member(item, "code"); code != nullptr) {
        if (code->is_string()) {
            d.code = code->get<std::string>();
        } else if (code->is_number()) {
            d.code = code->dump();
        }
    }
    return d;
}

std::optional<LspLocation> location_from_json(Value const& item) {
    if (!item.is_object()) return std::nullopt;
    Value const* uri = member(item, "uri");
    // targetUri is tried only when uri is absent. A uri present with a non-string value rejects
    // the item, even if targetUri is valid.
    if (uri == nullptr) uri = member(item, "targetUri");
    if (uri == nullptr || !uri->is_string()) return std::nullopt;
    Value const* range = member(item, "range");
    // For a LocationLink, targetSelectionRange wins over targetRange when both are given.
    if (range == nullptr) range = member(item, "targetSelectionRange");
    if (range == nullptr) range = member(item, "targetRange");
    if (range == nullptr || !range->is_object()) return std::nullopt;
    Value const* start = member(*range, "start");
    if (start == nullptr || !start->is_object()) return std::nullopt;
    auto const line = position_number(member(*start, "line"));
    auto const character = position_number(member(*start, "character"));
    if (!line || !character) return std::nullopt;
    // A failed conversion, as for an untitled: URI, drops the whole item.
    auto path = lsp_client::uri_to_file_path(uri->get_ref<std::string const&>());
    if (!path) return std::nullopt;
    LspLocation location;
    location.path = tool_paths::path_text_plain(*path);
    location.line = *line + 1;
    location.column = *character + 1;
    return location;
}

} // namespace lsp_json

namespace diagnostics {

std::string_view severity_word(DiagnosticSeverity severity) {
    switch (severity) {
        case DiagnosticSeverity::Error:
            return "ERROR";
        case DiagnosticSeverity::Warning:
            return "WARN";
        case DiagnosticSeverity::Information:
            return "INFO";
        case DiagnosticSeverity::Hint:
            return "HINT";
    }
    // Reached only for a value outside the four enumerators.
    return "ERROR";
}

std::string format_diagnostic_line(LspDiagnostic const& d) {
    std::string line = d.path;
    // Only the start position is printed; end_line and end_column never appear.
    line.append(":").append(std::to_string(d.line)).append(":").append(std::to_string(d.column));
    line.append(" [").append(severity_word(d.severity)).append("]");
    // Optional parts appear only when set. An empty message still leaves its separating space, as
    // in "src/main.rs:1:1 [WARN] ".
    if (d.code) line.append(" ").append(*d.code);
    line.append(" ").append(d.message);
    if (d.source) line.append(" (").append(*d.source).append(")");
    return line;
}

} // namespace diagnostics
} // namespace nimbrell
