/*
 * Tests symbol extraction and source analysis on fixture sources in every supported language,
 * comparing (name, node type, line range) rows, byte ranges and call sites with hand-written lists
 * in match order. The analyze_source tests each take one path as the reference and check that
 * another gives the same symbols and calls: whole-tree queries against going around deep nodes
 * (QueryGuard{0} or QueryGuard{UINT32_MAX}), one run of both queries against a run of each, and a
 * reused SourceAnalyzer against fresh parsers and cursors. A generated minified bundle builds long
 * unbalanced repetitions, so the deep-node path is exercised at a size where whole-tree querying
 * would be slow. The last test checks how node types map to symbol kinds and how a kind prints.
 */
#include "engine/capabilities/codeintel/symbols.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/capabilities/codeintel/symbol_kind.hpp"
#include "testing/source_path.hpp"

namespace nimbrell::symbols {

// Declared in the symbols namespace so that gtest finds it by argument-dependent lookup and prints
// a mismatched CallSite as "callee@line", for example "log@24", instead of its raw bytes.
void PrintTo(CallSite const& call, std::ostream* out) {
    *out << call.callee << "@" << call.line;
}

namespace {

using codeintel::Language;

std::string fixture(std::string const& name) {
    // Binary mode hands the parser the file's bytes and line endings unchanged, so the expected
    // line numbers and byte offsets hold on every platform.
    std::ifstream in(korvane::testing::testdata_dir(__FILE__) / "symbols" / name, std::ios::binary);
    std::stringstream buffer;
    // A file that cannot be opened leaves the buffer empty, so a missing fixture shows up as an
    // empty text.
    buffer << in.rdbuf();
    return buffer.str();
}

// (name, node type, start line, end line)
using Row = std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>;

// Drops the byte ranges so that expectations can be written as short rows and a mismatch prints
// readably; the full structs, byte ranges included, are compared where a test checks two analyses
// against each other.
std::vector<Row> rows(std::vector<ExtractedSymbol> const& symbols) {
    std::vector<Row> out;
    for (ExtractedSymbol const& s : symbols) out.emplace_back(s.name, s.node_type, s.start_line, s.end_line);
    return out;
}

// One fixture file, the language to parse it as, and its expected rows in match order.
struct FixtureCase {
    std::string file;
    Language language;
    std::vector<Row> expected;
};

// Real sources in every language, parsed by the real grammars.
TEST(ExtractSymbols, FindsTheDefinitionsOfEveryLanguage) {
    std::vector<FixtureCase> const cases = {
        {"shapes.rs",
         Language::Rust,
         {{"Wrapper", "struct_item", 3, 5},
          {"Wrapper<T>", "impl_item", 7, 11},
          {"fmt", "function_item", 8, 10},
          {"Shape", "enum_item", 13, 13},
          {"Area", "trait_item", 15, 17},
          {"Meters", "type_item", 19, 19},
          {"LIMIT", "const_item", 20, 20},
          {"GREETING", "static_item", 21, 21},
          {"write_inner", "function_item", 23, 26}}},
        {"report.py",
         Language::Python,
         {{"Report", "class_definition", 5, 11},
          {"__init__", "function_definition", 6, 7},
          {"size", "decorated_definition", 9, 11},
          {"size", "function_definition", 10, 11},
          {"build", "decorated_definition", 14, 18},
          {"build", "function_definition", 15, 18}}},
        {"widget.js",
         Language::JavaScript,
         {{"mount", "export_statement", 3, 5},
          {"mount", "function_declaration", 3, 5},
          {"Widget", "class_declaration", 7, 11},
          {"draw", "method_definition", 8, 10},
          {"a", "lexical_declaration", 13, 13},
          {"legacy", "variable_declaration", 14, 14},
          {"helper", "function_declaration", 15, 15}}},
        {"service.ts",
         Language::TypeScript,
         {{"Service", "export_statement", 3, 7},
          {"Service", "class_declaration", 3, 7},
          {"run", "method_definition", 4, 6},
          {"Options", "interface_declaration", 9, 11},
          {"Id", "type_alias_declaration", 13, 13},
          {"Level", "enum_declaration", 15, 15},
          {"start", "export_statement", 17, 19},
          {"start", "function_declaration", 17, 19},
          {"handler", "lexical_declaration", 21, 21}}},
        {"view.tsx",
         Language::Tsx,
         {{"View", "export_statement", 3, 5},
          {"View", "function_declaration", 3, 5},
          {"ViewProps", "interface_declaration", 7, 9},
          {"Wrapped", "lexical_declaration", 11, 11}}},
        {"server.go",
         Language::Go,
         {{"A", "type_declaration", 5, 8},
          {"Server", "type_declaration", 10, 12},
          {"Start", "method_declaration", 14, 17},
          {"listen", "function_declaration", 19, 21}}},
        {"Greeter.java",
         Language::Java,
         {{"Greeter", "class_declaration", 5, 21},
          {"Greeter", "constructor_declaration", 6, 8},
          {"greet", "method_declaration", 10, 12},
          {"format", "method_declaration", 14, 16},
          {"Listener", "interface_declaration", 18, 18},
          {"heard", "method_declaration", 18, 18},
          {"Mood", "enum_declaration", 20, 20}}},
        {"list.c",
         Language::C,
         {{"node", "struct_specifier", 3, 6},
          {"node", "struct_specifier", 5, 5},
          {"node", "struct_specifier", 8, 8},
          {"node_t", "type_definition", 8, 8},
          {"color", "enum_specifier", 10, 10},
          {"list_length", "function_definition", 12, 16},
          {"node", "struct_specifier", 12, 12},
          {"free_list", "function_definition", 18, 18},
          {"node", "struct_specifier", 18, 18}}},
        {"widget.cc",
         Language::Cpp,
         {{"ui", "namespace_definition", 3, 20},
          {"Widget", "class_specifier", 5, 8},
          {"Point", "struct_specifier", 10, 10},
          {"Align", "enum_specifier", 12, 12},
          {"Widget::draw", "function_definition", 14, 16},
          {"layout", "function_definition", 18, 18}}},
        {"Account.cs",
         Language::CSharp,
         {{"IAccount", "interface_declaration", 4, 4},
          {"Balance", "method_declaration", 4, 4},
          {"Money", "struct_declaration", 6, 6},
          {"Kind", "enum_declaration", 8, 8},
          {"Account", "class_declaration", 10, 14},
          {"Account", "constructor_declaration", 11, 11},
          {"Balance", "method_declaration", 13, 13}}},
        {"page.html",
         Language::Html,
         {{"html", "element", 2, 7},
          {"body", "element", 3, 6},
          {"div", "element", 4, 4},
          {"p", "element", 4, 4},
          {"br", "self_closing_tag", 5, 5}}},
        {"store.php",
         Language::Php,
         {{"Store", "interface_declaration", 3, 5},
          {"get", "method_declaration", 4, 4},
          {"MemoryStore", "class_declaration", 7, 11},
          {"get", "method_declaration", 8, 10},
          {"lookup", "function_definition", 13, 15}}},
        {"App.kt",
         Language::Kotlin,
         {{"Counter", "class_declaration", 5, 14},
          {"increment", "function_declaration", 6, 9},
          {"Factory", "companion_object", 11, 13},
          {"create", "function_declaration", 12, 12},
          {"Registry", "object_declaration", 16, 18},
          {"items", "property_declaration", 17, 17},
          {"Color", "class_declaration", 20, 20},
          {"RED", "enum_entry", 20, 20},
          {"GREEN", "enum_entry", 20, 20},
          {"Clock", "class_declaration", 22, 22},
          {"now", "function_declaration", 22, 22},
          {"log", "function_declaration", 24, 26}}},
    };
    for (FixtureCase const& c : cases) {
        // The fixture text is a temporary that lives only for this call; the returned symbols own
        // their strings, so they stay valid after it.
        std::optional<std::vector<ExtractedSymbol>> const symbols = extract_symbols(fixture(c.file), c.language);
        // Stops at the first fixture that cannot be analysed; the file name in the message tells
        // which one.
        ASSERT_TRUE(symbols) << c.file;
        EXPECT_EQ(rows(*symbols), c.expected) << c.file;
    }
}

TEST(ExtractSymbols, ByteRangesAndEdgeCases) {
    // An empty text is analysed: an empty list, not a failure.
    std::optional<std::vector<ExtractedSymbol>> const empty = extract_symbols("", Language::Rust);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Byte ranges are those of the definition node; lines count from 1.
    std::string const source = "// c\nfn one() {}\n";
    std::optional<std::vector<ExtractedSymbol>> const one = extract_symbols(source, Language::Rust);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    // end_byte is exclusive, so end minus start is the length: 16 - 5 = 11, the length of "fn
    // one() {}".
    EXPECT_EQ(source.substr((*one)[0].start_byte, (*one)[0].end_byte - (*one)[0].start_byte), "fn one() {}");
    EXPECT_EQ((*one)[0].start_line, 2u);
    EXPECT_EQ((*one)[0].end_line, 2u);

    // Syntax errors are no failure: what still has the shape is found.
    std::optional<std::vector<ExtractedSymbol>> const broken =
        extract_symbols("def ok():\n    pass\n\ndef (:\n", Language::Python);
    ASSERT_TRUE(broken);
    ASSERT_FALSE(broken->empty());
    EXPECT_EQ((*broken)[0].name, "ok");
}

TEST(AnalyzeSource, GivesTheSymbolsOfExtractionAndTheCallSites) {
    // One SourceQueries is shared by every case, as the repository index shares it; each
    // language's queries are compiled the first time they are used.
    SourceQueries const queries;
    struct CallCase {
        std::string file;
        Language language;
        std::vector<CallSite> calls;
    };
    std::vector<CallCase> const cases = {
        {"shapes.rs", Language::Rust, {{"write_inner", 9}, {"log", 24}, {"write_str", 25}}},
        {"report.py", Language::Python, {{"len", 11}, {"Report", 16}, {"render", 17}}},
        {"widget.js", Language::JavaScript, {{"render", 4}, {"paint", 9}, {"mount", 15}}},
        {"service.ts", Language::TypeScript, {{"query", 5}, {"start", 21}}},
        {"server.go", Language::Go, {{"Println", 15}, {"listen", 16}}},
        {"Greeter.java", Language::Java, {{"init", 7}, {"format", 11}, {"StringBuilder", 15}, {"toString", 15}}},
        {"App.kt", Language::Kotlin, {{"max", 7}, {"log", 8}, {"Counter", 12}, {"mutableListOf", 17}, {"println", 25}}},
        // No calls are recorded for C-family, C#, HTML and PHP sources.
        {"widget.cc", Language::Cpp, {}},
        {"store.php", Language::Php, {}},
    };
    for (CallCase const& c : cases) {
        std::string const text = fixture(c.file);
        // The first overload, which uses a parser and a cursor of its own.
        std::optional<SourceAnalysis> const analysis = analyze_source(text, c.language, queries);
        ASSERT_TRUE(analysis) << c.file;
        // Dereferencing is sound here because analyze_source gives none whenever the symbols
        // cannot be extracted, and the assert above has shown that it gave a value.
        EXPECT_EQ(analysis->symbols, *extract_symbols(text, c.language)) << c.file;
        EXPECT_EQ(analysis->calls, c.calls) << c.file;
    }
}

// Every fixture with its language.
std::vector<std::pair<std::string, Language>> every_fixture() {
    // Includes the fixtures that have no call expectations above (view.tsx, list.c, Account.cs,
    // page.html), so the comparison tests below cover all thirteen.
    return {
        {"shapes.rs", Language::Rust},        {"report.py", Language::Python}, {"widget.js", Language::JavaScript},
        {"service.ts", Language::TypeScript}, {"view.tsx", Language::Tsx},     {"server.go", Language::Go},
        {"Greeter.java", Language::Java},     {"list.c", Language::C},         {"widget.cc", Language::Cpp},
        {"Account.cs", Language::CSharp},     {"page.html", Language::Html},   {"store.php", Language::Php},
        {"App.kt", Language::Kotlin},
    };
}

// Every fixture, analysed with the queries run over the whole tree and with every node that has
// children taken for a deep one (the queries go around each, down to the leaves): the same
// symbols and the same calls, in the same order.
TEST(AnalyzeSource, GoingAroundDeepNodesKeepsTheMatches) {
    SourceQueries const queries;
    for (auto const& [file, language] : every_fixture()) {
        std::string const text = fixture(file);
        std::optional<SourceAnalysis> const whole = analyze_source(text, language, queries);
        // min_hidden_depth 0 makes every node with children count as deep, so the queries go
        // around each one down to the leaves; one_run keeps its default.
        std::optional<SourceAnalysis> const around = analyze_source(text, language, queries, QueryGuard{0});
        ASSERT_TRUE(whole && around) << file;
        // The fixtures are small, so the default depth of 256 is never reached and the whole tree
        // is queried in one piece.
        EXPECT_FALSE(whole->went_around_deep_nodes) << file;
        EXPECT_TRUE(around->went_around_deep_nodes) << file;
        // Rows are compared first so that a difference prints as readable tuples; the full
        // comparison on the next line also checks the byte ranges.
        EXPECT_EQ(rows(around->symbols), rows(whole->symbols)) << file;
        EXPECT_EQ(around->symbols, whole->symbols) << file;
        EXPECT_EQ(around->calls, whole->calls) << file;
    }
}

// The languages with a calls query get both queries in one run over a tree without deep nodes:
// every fixture gives the same symbols and calls, in the same order, as a run of each query.
TEST(AnalyzeSource, OneRunOfBothQueriesKeepsTheMatches) {
    SourceQueries const queries;
    for (auto const& [file, language] : every_fixture()) {
        std::string const text = fixture(file);
        std::optional<SourceAnalysis> const one = analyze_source(text, language, queries);
        // Keeps the default depth but turns one_run off, forcing a separate run of each query over
        // the same tree.
        std::optional<SourceAnalysis> const each = analyze_source(text, language, queries, QueryGuard{256, false});
        ASSERT_TRUE(one && each) << file;
        // With no deep nodes found, the default guard took the one-run path, so this loop really
        // compares the two ways.
        EXPECT_FALSE(one->went_around_deep_nodes) << file;
        EXPECT_EQ(one->symbols, each->symbols) << file;
        EXPECT_EQ(one->calls, each->calls) << file;
    }
    // Calls and definitions that share nodes: a definition whose value is a call, calls in calls.
    std::string const text =
        "const f = () => g(h(1));\nfunction g(x) { return k.m(f(x)); }\nclass C { m() { g(); } }\n";
    std::optional<SourceAnalysis> const one = analyze_source(text, Language::JavaScript, queries);
    std::optional<SourceAnalysis> const each =
        analyze_source(text, Language::JavaScript, queries, QueryGuard{256, false});
    ASSERT_TRUE(one && each);
    EXPECT_EQ(one->symbols, each->symbols);
    EXPECT_EQ(one->calls, each->calls);
    EXPECT_EQ(one->calls.size(), 5u);
}

// One analyzer, its parsers and cursor reused across languages and across texts the parser cannot
// make sense of, gives for every text what a fresh one gives.
TEST(AnalyzeSource, AReusedAnalyzerGivesWhatAFreshOneGives) {
    SourceQueries const queries;
    // One analyzer is carried through every text and both rounds, so each parser is reused after
    // texts of other languages and after broken and empty texts of its own.
    SourceAnalyzer analyzer;
    std::vector<std::pair<std::string, Language>> texts;
    for (auto const& [file, language] : every_fixture()) {
        texts.emplace_back(fixture(file), language);
        // Broken text of the same language in between: the parser recovers, and starts the next text afresh.
        texts.emplace_back(fixture(file).substr(0, fixture(file).size() / 2) + "\n)}]\"'/*", language);
        texts.emplace_back("", language);
    }
    // The second round reuses parsers that have already been through every language's broken and
    // empty text.
    for (int round = 0; round < 2; ++round)
        for (auto const& [text, language] : texts) {
            std::optional<SourceAnalysis> const reused = analyze_source(text, language, queries, analyzer);
            std::optional<SourceAnalysis> const fresh = analyze_source(text, language, queries);
            // Both analyses must agree on failure too; when neither gives a value there is nothing
            // more to compare.
            ASSERT_EQ(reused.has_value(), fresh.has_value());
            if (!reused) continue;
            EXPECT_EQ(reused->symbols, fresh->symbols) << text;
            EXPECT_EQ(reused->calls, fresh->calls) << text;
            EXPECT_EQ(reused->went_around_deep_nodes, fresh->went_around_deep_nodes);
        }
    // Its deep-node path uses the same cursor.
    std::string const bundle = "function run(){" + std::string(3000, ';') + "go(1)}\nexport default [run]";
    std::optional<SourceAnalysis> const reused =
        analyze_source(bundle, Language::JavaScript, queries, analyzer, QueryGuard{0});
    std::optional<SourceAnalysis> const fresh = analyze_source(bundle, Language::JavaScript, queries, QueryGuard{0});
    ASSERT_TRUE(reused && fresh);
    EXPECT_TRUE(reused->went_around_deep_nodes);
    EXPECT_EQ(reused->symbols, fresh->symbols);
    EXPECT_EQ(reused->calls, fresh->calls);
}

// A minified bundle's shape: long repetitions (the escapes of a string, the elements of an array,
// the statements of a function) and a last statement ending in "]" without a semicolon, which
// leaves them unbalanced. `count` elements of each.
std::string minified_bundle(int count) {
    std::string text = "function load(){return Object.freeze(JSON.parse(\"";
    // Each escape is six bytes of source: a backslash, "u004" and the digit i % 10.
    for (int i = 0; i < count; ++i) text += "\\u004" + std::to_string(i % 10);
    text += "\"))}\nconst table=[";
    // No comma before the first element, so the array reads t0(),t1(),t2(),t0(),... with the
    // function number cycling through 0, 1 and 2.
    for (int i = 0; i < count; ++i) text += (i ? ",t" : "t") + std::to_string(i % 3) + "()";
    text += "];\nfunction run(){";
    for (int i = 0; i < count; ++i) text += "step(" + std::to_string(i) + ");";
    text += "}\nexport default [load, run]";
    return text;
}

TEST(AnalyzeSource, GoesAroundTheDeepNodesOfAMinifiedBundle) {
    SourceQueries const queries;
    // Small enough for the queries over the whole tree: both ways give the same.
    std::string const small = minified_bundle(400);
    // UINT32_MAX as the depth means no chain is ever deep enough, so this analysis queries the
    // whole tree as the reference.
    std::optional<SourceAnalysis> const whole =
        analyze_source(small, Language::JavaScript, queries, QueryGuard{UINT32_MAX});
    // With the default depth of 256 the test expects 400-long repetitions to give a deep node, so
    // this analysis goes around it.
    std::optional<SourceAnalysis> const around = analyze_source(small, Language::JavaScript, queries);
    ASSERT_TRUE(whole && around);
    EXPECT_FALSE(whole->went_around_deep_nodes);
    EXPECT_TRUE(around->went_around_deep_nodes);
    EXPECT_EQ(around->symbols, whole->symbols);
    EXPECT_EQ(around->calls, whole->calls);

    // 7,000 of each: seconds to minutes over the whole tree, a linear walk around the deep nodes.
    std::string const large = minified_bundle(7000);
    std::optional<SourceAnalysis> const analysis = analyze_source(large, Language::JavaScript, queries);
    ASSERT_TRUE(analysis);
    EXPECT_TRUE(analysis->went_around_deep_nodes);
    std::vector<Row> const expected = {{"load", "function_declaration", 1, 1}, {"run", "function_declaration", 3, 3}};
    EXPECT_EQ(rows(analysis->symbols), expected);
    std::map<std::string, std::size_t> callees;
    for (CallSite const& call : analysis->calls) ++callees[call.callee + "@" + std::to_string(call.line)];
    std::map<std::string, std::size_t> const expected_callees = {{"freeze@1", 1}, {"parse@1", 1}, {"t0@2", 2334},
                                                                 {"t1@2", 2333},  {"t2@2", 2333}, {"step@3", 7000}};
    EXPECT_EQ(callees, expected_callees);
    ASSERT_FALSE(analysis->calls.empty());
    EXPECT_EQ(analysis->calls.front(), (CallSite{"freeze", 1}));
    EXPECT_EQ(analysis->calls.back(), (CallSite{"step", 3}));
    // The symbols of the single-file tools take the same way.
    EXPECT_EQ(extract_symbols(large, Language::JavaScript), analysis->symbols);
}

TEST(SymbolKind, NodeTypesGiveTheirKinds) {
    using Tag = SymbolKind::Tag;
    // Mapping is case-sensitive ("Function_Item" falls to Other); most unmapped types keep their
    // node type as Other's text, but impl_item gives Other("impl"); in the printed text the quote,
    // backslash and newline inside Other are escaped.
    std::vector<std::pair<std::string, std::string>> const cases = {
        {"function_item", "Function"},
        {"func_literal", "Function"},
        {"method_declaration", "Method"},
        {"struct_type", "Struct"},
        {"companion_object", "Class"},
        {"trait_item", "Trait"},
        {"interface_type", "Interface"},
        {"enum_specifier", "Enum"},
        {"enum_entry", "Constant"},
        {"const_item", "Constant"},
        {"let_declaration", "Variable"},
        {"static_item", "Variable"},
        {"mod_item", "Module"},
        {"use_declaration", "Import"},
        {"type_alias_declaration", "TypeAlias"},
        {"impl_item", "Other(\"impl\")"},
        {"lexical_declaration", "Other(\"lexical_declaration\")"},
        {"Function_Item", "Other(\"Function_Item\")"},
        {"", "Other(\"\")"},
        {"a\"b\\c\n", "Other(\"a\\\"b\\\\c\\n\")"},
    };
    for (auto const& [node_type, text] : cases) EXPECT_EQ(kind_text(kind_for_node_type(node_type)), text) << node_type;
    // lexical_declaration has no kind of its own: its tag is Other, not a variable or constant
    // tag.
    EXPECT_EQ(kind_for_node_type("lexical_declaration").tag, Tag::Other);
    EXPECT_TRUE(kind_for_node_type("method_definition").is_callable());
    EXPECT_FALSE(kind_for_node_type("class_declaration").is_callable());
}

} // namespace
} // namespace nimbrell::symbols
