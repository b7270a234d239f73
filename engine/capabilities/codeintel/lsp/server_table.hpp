// Which language server serves which file type: the default table of server programs by file
// extension (with their arguments and the marker files of a project root), and the LSP language
// id a document is opened under.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbrell {

// One row of the server table.
struct LanguageServerSpec {
    std::string command;                   // the program, looked up on PATH
    std::vector<std::string> args;         // its arguments, in order
    std::vector<std::string> root_markers; // file names that mark the project root, in order
    friend bool operator==(LanguageServerSpec const&, LanguageServerSpec const&) = default;
};

// Lower-case extension without the dot -> server.
using LanguageServerTable = std::unordered_map<std::string, LanguageServerSpec>;

namespace lsp {

// A fresh table of the seven default rows: rs, ts, tsx, js, py, go, java.
[[nodiscard]] LanguageServerTable default_server_table();

// The languageId for an extension already lower-cased; an unknown one comes back unchanged.
[[nodiscard]] std::string language_id_for_path(std::string_view extension);

} // namespace lsp
} // namespace nimbrell
