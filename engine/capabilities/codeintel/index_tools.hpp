// The five tools that answer from the repository code index of the call's working directory:
// `trace_callers` and `trace_callees` (a breadth-first walk of the call graph from every symbol of
// a name), `trace_chain` (the shortest call chain between two symbols), `blast_radius` (which
// files depend on a file, directly and within three levels) and `file_dependencies` (which files a
// file uses and which use it). The five tools of one registration share one `CodeIndexCache`, so
// a tree that did not change is not read again between calls. The bodies are public for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "engine/capabilities/codeintel/index_build.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::codeintel {

namespace trace_tools {
// The walk from every symbol named `symbol` over callee (caller) edges, `depth` levels deep.
[[nodiscard]] ToolResult render_trace(index::CodeIndexCache& cache, std::filesystem::path const& working_dir,
                                      std::string_view symbol, std::uint64_t depth, index::Direction direction);
// The depth a trace walks: 3 when none is given, at most 5.
[[nodiscard]] std::uint64_t effective_depth(std::optional<std::uint64_t> depth);
} // namespace trace_tools

namespace graph_tools {
[[nodiscard]] ToolResult trace_chain(index::CodeIndexCache& cache, std::filesystem::path const& working_dir,
                                     std::string_view from, std::string_view to);
// `file` is the resolved path; `file_text` the argument as the model wrote it.
[[nodiscard]] ToolResult blast_radius(index::CodeIndexCache& cache, std::filesystem::path const& working_dir,
                                      std::filesystem::path const& file, std::string_view file_text);
[[nodiscard]] ToolResult file_dependencies(index::CodeIndexCache& cache, std::filesystem::path const& working_dir,
                                           std::filesystem::path const& file, std::string_view file_text);
} // namespace graph_tools

// Which of the five a tool object is.
enum class IndexToolKind : std::uint8_t { TraceCallers, TraceCallees, TraceChain, BlastRadius, FileDependencies };

// One of the five tools; all share the registration's cache.
class IndexTool final : public Tool {
public:
    IndexTool(IndexToolKind kind, korvane::async::Runtime& runtime, std::shared_ptr<index::CodeIndexCache> cache,
              std::optional<std::filesystem::path> home);
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    IndexToolKind kind_;
    korvane::async::Runtime* runtime_;
    std::shared_ptr<index::CodeIndexCache> cache_;
    std::optional<std::filesystem::path> home_;
};

} // namespace nimbrell::codeintel
