// Symbol extraction: the definitions one source text holds (functions, methods, classes,
// structures, enumerations, traits, interfaces, constants, type aliases, namespaces...), found by
// parsing the text with its language's tree-sitter grammar and running the language's
// definitions query. A definition node that several patterns reach is listed once, under the name
// of the first match; nested definitions each get their own entry, in the order the query engine
// reports the matches.
//
// `extract_symbols` is a pure function of its arguments. The repository index parses thousands of
// files and does not want to compile the queries once per file: it keeps one `SourceQueries`,
// whose compiled queries any number of threads may use at once, and asks `analyze_source` for the
// symbols and the call sites of a text from one parse, each thread through a `SourceAnalyzer` that
// keeps its parsers and query cursor from one text to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/language.hpp"

namespace nimbrell::symbols {

// One definition found in a text.
struct ExtractedSymbol {
    std::string name;         // the source text of the node captured as "name"
    std::string node_type;    // the grammar's type of the node captured as "definition"
    std::uint64_t start_line; // 1-based, inclusive
    std::uint64_t end_line;
    std::uint64_t start_byte; // byte range of the definition node, end exclusive
    std::uint64_t end_byte;
    friend bool operator==(ExtractedSymbol const&, ExtractedSymbol const&) = default;
};

// The definitions of `source` in `language`, in match order; none when the text cannot be
// analysed at all (grammar refused, no tree, query not usable). Syntax errors are no failure.
[[nodiscard]] std::optional<std::vector<ExtractedSymbol>> extract_symbols(std::string_view source,
                                                                          codeintel::Language language);

// One called name in a text.
struct CallSite {
    std::string callee; // the source text of the node captured as "callee"
    std::uint64_t line; // 1-based line of that node's start
    friend bool operator==(CallSite const&, CallSite const&) = default;
};

// The symbols and call sites of one text.
struct SourceAnalysis {
    std::vector<ExtractedSymbol> symbols;
    std::vector<CallSite> calls; // empty for a language without a calls query
    // The tree held a node whose children sit on a long chain of hidden nodes (a long repetition
    // the parser left unbalanced), and the queries ran around such nodes: piece by piece, with
    // the same matches, in a time linear in the tree's size.
    bool went_around_deep_nodes = false;
};

// When the queries go around a node: when one of its children sits this many hidden nodes below
// it. A balanced tree of a billion children is less than 64 deep; a chain shorter than this costs
// the query engine less than a millisecond, and a subtree shorter than this many bytes holds none,
// so that the search for deep nodes skips most of a tree.
struct QueryGuard {
    std::uint32_t min_hidden_depth = 256;
    // Whether a tree without deep nodes gets both queries in one run over it (false: a run of
    // each, as a tree with deep nodes gets). For tests, which compare both ways.
    bool one_run = true;
};

// The compiled definitions and calls queries of every language, compiled on first use. Shared by
// reference; every operation may be called from any thread.
class SourceQueries {
public:
    SourceQueries();
    ~SourceQueries();
    SourceQueries(SourceQueries const&) = delete;
    SourceQueries& operator=(SourceQueries const&) = delete;

    struct State;
    [[nodiscard]] State& state() const { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// What one thread keeps from one analysis to the next: a parser per language and a query cursor,
// each made on first use and then reused (a parser is reset at the end of every parse, and a
// cursor at the start of every run), so that a thread analysing thousands of texts allocates them
// once. Used by one thread at a time; analyses through it give what fresh ones give.
class SourceAnalyzer {
public:
    SourceAnalyzer();
    ~SourceAnalyzer();
    SourceAnalyzer(SourceAnalyzer const&) = delete;
    SourceAnalyzer& operator=(SourceAnalyzer const&) = delete;

    struct State;
    [[nodiscard]] State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Parses `source` once and runs both queries of `language` over the tree: the symbols exactly as
// `extract_symbols` gives them, and the call sites in match order (none when the calls query is
// not usable). None when the symbols cannot be extracted. `guard` is for tests, which make every
// node with children deep (0) to compare both ways of running the queries. The first form uses a
// parser and a cursor of its own; the second those of `analyzer`.
[[nodiscard]] std::optional<SourceAnalysis> analyze_source(std::string_view source, codeintel::Language language,
                                                           SourceQueries const& queries, QueryGuard guard = {});
[[nodiscard]] std::optional<SourceAnalysis> analyze_source(std::string_view source, codeintel::Language language,
                                                           SourceQueries const& queries, SourceAnalyzer& analyzer,
                                                           QueryGuard guard = {});

} // namespace nimbrell::symbols
