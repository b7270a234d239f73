/*
 * Maps LspOperation values to and from their JSON names by index into kLspOperationNames, whose
 * order must match the enumerators; lookup, text reading and the field kind all go through the
 * shared unit-enum helpers.
 */
#include "engine/capabilities/codeintel/operation_names.hpp"

#include "base/json/unit_enum.hpp"

namespace nimbrell::codeintel {

namespace json = korvane::json;

std::string_view lsp_operation_name(LspOperation operation) {
    // The operation must be one of the four enumerators; the index is not checked.
    return kLspOperationNames[static_cast<std::size_t>(operation)];
}

std::expected<LspOperation, std::string> lsp_operation_from_name(std::string_view name) {
    auto index = json::variant_index(name, kLspOperationNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<LspOperation>(*index);
}

std::expected<LspOperation, json::ReadError> lsp_operation_from_json_text(json::TextScanner& scanner) {
    std::size_t index = 0;
    if (!json::read_variant_text(scanner, kLspOperationNames, index)) return std::unexpected(scanner.error());
    return static_cast<LspOperation>(index);
}

json::KindOf<LspOperation> const& lsp_operation_kind() {
    // Built once on first use and shared by every record that reads an operation.
    static json::KindOf<LspOperation> const k = json::unit_enum_kind<LspOperation>(kLspOperationNames);
    return k;
}

} // namespace nimbrell::codeintel
