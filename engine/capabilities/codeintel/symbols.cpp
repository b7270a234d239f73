#include "engine/capabilities/codeintel/symbols.hpp"

#include <tree_sitter/api.h>

#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace nimbrell::symbols {

namespace {

using codeintel::Language;

struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
struct QueryDeleter {
    void operator()(TSQuery* query) const { ts_query_delete(query); }
};
struct CursorDeleter {
    void operator()(TSQueryCursor* cursor) const { ts_query_cursor_delete(cursor); }
};
using Parser = std::unique_ptr<TSParser, ParserDeleter>;
using Tree = std::unique_ptr<TSTree, TreeDeleter>;
using Query = std::unique_ptr<TSQuery, QueryDeleter>;
using Cursor = std::unique_ptr<TSQueryCursor, CursorDeleter>;

// A compiled query with the capture indices the extraction needs (none: not usable).
struct CompiledQuery {
    Query query;
    std::optional<std::uint32_t> first; // "definition" or "callee"
    std::optional<std::uint32_t> name;  // "name" (definitions only)
};

std::optional<std::uint32_t> capture_index(TSQuery const* query, std::string_view wanted) {
    std::uint32_t const count = ts_query_capture_count(query);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t length = 0;
        char const* text = ts_query_capture_name_for_id(query, i, &length);
        if (std::string_view(text, length) == wanted) return i;
    }
    return std::nullopt;
}

CompiledQuery compile(Language language, std::string_view text, std::string_view first, bool with_name) {
    CompiledQuery compiled;
    std::uint32_t error_offset = 0;
    TSQueryError error = TSQueryErrorNone;
    compiled.query.reset(ts_query_new(codeintel::grammar_for_language(language), text.data(),
                                      static_cast<std::uint32_t>(text.size()), &error_offset, &error));
    if (!compiled.query) return compiled;
    compiled.first = capture_index(compiled.query.get(), first);
    if (with_name) compiled.name = capture_index(compiled.query.get(), "name");
    return compiled;
}

std::optional<Tree> parse(std::string_view source, Language language) {
    Parser parser(ts_parser_new());
    if (!parser || !ts_parser_set_language(parser.get(), codeintel::grammar_for_language(language)))
        return std::nullopt;
    Tree tree(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    if (!tree) return std::nullopt;
    return tree;
}

struct PairHash {
    std::size_t operator()(std::pair<std::uint32_t, std::uint32_t> p) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t{p.first} << 32) | p.second);
    }
};

std::optional<std::vector<ExtractedSymbol>> run_definitions(std::string_view source, TSTree* tree,
                                                            CompiledQuery const& definitions) {
    if (!definitions.query || !definitions.first || !definitions.name) return std::nullopt;
    Cursor cursor(ts_query_cursor_new());
    ts_query_cursor_exec(cursor.get(), definitions.query.get(), ts_tree_root_node(tree));
    std::vector<ExtractedSymbol> out;
    std::unordered_set<std::pair<std::uint32_t, std::uint32_t>, PairHash> seen;
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        std::optional<std::string_view> name;
        std::optional<TSNode> definition;
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            TSQueryCapture const& capture = match.captures[i];
            if (capture.index == *definitions.name) {
                std::uint32_t const start = ts_node_start_byte(capture.node);
                std::uint32_t const end = ts_node_end_byte(capture.node);
                if (start <= end && end <= source.size()) name = source.substr(start, end - start);
            }
            if (capture.index == *definitions.first) definition = capture.node;
        }
        if (!name || !definition) continue;
        std::uint32_t const start = ts_node_start_byte(*definition);
        std::uint32_t const end = ts_node_end_byte(*definition);
        if (!seen.insert({start, end}).second) continue;
        ExtractedSymbol symbol;
        symbol.name = std::string(*name);
        symbol.node_type = ts_node_type(*definition);
        symbol.start_line = std::uint64_t{ts_node_start_point(*definition).row} + 1;
        symbol.end_line = std::uint64_t{ts_node_end_point(*definition).row} + 1;
        symbol.start_byte = start;
        symbol.end_byte = end;
        out.push_back(std::move(symbol));
    }
    return out;
}

std::vector<CallSite> run_calls(std::string_view source, TSTree* tree, CompiledQuery const& calls) {
    std::vector<CallSite> out;
    if (!calls.query || !calls.first) return out;
    Cursor cursor(ts_query_cursor_new());
    ts_query_cursor_exec(cursor.get(), calls.query.get(), ts_tree_root_node(tree));
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            TSQueryCapture const& capture = match.captures[i];
            if (capture.index != *calls.first) continue;
            std::uint32_t const start = ts_node_start_byte(capture.node);
            std::uint32_t const end = ts_node_end_byte(capture.node);
            if (start > end || end > source.size()) continue;
            out.push_back({std::string(source.substr(start, end - start)),
                           std::uint64_t{ts_node_start_point(capture.node).row} + 1});
        }
    }
    return out;
}

} // namespace

// One language's queries, compiled once on first use.
struct LanguageQueries {
    std::once_flag once;
    CompiledQuery definitions;
    CompiledQuery calls;
};

struct SourceQueries::State {
    std::array<LanguageQueries, codeintel::language_count> languages;

    LanguageQueries const& of(Language language) {
        LanguageQueries& entry = languages[static_cast<std::size_t>(language)];
        std::call_once(entry.once, [&] {
            entry.definitions = compile(language, codeintel::definitions_query(language), "definition", true);
            if (std::optional<std::string_view> const calls = codeintel::calls_query(language))
                entry.calls = compile(language, *calls, "callee", false);
        });
        return entry;
    }
};

SourceQueries::SourceQueries() : state_(std::make_unique<State>()) {}
SourceQueries::~SourceQueries() = default;

std::optional<std::vector<ExtractedSymbol>> extract_symbols(std::string_view source, Language language) {
    std::optional<Tree> tree = parse(source, language);
    if (!tree) return std::nullopt;
    CompiledQuery const definitions = compile(language, codeintel::definitions_query(language), "definition", true);
    return run_definitions(source, tree->get(), definitions);
}

std::optional<SourceAnalysis> analyze_source(std::string_view source, Language language, SourceQueries const& queries) {
    std::optional<Tree> tree = parse(source, language);
    if (!tree) return std::nullopt;
    LanguageQueries const& compiled = queries.state().of(language);
    std::optional<std::vector<ExtractedSymbol>> symbols = run_definitions(source, tree->get(), compiled.definitions);
    if (!symbols) return std::nullopt;
    SourceAnalysis analysis;
    analysis.symbols = std::move(*symbols);
    analysis.calls = run_calls(source, tree->get(), compiled.calls);
    return analysis;
}

} // namespace nimbrell::symbols
