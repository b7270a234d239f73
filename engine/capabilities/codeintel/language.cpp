/*
 * Decides a source file's language from its extension and supplies, per language, the tree-sitter
 * grammar, the query that marks definitions and the query that marks calls. `language_for_path`
 * cuts the extension from the last path component and hands it to `language_for_extension`; the
 * resulting `Language` then selects the grammar and the two query texts. Each definitions query
 * pairs a `@definition` node with its `@name`, each calls query marks only the called name as
 * `@callee`, and five languages have no calls query. TypeScript and TSX share both queries but not
 * their grammar, and JavaScript shares the calls query with them.
 */
#include "engine/capabilities/codeintel/language.hpp"

#include <string>

#include "base/text/utf8.hpp"

extern "C" {
// Each grammar library exports its language under an unmangled C name, which these declarations
// bind to; the grammars are linked into the program rather than loaded at run time.
TSLanguage const* tree_sitter_rust(void);
TSLanguage const* tree_sitter_python(void);
TSLanguage const* tree_sitter_javascript(void);
TSLanguage const* tree_sitter_typescript(void);
TSLanguage const* tree_sitter_tsx(void);
TSLanguage const* tree_sitter_go(void);
TSLanguage const* tree_sitter_java(void);
TSLanguage const* tree_sitter_c(void);
TSLanguage const* tree_sitter_cpp(void);
TSLanguage const* tree_sitter_c_sharp(void);
TSLanguage const* tree_sitter_html(void);
TSLanguage const* tree_sitter_php(void);
TSLanguage const* tree_sitter_kotlin(void);
}

namespace nimbrell::codeintel {

namespace {

// An `impl` block is recorded under the text of its type, so `impl Foo` gives a second definition
// named Foo beside `struct Foo`; constants and statics count as definitions too.
constexpr std::string_view rust_definitions = R"q(
(function_item name: (identifier) @name) @definition
(impl_item type: (_) @name) @definition
(struct_item name: (type_identifier) @name) @definition
(enum_item name: (type_identifier) @name) @definition
(trait_item name: (type_identifier) @name) @definition
(type_item name: (type_identifier) @name) @definition
(const_item name: (identifier) @name) @definition
(static_item name: (identifier) @name) @definition
)q";

// A decorated function or class matches two patterns: once with the decorated node as its
// definition and once with the bare inner definition.
constexpr std::string_view python_definitions = R"q(
(function_definition name: (identifier) @name) @definition
(class_definition name: (identifier) @name) @definition
(decorated_definition definition: (function_definition name: (identifier) @name)) @definition
(decorated_definition definition: (class_definition name: (identifier) @name)) @definition
)q";

// Arrow functions count only when bound to a name by `let`, `const` or `var`; an exported
// declaration matches both its export pattern and the plain one.
constexpr std::string_view javascript_definitions = R"q(
(function_declaration name: (identifier) @name) @definition
(class_declaration name: (identifier) @name) @definition
(method_definition name: (property_identifier) @name) @definition
(lexical_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(variable_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(export_statement declaration: (function_declaration name: (identifier) @name)) @definition
(export_statement declaration: (class_declaration name: (identifier) @name)) @definition
)q";

// TypeScript and TSX share one query; each has its own grammar.
constexpr std::string_view typescript_definitions = R"q(
(function_declaration name: (identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
(class_declaration name: (type_identifier) @name) @definition
(interface_declaration name: (type_identifier) @name) @definition
(type_alias_declaration name: (type_identifier) @name) @definition
(method_definition name: (property_identifier) @name) @definition
(lexical_declaration (variable_declarator name: (identifier) @name value: (arrow_function))) @definition
(export_statement declaration: (function_declaration name: (identifier) @name)) @definition
(export_statement declaration: (class_declaration name: (type_identifier) @name)) @definition
)q";

// A grouped `type ( ... )` declaration yields one match per type spec, each with the whole
// declaration as its definition node; methods take their name from a field identifier.
constexpr std::string_view go_definitions = R"q(
(function_declaration name: (identifier) @name) @definition
(method_declaration name: (field_identifier) @name) @definition
(type_declaration (type_spec name: (type_identifier) @name)) @definition
)q";

// A constructor is captured under its own name, which is the class name, so a class with a
// constructor has two definitions of that name.
constexpr std::string_view java_definitions = R"q(
(class_declaration name: (identifier) @name) @definition
(interface_declaration name: (identifier) @name) @definition
(method_declaration name: (identifier) @name) @definition
(constructor_declaration name: (identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
)q";

// Only function definitions are captured, not prototypes; a typedef is recorded under the new name
// it introduces.
constexpr std::string_view c_definitions = R"q(
(function_definition declarator: (function_declarator declarator: (identifier) @name)) @definition
(struct_specifier name: (type_identifier) @name) @definition
(enum_specifier name: (type_identifier) @name) @definition
(type_definition declarator: (type_identifier) @name) @definition
)q";

// An out-of-class member definition such as `void Foo::bar()` is captured with its qualified text,
// so its name is `Foo::bar`, not `bar`; namespaces count as definitions as well.
constexpr std::string_view cpp_definitions = R"q(
(function_definition declarator: (function_declarator declarator: (identifier) @name)) @definition
(function_definition declarator: (function_declarator declarator: (qualified_identifier) @name)) @definition
(class_specifier name: (type_identifier) @name) @definition
(struct_specifier name: (type_identifier) @name) @definition
(enum_specifier name: (type_identifier) @name) @definition
(namespace_definition name: (namespace_identifier) @name) @definition
)q";

// Types, methods and constructors each become a definition under their identifier.
constexpr std::string_view csharp_definitions = R"q(
(class_declaration name: (identifier) @name) @definition
(interface_declaration name: (identifier) @name) @definition
(struct_declaration name: (identifier) @name) @definition
(enum_declaration name: (identifier) @name) @definition
(method_declaration name: (identifier) @name) @definition
(constructor_declaration name: (identifier) @name) @definition
)q";

// Every element with a start tag and every self-closing tag is a definition named by its tag, so
// `<div>` yields a definition named div.
constexpr std::string_view html_definitions = R"q(
(element (start_tag (tag_name) @name)) @definition
(self_closing_tag (tag_name) @name) @definition
)q";

// A top-level PHP function is a `function_definition`; the grammar has no `function_declaration`.
constexpr std::string_view php_definitions = R"q(
(class_declaration name: (name) @name) @definition
(interface_declaration name: (name) @name) @definition
(function_definition name: (name) @name) @definition
(method_declaration name: (name) @name) @definition
)q";

// The Kotlin grammar names its parts by child type, not by field.
constexpr std::string_view kotlin_definitions = R"q(
(class_declaration (type_identifier) @name) @definition
(object_declaration (type_identifier) @name) @definition
(companion_object (type_identifier) @name) @definition
(function_declaration (simple_identifier) @name) @definition
(enum_entry (simple_identifier) @name) @definition
(property_declaration (variable_declaration (simple_identifier) @name)) @definition
)q";

// Plain calls `f()`, path calls `a::b::f()` and method calls `x.f()` all record only the last
// name, f.
constexpr std::string_view rust_calls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (scoped_identifier name: (identifier) @callee))
(call_expression function: (field_expression field: (field_identifier) @callee))
)q";

// `f()` and `obj.f()` both record f; the receiver is not part of the capture.
constexpr std::string_view python_calls = R"q(
(call function: (identifier) @callee)
(call function: (attribute attribute: (identifier) @callee))
)q";

// Shared by JavaScript, TypeScript and TSX: `f()` and `obj.f()` both record f.
constexpr std::string_view script_calls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (member_expression property: (property_identifier) @callee))
)q";

// `f()`, `pkg.F()` and `x.F()` record the name after the dot, so a package function and a method
// of the same name are recorded alike.
constexpr std::string_view go_calls = R"q(
(call_expression function: (identifier) @callee)
(call_expression function: (selector_expression field: (field_identifier) @callee))
)q";

// `new Foo()` records a call to Foo, which matches both the class and its constructor definitions;
// method calls record the method name alone.
constexpr std::string_view java_calls = R"q(
(method_invocation name: (identifier) @callee)
(object_creation_expression type: (type_identifier) @callee)
)q";

// Direct and constructor calls look alike; member and extension calls go through a navigation.
constexpr std::string_view kotlin_calls = R"q(
(call_expression (simple_identifier) @callee (call_suffix))
(call_expression (navigation_expression (navigation_suffix (simple_identifier) @callee)) (call_suffix))
)q";

} // namespace

// The comparison is case-sensitive, so "RS" or "Py" give no language; `jsx` files are read with
// the TSX grammar and `h` headers as C.
std::optional<Language> language_for_extension(std::string_view e) {
    if (e == "rs") return Language::Rust;
    if (e == "py" || e == "pyi") return Language::Python;
    if (e == "js" || e == "mjs" || e == "cjs") return Language::JavaScript;
    if (e == "ts" || e == "mts") return Language::TypeScript;
    if (e == "tsx" || e == "jsx") return Language::Tsx;
    if (e == "go") return Language::Go;
    if (e == "java") return Language::Java;
    if (e == "c" || e == "h") return Language::C;
    if (e == "cc" || e == "hh" || e == "cpp" || e == "cxx" || e == "hpp" || e == "hxx") return Language::Cpp;
    if (e == "cs") return Language::CSharp;
    if (e == "html" || e == "htm") return Language::Html;
    if (e == "php") return Language::Php;
    if (e == "kt" || e == "kts") return Language::Kotlin;
    return std::nullopt;
}

// Only '/' separates components, so for "src/app/main.go" the name is "main.go" and the extension
// "go"; for "archive.tar.gz" only "gz" is tried, which gives none.
std::optional<Language> language_for_path(std::filesystem::path const& path) {
    std::string const& native = path.native();
    std::size_t const slash = native.rfind('/');
    std::string_view const name =
        slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    // "name." has an empty extension; ".bashrc" has none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view const extension = name.substr(dot + 1);
    // The four-byte cap admits every listed extension, the longest being four bytes like "html"
    // and "java", and turns away longer ones such as "markdown" before any comparison.
    if (extension.empty() || extension.size() > 4 || !korvane::text::is_valid_utf8(extension)) return std::nullopt;
    return language_for_extension(extension);
}

// Every enumerator has a case; the final return is reached only by a value outside the
// enumeration, such as one cast from an integer, and keeps the result non-null.
TSLanguage const* grammar_for_language(Language language) {
    switch (language) {
        case Language::Rust:
            return tree_sitter_rust();
        case Language::Python:
            return tree_sitter_python();
        case Language::JavaScript:
            return tree_sitter_javascript();
        case Language::TypeScript:
            return tree_sitter_typescript();
        case Language::Tsx:
            return tree_sitter_tsx();
        case Language::Go:
            return tree_sitter_go();
        case Language::Java:
            return tree_sitter_java();
        case Language::C:
            return tree_sitter_c();
        case Language::Cpp:
            return tree_sitter_cpp();
        case Language::CSharp:
            return tree_sitter_c_sharp();
        case Language::Html:
            return tree_sitter_html();
        case Language::Php:
            return tree_sitter_php();
        case Language::Kotlin:
            return tree_sitter_kotlin();
    }
    return tree_sitter_rust();
}

// The empty view after the switch likewise covers only values outside the enumeration.
std::string_view definitions_query(Language language) {
    switch (language) {
        case Language::Rust:
            return rust_definitions;
        case Language::Python:
            return python_definitions;
        case Language::JavaScript:
            return javascript_definitions;
        case Language::TypeScript:
        case Language::Tsx:
            return typescript_definitions;
        case Language::Go:
            return go_definitions;
        case Language::Java:
            return java_definitions;
        case Language::C:
            return c_definitions;
        case Language::Cpp:
            return cpp_definitions;
        case Language::CSharp:
            return csharp_definitions;
        case Language::Html:
            return html_definitions;
        case Language::Php:
            return php_definitions;
        case Language::Kotlin:
            return kotlin_definitions;
    }
    return {};
}

// C, C++, C#, HTML and PHP get no calls query, so their files contribute definitions but no
// recorded calls.
std::optional<std::string_view> calls_query(Language language) {
    switch (language) {
        case Language::Rust:
            return rust_calls;
        case Language::Python:
            return python_calls;
        case Language::JavaScript:
        case Language::TypeScript:
        case Language::Tsx:
            return script_calls;
        case Language::Go:
            return go_calls;
        case Language::Java:
            return java_calls;
        case Language::Kotlin:
            return kotlin_calls;
        case Language::C:
        case Language::Cpp:
        case Language::CSharp:
        case Language::Html:
        case Language::Php:
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace nimbrell::codeintel
