// The names by which the code-intelligence tools are asked for an operation: the four operations of
// the `lsp` tool, how the `operation` argument is read from the call's argument text, and the
// argument keys of `lsp` and of `diagnostics` (the older spelling of the lsp tool's diagnostics
// operation) in record order. An operation is written as its name ("hover") or as an object whose
// one key is the name and whose value is null ({"hover": null}); anything else is refused with the
// exact texts the model is shown.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/text_scanner.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nimbrell::codeintel {

// What the `lsp` tool asks a language server for.
enum class LspOperation : std::uint8_t {
    Definition,  // where the symbol at the position is defined
    References,  // the places that refer to it
    Hover,       // the hover text at the position
    Diagnostics, // what the server reports for the file
};

// The JSON names, in the order of the enumerators.
inline constexpr std::array<std::string_view, 4> kLspOperationNames = {"definition", "references", "hover",
                                                                       "diagnostics"};

// The keys of the `lsp` tool's arguments in record order (the order of the array form, too).
inline constexpr std::array<std::string_view, 5> kLspToolArgKeys = {"operation", "file_path", "line", "character",
                                                                    "severity"};
// The keys of the `diagnostics` tool's arguments in record order.
inline constexpr std::array<std::string_view, 2> kDiagnosticsArgKeys = {"file_path", "severity"};

// The JSON name of an operation.
[[nodiscard]] std::string_view lsp_operation_name(LspOperation operation);

// The operation called `name` exactly (case included), or "unknown variant `<name>`, expected one
// of `definition`, `references`, `hover`, `diagnostics`".
[[nodiscard]] std::expected<LspOperation, std::string> lsp_operation_from_name(std::string_view name);

// Reads one operation value where `scanner` stands in an argument text and leaves it just after
// the value; a failure carries its place in the text (and stays recorded in the scanner).
[[nodiscard]] std::expected<LspOperation, korvane::json::ReadError>
lsp_operation_from_json_text(korvane::json::TextScanner& scanner);

// The field kind of an operation, for the argument records: from text it reads as
// `lsp_operation_from_json_text` does; from a parsed value it takes the same two forms.
[[nodiscard]] korvane::json::KindOf<LspOperation> const& lsp_operation_kind();

} // namespace nimbrell::codeintel
