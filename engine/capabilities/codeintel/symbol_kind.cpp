/*
 * Decides a symbol's kind from its syntax node type by a linear search of one table shared by all
 * grammars, and renders a kind as debug text. Different grammars' names for one construct map to
 * the same tag. Names the table lacks, and "impl_item" by rule, become Other carrying the raw
 * text.
 */
#include "engine/capabilities/codeintel/symbol_kind.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace nimbrell::symbols {

namespace {

using Tag = SymbolKind::Tag;

// Searched front to back, first match wins; each name appears once, so the order does not change
// results.
constexpr std::pair<std::string_view, Tag> node_kinds[] = {
    {"function_item", Tag::Function},
    {"function_definition", Tag::Function},
    {"function_declaration", Tag::Function},
    {"func_literal", Tag::Function},
    {"method_definition", Tag::Method},
    {"method_declaration", Tag::Method},
    {"struct_item", Tag::Struct},
    {"struct_type", Tag::Struct},
    {"struct_specifier", Tag::Struct},
    {"class_specifier", Tag::Class},
    {"class_definition", Tag::Class},
    {"class_declaration", Tag::Class},
    {"object_declaration", Tag::Class},
    {"companion_object", Tag::Class},
    {"trait_item", Tag::Trait},
    {"interface_type", Tag::Interface},
    {"interface_declaration", Tag::Interface},
    {"enum_item", Tag::Enum},
    {"enum_specifier", Tag::Enum},
    {"enum_declaration", Tag::Enum},
    {"const_item", Tag::Constant},
    {"const_declaration", Tag::Constant},
    {"enum_entry", Tag::Constant},
    {"static_item", Tag::Variable},
    {"let_declaration", Tag::Variable},
    {"property_declaration", Tag::Variable},
    {"variable_declaration", Tag::Variable},
    {"mod_item", Tag::Module},
    {"module", Tag::Module},
    {"use_declaration", Tag::Import},
    {"import_statement", Tag::Import},
    {"import_declaration", Tag::Import},
    {"type_item", Tag::TypeAlias},
    {"type_alias_declaration", Tag::TypeAlias},
};

// Indexed by Tag value, so this order must follow the enumerators; Other has no entry.
constexpr std::array<std::string_view, 12> tag_names = {"Function", "Method",    "Struct", "Class",
                                                        "Trait",    "Interface", "Enum",   "Constant",
                                                        "Variable", "Module",    "Import", "TypeAlias"};

} // namespace

SymbolKind kind_for_node_type(std::string_view node_type) {
    // A default kind is Other with empty text; each branch below fills in one of the two.
    SymbolKind kind;
    // An implementation block is no type of its own: it shows as Other("impl").
    if (node_type == "impl_item") {
        kind.other = "impl";
        return kind;
    }
    for (auto const& [name, tag] : node_kinds) {
        if (name == node_type) {
            kind.tag = tag;
            return kind;
        }
    }
    // An unknown type keeps its full text: "lambda" gives Other("lambda").
    kind.other = std::string(node_type);
    return kind;
}

std::string kind_text(SymbolKind const& kind) {
    // Tag::Other is the thirteenth enumerator, one past the twelve names, so it must be handled
    // before indexing.
    if (kind.tag != Tag::Other) return std::string(tag_names[static_cast<std::size_t>(kind.tag)]);
    std::string text = "Other(\"";
    for (char const c : kind.other) {
        unsigned char const u = static_cast<unsigned char>(c);
        if (c == '"')
            text += "\\\"";
        else if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else if (c == '\t')
            text += "\\t";
        else if (u < 0x20 || u == 0x7f)
            text += fmt::format("\\u{{{:x}}}", u);
        else
            text += c;
    }
    text += "\")";
    return text;
}

} // namespace nimbrell::symbols
