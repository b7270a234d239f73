// What a symbol is (a function, a class, an enumeration...), decided by the type name of the
// syntax node that defines it, with one table for every grammar. The tools show a kind by its
// debug text: the variant's name, or Other("<node type>") for node types the table does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrell::symbols {

// The kind of a symbol; `Other` carries the node type text it came from.
struct SymbolKind {
    enum class Tag : std::uint8_t {
        Function,
        Method,
        Struct,
        Class,
        Trait,
        Interface,
        Enum,
        Constant,
        Variable,
        Module,
        Import,
        TypeAlias,
        Other,
    };
    Tag tag = Tag::Other;
    std::string other; // the node type text of an `Other` kind; empty for the rest

    [[nodiscard]] bool is_callable() const { return tag == Tag::Function || tag == Tag::Method; }
    friend bool operator==(SymbolKind const&, SymbolKind const&) = default;
};

// The kind of a definition node type, compared exactly; an unknown name gives Other(name).
[[nodiscard]] SymbolKind kind_for_node_type(std::string_view node_type);

// The debug text: "Function", ..., "TypeAlias", or Other("<text>") with the text quoted and its
// quotes, backslashes and control characters escaped.
[[nodiscard]] std::string kind_text(SymbolKind const& kind);

} // namespace nimbrell::symbols
