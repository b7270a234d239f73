/*
 * Exposes five queries over a code call graph as tools: the callers or callees of a symbol up to a
 * depth, a call chain between two symbols, a file's blast radius, and a file's dependencies in
 * both directions. IndexTool picks its behaviour by its kind. It reports a name, a description and
 * a JSON parameter schema. In execute it parses the arguments and hands a job to run_tool_job on
 * the runtime. Each job gets the index through build_index with the shared cache and the working
 * directory, then renders plain text with paths shown relative to the working directory. Index
 * build failures, unknown symbols and files without indexed symbols become error results.
 */
#include "engine/capabilities/codeintel/index_tools.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/capabilities/codeintel/args.hpp"
#include "engine/capabilities/codeintel/tool_job.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::codeintel {

namespace {

namespace fs = std::filesystem;
using tool_support::error_result;
using tool_support::ok_result;

// Maps the kind to its public tool name, which is used by name() and as the prefix of execute's
// error messages; the empty fallback is only reached for a value outside the five enumerators.
std::string_view tool_name(IndexToolKind kind) {
    switch (kind) {
        case IndexToolKind::TraceCallers:
            return "trace_callers";
        case IndexToolKind::TraceCallees:
            return "trace_callees";
        case IndexToolKind::TraceChain:
            return "trace_chain";
        case IndexToolKind::BlastRadius:
            return "blast_radius";
        case IndexToolKind::FileDependencies:
            return "file_dependencies";
    }
    return "";
}

// Shows the symbol's defining file relative to root, so every listing uses the same path form.
std::string display(index::IndexedSymbol const& symbol, fs::path const& root) {
    return index::relative_display_path(symbol.file, root);
}

// "  (none)\n", or each display path as "  <path>\n" in ascending byte order.
std::string file_list(std::set<std::string> const& files) {
    if (files.empty()) return "  (none)\n";
    std::string out;
    for (std::string const& f : files) out += "  " + f + "\n";
    return out;
}

} // namespace

namespace trace_tools {

// An absent depth becomes 3 and anything above 5 is clamped to 5; for example 9 gives 5, absent
// gives 3, and 0 passes through as 0.
std::uint64_t effective_depth(std::optional<std::uint64_t> depth) {
    return std::min<std::uint64_t>(depth.value_or(3), 5);
}

// Every symbol sharing the requested name gets its own section, with a header and the symbols
// reachable from it within depth in the given direction.
ToolResult render_trace(index::CodeIndexCache& cache, fs::path const& working_dir, std::string_view symbol,
                        std::uint64_t depth, index::Direction direction) {
    bool const callees = direction == index::Direction::Callees;
    // This name is only used to prefix an index build error.
    std::string_view const name = callees ? "trace_callees" : "trace_callers";
    auto built = index::build_index(cache, working_dir, index::tool_budget);
    if (!built) return error_result(fmt::format("{}: {}", name, built.error()));
    // The graph reference points into the value held by built, so it stays valid only while built
    // is alive, which is the whole function.
    index::CodeIndex const& graph = **built;
    fs::path const root = index::canonicalize_or_self(working_dir);
    std::vector<index::IndexedSymbol const*> const definitions = graph.symbols_named(symbol);
    if (definitions.empty())
        return error_result(
            fmt::format("Symbol '{}' not found in code graph ({} symbols indexed).", symbol, graph.symbol_count()));
    std::string out;
    for (index::IndexedSymbol const* definition : definitions) {
        out += fmt::format("{} of {} ({}) in {}:\n", callees ? "Callees" : "Callers", definition->name,
                           symbols::kind_text(definition->kind), display(*definition, root));
        // Each reached entry pairs a symbol id with its depth, listed in the order reachable
        // returns them.
        auto const reached = graph.reachable(definition->id, depth, direction);
        if (reached.empty()) {
            out += callees ? "  (no callees found)\n" : "  (no callers found)\n";
            continue;
        }
        for (auto const& [id, d] : reached) {
            index::IndexedSymbol const* s = graph.symbol(id);
            // An id that no longer resolves to a symbol is skipped, with no line printed for it.
            if (s == nullptr) continue;
            // Indents two spaces per level, so a depth 2 entry starts with four spaces before its
            // "[depth 2]" tag.
            out += std::string(2 * d, ' ');
            out += fmt::format("[depth {}] {} ({}) — {}\n", d, s->name, symbols::kind_text(s->kind), display(*s, root));
        }
    }
    return ok_result(std::move(out));
}

} // namespace trace_tools

namespace graph_tools {

// Tries each source against each target in the order symbols_named returns them and stops at the
// first pair with a chain. With duplicate names, the reported chain is therefore the first one
// found, not the shortest across all pairs.
ToolResult trace_chain(index::CodeIndexCache& cache, fs::path const& working_dir, std::string_view from,
                       std::string_view to) {
    auto built = index::build_index(cache, working_dir, index::tool_budget);
    if (!built) return error_result("trace_chain: " + built.error());
    index::CodeIndex const& graph = **built;
    fs::path const root = index::canonicalize_or_self(working_dir);
    std::vector<index::IndexedSymbol const*> const sources = graph.symbols_named(from);
    if (sources.empty()) return error_result(fmt::format("Source symbol '{}' not found in code graph.", from));
    std::vector<index::IndexedSymbol const*> const targets = graph.symbols_named(to);
    if (targets.empty()) return error_result(fmt::format("Target symbol '{}' not found in code graph.", to));
    for (index::IndexedSymbol const* source : sources)
        for (index::IndexedSymbol const* target : targets) {
            std::optional<std::vector<std::uint64_t>> const chain = graph.call_chain(source->id, target->id);
            if (!chain) continue;
            // The hop count is the number of ids minus one, so a chain of three ids (source →
            // middle → target) reports 2 hops.
            std::string out = fmt::format("Call chain from '{}' to '{}' ({} hops):\n", from, to, chain->size() - 1);
            for (std::size_t i = 0; i < chain->size(); ++i) {
                index::IndexedSymbol const* s = graph.symbol((*chain)[i]);
                if (s == nullptr) continue;
                // Every line except the first gets an arrow, so the chain reads top to bottom from
                // source to target.
                out += fmt::format("  {}{} ({}) — {}\n", i == 0 ? "" : "→ ", s->name, symbols::kind_text(s->kind),
                                   display(*s, root));
            }
            return ok_result(std::move(out));
        }
    // When no pair is connected, the answer is an ok result carrying a message, not an error.
    return ok_result(fmt::format("No call chain found from '{}' to '{}' (max 10 hops).", from, to));
}

namespace {

// The index, the canonical root and file, and the file's symbol ids; or the error answer.
struct FileQuery {
    // Shared ownership keeps the index alive as long as the query, which matters because ids
    // points into the index's storage.
    std::shared_ptr<index::CodeIndex const> graph;
    fs::path root;
    fs::path file;
    // Stays null until query_file fills it; query_file never returns a query whose ids are null or
    // empty.
    std::vector<std::uint64_t> const* ids = nullptr;
};

// The shared setup for the two file tools: build the index, resolve root and file, and look up the
// file's symbol ids, or return the finished error answer.
std::expected<FileQuery, ToolResult> query_file(std::string_view tool, index::CodeIndexCache& cache,
                                                fs::path const& working_dir, fs::path const& file,
                                                std::string_view file_text) {
    auto built = index::build_index(cache, working_dir, index::tool_budget);
    if (!built) return std::unexpected(error_result(fmt::format("{}: {}", tool, built.error())));
    FileQuery query;
    query.graph = std::move(*built);
    query.root = index::canonicalize_or_self(working_dir);
    // The file is put in the same canonical form as root, so the id lookup and the later
    // comparison with each symbol's file in neighbour_files use one form.
    query.file = index::canonicalize_or_self(file);
    query.ids = query.graph->file_symbol_ids(query.file);
    // The error quotes file_text, the path as the user gave it, not the resolved path.
    if (query.ids == nullptr || query.ids->empty())
        return std::unexpected(
            error_result(fmt::format("File '{}' not found in the code graph (no indexed symbols).", file_text)));
    return query;
}

// The display paths of the files at the other end of the file's edges, the file itself left out.
std::set<std::string> neighbour_files(FileQuery const& q, index::Direction direction) {
    std::set<std::string> out;
    for (std::uint64_t const id : *q.ids) {
        // Callers reads the edges pointing into each symbol; any other direction reads the edges
        // going out of it.
        auto const* edges = direction == index::Direction::Callers ? q.graph->callers_of(id) : q.graph->callees_of(id);
        if (edges == nullptr) continue;
        for (index::CallEdge const& edge : *edges) {
            index::IndexedSymbol const* s = q.graph->symbol(edge.id);
            // Edges that stay inside the queried file are dropped, and the set collapses the
            // duplicates that arise when several symbols reach the same file.
            if (s != nullptr && s->file != q.file) out.insert(display(*s, q.root));
        }
    }
    return out;
}

} // namespace

// Direct dependents are the files holding callers of the file's symbols. Indirect dependents are
// the files from dependent_files at depth 3 that are not already direct.
ToolResult blast_radius(index::CodeIndexCache& cache, fs::path const& working_dir, fs::path const& file,
                        std::string_view file_text) {
    std::expected<FileQuery, ToolResult> q = query_file("blast_radius", cache, working_dir, file, file_text);
    if (!q) return std::move(q.error());
    std::set<std::string> const direct = neighbour_files(*q, index::Direction::Callers);
    std::set<std::string> indirect;
    // A file found both ways is listed only under direct. If X calls into the file directly and
    // also appears in dependent_files, X counts once, so the total adds the two sets without
    // overlap.
    for (fs::path const& dependent : q->graph->dependent_files(q->file, 3)) {
        std::string shown = index::relative_display_path(dependent, q->root);
        if (!direct.contains(shown)) indirect.insert(std::move(shown));
    }
    std::string out = fmt::format("Blast radius for {}:\n\n", index::relative_display_path(q->file, q->root));
    out += fmt::format("DIRECT DEPENDENTS ({} files):\n", direct.size()) + file_list(direct);
    out += fmt::format("\nINDIRECT DEPENDENTS ({} files):\n", indirect.size()) + file_list(indirect);
    out += fmt::format("\nTOTAL IMPACT: {} files\n", direct.size() + indirect.size());
    return ok_result(std::move(out));
}

// Uses lists the files of the symbols this file's symbols call, and used by lists the files of
// their callers. The two lists are computed separately, so one file can appear in both.
ToolResult file_dependencies(index::CodeIndexCache& cache, fs::path const& working_dir, fs::path const& file,
                             std::string_view file_text) {
    std::expected<FileQuery, ToolResult> q = query_file("file_dependencies", cache, working_dir, file, file_text);
    if (!q) return std::move(q.error());
    std::set<std::string> const uses = neighbour_files(*q, index::Direction::Callees);
    std::set<std::string> const used_by = neighbour_files(*q, index::Direction::Callers);
    std::string out = fmt::format("File dependencies for {}:\n\n", index::relative_display_path(q->file, q->root));
    out += fmt::format("USES ({} files):\n", uses.size()) + file_list(uses);
    out += fmt::format("\n\nUSED BY ({} files):\n", used_by.size()) + file_list(used_by);
    return ok_result(std::move(out));
}

} // namespace graph_tools

// The runtime is kept by pointer and not owned, so it must outlive the tool; the index cache is
// shared with any other holders of the pointer.
IndexTool::IndexTool(IndexToolKind kind, korvane::async::Runtime& runtime, std::shared_ptr<index::CodeIndexCache> cache,
                     std::optional<fs::path> home)
    : kind_(kind), runtime_(&runtime), cache_(std::move(cache)), home_(std::move(home)) {}

std::string IndexTool::name() const {
    return std::string(tool_name(kind_));
}

// Returns the text that tells a caller what the tool does and gives a sample argument object.
std::string IndexTool::description() const {
    switch (kind_) {
        case IndexToolKind::TraceCallers:
            return "Trace all callers of a symbol (reverse call graph), BFS up to a depth. Shows the caller chain with "
                   "depth + defining file. Example: {\"symbol\":\"process\",\"depth\":3}.";
        case IndexToolKind::TraceCallees:
            return "Trace all callees of a symbol (forward call graph), BFS up to a depth. Shows the callee chain with "
                   "depth + defining file. Example: {\"symbol\":\"main\",\"depth\":2}.";
        case IndexToolKind::TraceChain:
            return "Find the shortest call chain between two symbols (BFS, max 10 hops). Example: "
                   "{\"from\":\"main\",\"to\":\"db_query\"}.";
        case IndexToolKind::BlastRadius:
            return "Estimate the blast radius of changing a file: direct dependents (depth 1), indirect dependents "
                   "(depth 2-3), and total impacted file count. Relative paths resolve against the working directory.";
        case IndexToolKind::FileDependencies:
            return "Show a file's dependencies: which files it USES (its symbols' callees) and which files USE it "
                   "(callers). Relative paths resolve against the working directory.";
    }
    return "";
}

// Builds the JSON schema for this kind's arguments. The two trace kinds share one schema that
// differs only in the symbol description, with depth left optional.
korvane::json::Value IndexTool::parameters() const {
    using korvane::json::Value;
    auto string_property = [](char const* description) {
        return Value{{"type", "string"}, {"description", description}};
    };
    switch (kind_) {
        case IndexToolKind::TraceCallers:
        case IndexToolKind::TraceCallees: {
            bool const callers = kind_ == IndexToolKind::TraceCallers;
            return Value{
                {"type", "object"},
                {"properties",
                 {{"symbol", string_property(callers ? "Symbol to trace callers for" : "Symbol to trace callees for")},
                  {"depth", {{"type", "integer"}, {"description", "Max traversal depth (default 3, max 5)"}}}}},
                {"required", Value::array({"symbol"})},
            };
        }
        case IndexToolKind::TraceChain:
            return Value{
                {"type", "object"},
                {"properties",
                 {{"from", string_property("Source symbol name")}, {"to", string_property("Target symbol name")}}},
                {"required", Value::array({"from", "to"})},
            };
        case IndexToolKind::BlastRadius:
        case IndexToolKind::FileDependencies:
            return Value{
                {"type", "object"},
                {"properties",
                 {{"file", string_property("File path (absolute or relative to the working directory)")}}},
                {"required", Value::array({"file"})},
            };
    }
    // Only reached for a kind outside the enumerators; it returns an empty object schema.
    return Value::object();
}

korvane::async::Task<ToolResult> IndexTool::execute(std::string arguments, ToolContext context) {
    std::string_view const name = tool_name(kind_);
    std::string const failed = std::string(name) + ": task failed";
    // The cache pointer and working directory are copied into locals so each job lambda captures
    // its own copies rather than referring to the tool or the context.
    std::shared_ptr<index::CodeIndexCache> cache = cache_;
    fs::path working_dir = context.working_dir;
    switch (kind_) {
        case IndexToolKind::TraceCallers:
        case IndexToolKind::TraceCallees: {
            // Both trace kinds parse their arguments with trace_callers::Args; only the direction
            // chosen below differs.
            std::expected<trace_callers::Args, korvane::json::ReadError> args = trace_callers::Args::parse(arguments);
            if (!args)
                co_return tool_support::invalid_arguments(name, args.error().text(),
                                                          ". Expected {\"symbol\":\"<name>\"}.");
            index::Direction const direction =
                kind_ == IndexToolKind::TraceCallees ? index::Direction::Callees : index::Direction::Callers;
            // The symbol is moved into the job and the depth is clamped before capture, so
            // render_trace always receives a depth of at most 5.
            auto job = [cache, working_dir, symbol = std::move(args->symbol),
                        depth = trace_tools::effective_depth(args->depth),
                        direction] { return trace_tools::render_trace(*cache, working_dir, symbol, depth, direction); };
            co_return co_await run_tool_job(*runtime_, std::move(job), failed);
        }
        case IndexToolKind::TraceChain: {
            std::expected<trace_chain::Args, korvane::json::ReadError> args = trace_chain::Args::parse(arguments);
            if (!args)
                co_return tool_support::invalid_arguments(name, args.error().text(),
                                                          ". Expected {\"from\":\"<a>\",\"to\":\"<b>\"}.");
            auto job = [cache, working_dir, args = std::move(*args)] {
                return graph_tools::trace_chain(*cache, working_dir, args.from, args.to);
            };
            co_return co_await run_tool_job(*runtime_, std::move(job), failed);
        }
        case IndexToolKind::BlastRadius:
        case IndexToolKind::FileDependencies: {
            // Both file kinds parse with blast_radius::Args, since both take a single file
            // argument.
            std::expected<blast_radius::Args, korvane::json::ReadError> args = blast_radius::Args::parse(arguments);
            if (!args)
                co_return tool_support::invalid_arguments(name, args.error().text(),
                                                          ". Expected {\"file\":\"<path>\"}.");
            // The path is resolved against the working directory and home_ before the job runs,
            // while the raw text is kept for error messages.
            fs::path file = tool_paths::resolve_path(args->file, working_dir, home_);
            bool const blast = kind_ == IndexToolKind::BlastRadius;
            auto job = [cache, working_dir, file = std::move(file), text = std::move(args->file), blast] {
                return blast ? graph_tools::blast_radius(*cache, working_dir, file, text)
                             : graph_tools::file_dependencies(*cache, working_dir, file, text);
            };
            co_return co_await run_tool_job(*runtime_, std::move(job), failed);
        }
    }
    // Only reached when the kind matches no case; it reports the task as failed under the tool's
    // name.
    co_return tool_support::task_failed(name);
}

} // namespace nimbrell::codeintel
