/*
 * Holds two built-in tables. One maps a file extension to the language server command, its
 * arguments and the files that mark a project root. The other maps an extension to the LSP
 * languageId sent for a document.
 */
#include "engine/capabilities/codeintel/lsp/server_table.hpp"

#include <array>
#include <utility>

namespace nimbrell::lsp {

LanguageServerTable default_server_table() {
    LanguageServerTable table;
    // Keys are extensions without a dot, and an empty argument list starts the server with no
    // arguments. The three TypeScript-family rows share one server but differ in root markers.
    table["rs"] = LanguageServerSpec{"rust-analyzer", {}, {"Cargo.toml"}};
    table["ts"] = LanguageServerSpec{"typescript-language-server", {"--stdio"}, {"tsconfig.json", "package.json"}};
    table["tsx"] = LanguageServerSpec{"typescript-language-server", {"--stdio"}, {"tsconfig.json"}};
    table["js"] = LanguageServerSpec{"typescript-language-server", {"--stdio"}, {"package.json"}};
    table["py"] = LanguageServerSpec{"pylsp", {}, {"pyproject.toml", "setup.py"}};
    table["go"] = LanguageServerSpec{"gopls", {"serve"}, {"go.mod"}};
    table["java"] = LanguageServerSpec{"jdtls", {}, {"pom.xml", "build.gradle"}};
    return table;
}

std::string language_id_for_path(std::string_view extension) {
    // Lookup is a linear, case-sensitive scan of these 20 pairs; the size in the array type must
    // match the row count.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> ids = {{
        {"c", "c"},
        {"h", "c"},
        {"cc", "cpp"},
        {"hh", "cpp"},
        {"cpp", "cpp"},
        {"cxx", "cpp"},
        {"hpp", "cpp"},
        {"cs", "csharp"},
        {"go", "go"},
        {"java", "java"},
        {"js", "javascript"},
        {"mjs", "javascript"},
        {"cjs", "javascript"},
        {"jsx", "javascriptreact"},
        {"php", "php"},
        {"py", "python"},
        {"rb", "ruby"},
        {"rs", "rust"},
        {"ts", "typescript"},
        {"tsx", "typescriptreact"},
    }};
    for (auto const& [ext, id] : ids)
        if (ext == extension) return std::string(id);
    // An unlisted extension is passed through as the id, so "RS" stays "RS" and "" stays "".
    return std::string(extension);
}

} // namespace nimbrell::lsp
