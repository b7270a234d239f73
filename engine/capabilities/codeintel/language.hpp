// The source languages the code-intelligence tools read, and per language what they need of
// tree-sitter: the grammar, the query that marks definitions ("definition" and "name" captures)
// and the query that marks calls ("callee" captures). A file's language follows from its
// extension alone, compared exactly (main.RS has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

struct TSLanguage;

namespace nimbrell::codeintel {

// The source language of a file.
enum class Language : std::uint8_t {
    Rust,
    Python,
    JavaScript,
    TypeScript,
    Tsx,
    Go,
    Java,
    C,
    Cpp,
    CSharp,
    Html,
    Php,
    Kotlin
};
using CodeLanguage = Language;

// The number of languages, for tables indexed by a language.
inline constexpr std::size_t language_count = 13;

// The language of an extension (the text after the last "."), compared byte for byte.
[[nodiscard]] std::optional<Language> language_for_extension(std::string_view extension);

// The language of a file by its extension; a name that starts with "." and has no other "." has
// none, and so has an extension that is not UTF-8 or longer than four bytes.
[[nodiscard]] std::optional<Language> language_for_path(std::filesystem::path const& path);

// The tree-sitter grammar of a language (compiled in, never null).
[[nodiscard]] TSLanguage const* grammar_for_language(Language language);

// The query text whose patterns capture a definition as "definition" and its name as "name".
[[nodiscard]] std::string_view definitions_query(Language language);

// The query text whose patterns capture the called name of a call as "callee"; none for the
// languages whose calls are not recorded (C, C++, C#, HTML, PHP).
[[nodiscard]] std::optional<std::string_view> calls_query(Language language);

} // namespace nimbrell::codeintel
