#include "engine/capabilities/codeintel/symbols.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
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
    std::optional<std::uint32_t> first;            // "definition" or "callee"
    std::optional<std::uint32_t> name;             // "name" (definitions only)
    std::set<std::string, std::less<>> node_types; // every node type a pattern names
    bool any_node = false;                         // a pattern step is the wildcard "_"
};

// The node types the patterns of a query text name: the word after each "(".
void read_node_types(std::string_view text, CompiledQuery& compiled) {
    for (std::size_t at = text.find('('); at != std::string_view::npos; at = text.find('(', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
        std::string_view const type = text.substr(at + 1, end - at - 1);
        if (type == "_")
            compiled.any_node = true;
        else if (!type.empty())
            compiled.node_types.emplace(type);
    }
}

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
    read_node_types(text, compiled);
    compiled.first = capture_index(compiled.query.get(), first);
    if (with_name) compiled.name = capture_index(compiled.query.get(), "name");
    return compiled;
}

// `parser`: the parser of `language` kept by the caller, made here when null (and left null when
// the grammar is refused).
std::optional<Tree> parse(std::string_view source, Language language, Parser& parser) {
    if (!parser) {
        parser.reset(ts_parser_new());
        if (!parser) return std::nullopt;
        if (!ts_parser_set_language(parser.get(), codeintel::grammar_for_language(language))) {
            parser.reset();
            return std::nullopt;
        }
    }
    Tree tree(ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
    if (!tree) {
        // A parse that gave no tree would be resumed by the next one: start that one afresh.
        ts_parser_reset(parser.get());
        return std::nullopt;
    }
    return tree;
}

// The query engine of the installed tree-sitter runtime pays, at every node it visits, for each
// hidden node between that node and its visible parent. A parser balances the hidden chains a
// long repetition leaves behind (the elements of an array, the escapes of a string, the
// statements of a block), but not when the parse ends on an ambiguity whose losing version still
// shares the tree (a file ending in "[x]" without a semicolon): a node of thousands of children
// then sits on a chain as deep, and a query over it takes seconds to minutes. Such a node is
// "deep". When the tree holds one whose type no pattern names, no match reaches through it to its
// children, and the query runs around it: over the byte ranges between the deep nodes, and on
// each child of a deep node as a tree of its own (where the chain above it is not walked).

// The runtime keeps a tree cursor's path, hidden nodes included, as an array whose length is the
// cursor's first context word.
std::uint32_t cursor_path_length(TSTreeCursor const& cursor) {
    return cursor.context[0];
}

// The deep nodes under `top` (itself included) that `excluded` accepts, outermost only, in
// document order; the first one only when `first_only`. A node is deep when one of its children
// sits `min_hidden_depth` or more hidden nodes below it.
template <typename Excluded>
std::vector<TSNode> deep_nodes(TSNode top, std::uint32_t min_hidden_depth, Excluded const& excluded, bool first_only) {
    struct Above {
        TSNode node;
        std::uint32_t path_length;
        bool checked; // found deep and not excluded
    };
    std::vector<TSNode> out;
    std::vector<Above> above; // the visible nodes above the current one, up to `top`
    TSTreeCursor cursor = ts_tree_cursor_new(top);
    // At a child of above.back(): whether its parent is a deep node to go around (the cursor is
    // then back on that parent, which is no longer in `above`).
    auto const parent_excluded = [&] {
        Above& parent = above.back();
        if (parent.checked || cursor_path_length(cursor) - parent.path_length - 1 < min_hidden_depth) return false;
        if (!excluded(parent.node)) {
            parent.checked = true;
            return false;
        }
        ts_tree_cursor_goto_parent(&cursor);
        std::uint32_t const start = ts_node_start_byte(parent.node);
        while (!out.empty() && ts_node_start_byte(out.back()) >= start) out.pop_back();
        out.push_back(parent.node);
        above.pop_back();
        return true;
    };
    bool done = false;
    while (!done) {
        TSNode const node = ts_tree_cursor_current_node(&cursor);
        std::uint32_t const path_length = cursor_path_length(cursor);
        // Each level of a repetition's chain adds an element of a token or more: a node shorter
        // than `min_hidden_depth` bytes holds no chain that deep.
        bool const may_hold_chain = ts_node_end_byte(node) - ts_node_start_byte(node) >= min_hidden_depth;
        if (may_hold_chain && ts_tree_cursor_goto_first_child(&cursor)) {
            above.push_back({node, path_length, false});
            if (!parent_excluded()) continue;
            if (first_only) break;
        }
        // On to the next node after the current one's subtree.
        for (;;) {
            if (above.empty()) {
                done = true;
                break;
            }
            if (ts_tree_cursor_goto_next_sibling(&cursor)) {
                if (!parent_excluded()) break;
                if (first_only) {
                    done = true;
                    break;
                }
                continue;
            }
            ts_tree_cursor_goto_parent(&cursor);
            above.pop_back();
        }
    }
    ts_tree_cursor_delete(&cursor);
    return out;
}

// What identifies a match: its pattern and its captured nodes.
using MatchKey = std::vector<std::uintptr_t>;

MatchKey match_key(TSQueryMatch const& match) {
    MatchKey key{match.pattern_index};
    for (std::uint16_t i = 0; i < match.capture_count; ++i) {
        key.push_back(match.captures[i].index);
        key.push_back(reinterpret_cast<std::uintptr_t>(match.captures[i].node.id));
        key.push_back(ts_node_start_byte(match.captures[i].node));
    }
    return key;
}

struct MatchRun {
    CompiledQuery const& query;
    std::optional<std::uint32_t> min_hidden_depth; // none: the tree has no deep node
    TSQueryCursor* cursor;
    std::set<MatchKey>* seen = nullptr; // set once the run goes around a deep node
    bool went_around = false;
};

template <typename OnMatch>
void exec_range(MatchRun& run, TSNode top, std::uint32_t start, std::uint32_t end, OnMatch& on_match) {
    ts_query_cursor_set_byte_range(run.cursor, start, end);
    ts_query_cursor_exec(run.cursor, run.query.query.get(), top);
    TSQueryMatch match;
    while (ts_query_cursor_next_match(run.cursor, &match)) {
        // A match that spans a deep node is found on both sides of it.
        if (run.seen != nullptr && !run.seen->insert(match_key(match)).second) continue;
        on_match(match);
    }
}

template <typename OnMatch>
void for_each_match(MatchRun& run, TSNode top, OnMatch& on_match) {
    std::vector<TSNode> deep;
    if (run.min_hidden_depth && !run.query.any_node)
        deep = deep_nodes(
            top, *run.min_hidden_depth,
            [&](TSNode node) { return !run.query.node_types.contains(std::string_view(ts_node_type(node))); }, false);
    if (deep.empty()) {
        exec_range(run, top, 0, UINT32_MAX, on_match);
        return;
    }
    run.went_around = true;
    std::set<MatchKey> seen;
    if (run.seen == nullptr) run.seen = &seen;
    std::uint32_t from = ts_node_start_byte(top);
    for (TSNode const& node : deep) {
        if (ts_node_start_byte(node) > from) exec_range(run, top, from, ts_node_start_byte(node), on_match);
        TSTreeCursor children = ts_tree_cursor_new(node);
        if (ts_tree_cursor_goto_first_child(&children)) {
            do {
                for_each_match(run, ts_tree_cursor_current_node(&children), on_match);
            } while (ts_tree_cursor_goto_next_sibling(&children));
        }
        ts_tree_cursor_delete(&children);
        from = std::max(from, ts_node_end_byte(node));
    }
    if (ts_node_end_byte(top) > from) exec_range(run, top, from, ts_node_end_byte(top), on_match);
    if (run.seen == &seen) run.seen = nullptr;
}

struct PairHash {
    std::size_t operator()(std::pair<std::uint32_t, std::uint32_t> p) const noexcept {
        return std::hash<std::uint64_t>()((std::uint64_t{p.first} << 32) | p.second);
    }
};

// Turns definitions matches into symbols: the first match of each definition node, with its name.
class DefinitionSink {
public:
    DefinitionSink(std::string_view source, std::uint32_t definition, std::uint32_t name)
        : source_(source), definition_(definition), name_(name) {}

    void operator()(TSQueryMatch const& match) {
        std::optional<std::string_view> name;
        std::optional<TSNode> definition;
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            TSQueryCapture const& capture = match.captures[i];
            if (capture.index == name_) {
                std::uint32_t const start = ts_node_start_byte(capture.node);
                std::uint32_t const end = ts_node_end_byte(capture.node);
                if (start <= end && end <= source_.size()) name = source_.substr(start, end - start);
            }
            if (capture.index == definition_) definition = capture.node;
        }
        if (!name || !definition) return;
        std::uint32_t const start = ts_node_start_byte(*definition);
        std::uint32_t const end = ts_node_end_byte(*definition);
        if (!seen_.insert({start, end}).second) return;
        ExtractedSymbol symbol;
        symbol.name = std::string(*name);
        symbol.node_type = ts_node_type(*definition);
        symbol.start_line = std::uint64_t{ts_node_start_point(*definition).row} + 1;
        symbol.end_line = std::uint64_t{ts_node_end_point(*definition).row} + 1;
        symbol.start_byte = start;
        symbol.end_byte = end;
        out.push_back(std::move(symbol));
    }

    std::vector<ExtractedSymbol> out;

private:
    std::string_view source_;
    std::uint32_t definition_;
    std::uint32_t name_;
    std::unordered_set<std::pair<std::uint32_t, std::uint32_t>, PairHash> seen_;
};

// Turns calls matches into call sites: every node captured as the callee.
class CallSink {
public:
    CallSink(std::string_view source, std::uint32_t callee) : source_(source), callee_(callee) {}

    void operator()(TSQueryMatch const& match) {
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            TSQueryCapture const& capture = match.captures[i];
            if (capture.index != callee_) continue;
            std::uint32_t const start = ts_node_start_byte(capture.node);
            std::uint32_t const end = ts_node_end_byte(capture.node);
            if (start > end || end > source_.size()) continue;
            out.push_back({std::string(source_.substr(start, end - start)),
                           std::uint64_t{ts_node_start_point(capture.node).row} + 1});
        }
    }

    std::vector<CallSite> out;

private:
    std::string_view source_;
    std::uint32_t callee_;
};

std::optional<std::vector<ExtractedSymbol>> run_definitions(std::string_view source, TSTree* tree,
                                                            CompiledQuery const& definitions,
                                                            std::optional<std::uint32_t> min_hidden_depth,
                                                            TSQueryCursor* cursor, bool& went_around) {
    if (!definitions.query || !definitions.first || !definitions.name) return std::nullopt;
    DefinitionSink sink(source, *definitions.first, *definitions.name);
    MatchRun run{definitions, min_hidden_depth, cursor};
    for_each_match(run, ts_tree_root_node(tree), sink);
    went_around = went_around || run.went_around;
    return std::move(sink.out);
}

std::vector<CallSite> run_calls(std::string_view source, TSTree* tree, CompiledQuery const& calls,
                                std::optional<std::uint32_t> min_hidden_depth, TSQueryCursor* cursor,
                                bool& went_around) {
    if (!calls.query || !calls.first) return {};
    CallSink sink(source, *calls.first);
    MatchRun run{calls, min_hidden_depth, cursor};
    for_each_match(run, ts_tree_root_node(tree), sink);
    went_around = went_around || run.went_around;
    return std::move(sink.out);
}

} // namespace

// One language's queries, compiled once on first use. `both` holds the patterns of the
// definitions query followed by those of the calls query, for one run over a tree that has no deep
// node in place of a run of each (a walk of the tree instead of two). The runtime's cursor keeps
// its unfinished matches ordered by the depth they started at and by pattern, and hands them out
// in that order as they finish, so that the matches of the first `definition_patterns` patterns
// come as the definitions query alone gives them, and the others as the calls query does (the
// tests, and the benchmark's --files mode over whole trees, compare both ways).
struct LanguageQueries {
    std::once_flag once;
    CompiledQuery definitions;
    CompiledQuery calls;
    CompiledQuery both; // null for a language without a calls query, or when either is not usable
    std::uint32_t definition_patterns = 0;
    std::uint32_t both_callee = 0;
};

struct SourceQueries::State {
    std::array<LanguageQueries, codeintel::language_count> languages;

    LanguageQueries const& of(Language language) {
        LanguageQueries& entry = languages[static_cast<std::size_t>(language)];
        std::call_once(entry.once, [&] {
            entry.definitions = compile(language, codeintel::definitions_query(language), "definition", true);
            if (std::optional<std::string_view> const calls = codeintel::calls_query(language))
                entry.calls = compile(language, *calls, "callee", false);
            if (!entry.definitions.query || !entry.definitions.first || !entry.definitions.name || !entry.calls.query ||
                !entry.calls.first)
                return;
            std::string const text = std::string(codeintel::definitions_query(language)) + "\n" +
                                     std::string(*codeintel::calls_query(language));
            CompiledQuery both = compile(language, text, "definition", true);
            std::optional<std::uint32_t> const callee =
                both.query ? capture_index(both.query.get(), "callee") : std::nullopt;
            std::uint32_t const patterns = ts_query_pattern_count(entry.definitions.query.get());
            if (!both.first || !both.name || !callee ||
                ts_query_pattern_count(both.query.get()) != patterns + ts_query_pattern_count(entry.calls.query.get()))
                return;
            entry.both = std::move(both);
            entry.definition_patterns = patterns;
            entry.both_callee = *callee;
        });
        return entry;
    }
};

SourceQueries::SourceQueries() : state_(std::make_unique<State>()) {}
SourceQueries::~SourceQueries() = default;

struct SourceAnalyzer::State {
    std::array<Parser, codeintel::language_count> parsers; // null until first used
    Cursor cursor;                                         // null until first used

    TSQueryCursor* query_cursor() {
        if (!cursor) cursor.reset(ts_query_cursor_new());
        return cursor.get();
    }
};

SourceAnalyzer::SourceAnalyzer() : state_(std::make_unique<State>()) {}
SourceAnalyzer::~SourceAnalyzer() = default;

namespace {

// How deep a hidden chain a query walks over `tree` as it is: none when the tree has no deep node
// (one walk of the tree, stopped at the first), else `min_hidden_depth` (the queries go around the
// deep nodes whose types they do not name).
std::optional<std::uint32_t> guard_for(TSTree* tree, std::uint32_t min_hidden_depth) {
    bool const deep = !deep_nodes(
                           ts_tree_root_node(tree), min_hidden_depth, [](TSNode) { return true; }, true)
                           .empty();
    return deep ? std::optional<std::uint32_t>(min_hidden_depth) : std::nullopt;
}

} // namespace

std::optional<std::vector<ExtractedSymbol>> extract_symbols(std::string_view source, Language language) {
    Parser parser;
    std::optional<Tree> tree = parse(source, language, parser);
    if (!tree) return std::nullopt;
    CompiledQuery const definitions = compile(language, codeintel::definitions_query(language), "definition", true);
    Cursor cursor(ts_query_cursor_new());
    bool went_around = false;
    return run_definitions(source, tree->get(), definitions, guard_for(tree->get(), QueryGuard{}.min_hidden_depth),
                           cursor.get(), went_around);
}

std::optional<SourceAnalysis> analyze_source(std::string_view source, Language language, SourceQueries const& queries,
                                             QueryGuard guard) {
    SourceAnalyzer analyzer;
    return analyze_source(source, language, queries, analyzer, guard);
}

std::optional<SourceAnalysis> analyze_source(std::string_view source, Language language, SourceQueries const& queries,
                                             SourceAnalyzer& analyzer, QueryGuard guard) {
    SourceAnalyzer::State& own = analyzer.state();
    std::optional<Tree> tree = parse(source, language, own.parsers[static_cast<std::size_t>(language)]);
    if (!tree) return std::nullopt;
    LanguageQueries const& compiled = queries.state().of(language);
    std::optional<std::uint32_t> const deep = guard_for(tree->get(), guard.min_hidden_depth);
    SourceAnalysis analysis;
    if (!deep && compiled.both.query && guard.one_run) {
        // One run of both queries.
        DefinitionSink definitions(source, *compiled.both.first, *compiled.both.name);
        CallSink calls(source, compiled.both_callee);
        TSQueryCursor* cursor = own.query_cursor();
        ts_query_cursor_set_byte_range(cursor, 0, UINT32_MAX);
        ts_query_cursor_exec(cursor, compiled.both.query.get(), ts_tree_root_node(tree->get()));
        TSQueryMatch match;
        while (ts_query_cursor_next_match(cursor, &match)) {
            if (match.pattern_index < compiled.definition_patterns)
                definitions(match);
            else
                calls(match);
        }
        analysis.symbols = std::move(definitions.out);
        analysis.calls = std::move(calls.out);
        return analysis;
    }
    std::optional<std::vector<ExtractedSymbol>> symbols = run_definitions(
        source, tree->get(), compiled.definitions, deep, own.query_cursor(), analysis.went_around_deep_nodes);
    if (!symbols) return std::nullopt;
    analysis.symbols = std::move(*symbols);
    analysis.calls =
        run_calls(source, tree->get(), compiled.calls, deep, own.query_cursor(), analysis.went_around_deep_nodes);
    return analysis;
}

} // namespace nimbrell::symbols
