// What the engine keeps of language-server answers: a diagnostic, a location and the text of a
// hover item, read leniently from the server's JSON (a malformed item is dropped, never an error
// for the whole answer) with positions turned 1-based; and the one-line form diagnostics are shown
// in ("src/main.rs:3:5 [ERROR] E0425 cannot find value (rustc)").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/value.hpp"

namespace nimbrell {

enum class DiagnosticSeverity : std::uint8_t {
    Error = 1,
    Warning = 2,
    Information = 3,
    Hint = 4,
};

struct LspDiagnostic {
    std::string path;    // the document, as the caller named it
    std::string message; // empty when the server gave none
    std::optional<std::string> source;
    std::optional<std::string> code;
    std::optional<std::uint32_t> end_line;   // 1-based
    std::optional<std::uint32_t> end_column; // 1-based
    std::uint32_t line = 1;                  // 1-based
    std::uint32_t column = 1;                // 1-based
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    friend bool operator==(LspDiagnostic const&, LspDiagnostic const&) = default;
};

struct LspLocation {
    std::string path;
    std::uint32_t line = 1;   // 1-based
    std::uint32_t column = 1; // 1-based, in the server's position unit
    friend bool operator==(LspLocation const&, LspLocation const&) = default;
};

namespace lsp_json {

// A string's text, or the string under "value" of an object; none otherwise.
[[nodiscard]] std::optional<std::string> hover_text(korvane::json::Value const& item);

// One element of a diagnostics list; none when it has no usable start position.
[[nodiscard]] std::optional<LspDiagnostic> diagnostic_from_json(korvane::json::Value const& item,
                                                                std::string const& path);

// A Location or LocationLink; none without a string URI of the file scheme and a start position.
[[nodiscard]] std::optional<LspLocation> location_from_json(korvane::json::Value const& item);

} // namespace lsp_json

namespace diagnostics {

// "ERROR", "WARN", "INFO" or "HINT".
[[nodiscard]] std::string_view severity_word(DiagnosticSeverity severity);

// "<path>:<line>:<column> [<SEVERITY>]", then " <code>", " <message>" and " (<source>)".
[[nodiscard]] std::string format_diagnostic_line(LspDiagnostic const& diagnostic);

} // namespace diagnostics
} // namespace nimbrell
