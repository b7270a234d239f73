// Answers from language servers about one source file, for the model: where the symbol at a
// position is defined, where it is referenced, the hover text there, and the file's diagnostics.
//
// The query checks its arguments, reads the file (at most 4 MiB, inside the workspace), brings the
// server's copy up to date through the manager and sends one request. When no server can answer
// (none configured, not installed, failed, timed out, closed), the answer is an ordinary result
// that tells the model to fall back to the text tools and not to retry. The `diagnostics` tool is
// what hosts register: with a file path it runs the query's diagnostics operation; without one it
// lists what every running server has published.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/codeintel/lsp/manager.hpp"
#include "engine/capabilities/codeintel/lsp/records.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

namespace lsp_tool {

// The most locations or diagnostics a query lists, the hover cut, and the largest file queried.
inline constexpr std::size_t kListLimit = 200;
inline constexpr std::size_t kHoverLimit = 12000;
inline constexpr std::size_t kFileLimit = 4194304;

// "LSP unavailable: <reason>. Fall back to read_symbol, ..." as an ordinary result.
[[nodiscard]] ToolResult unavailable_result(std::string_view reason);

// "<relative path>:<line>:<column>" for the first `limit` locations.
[[nodiscard]] std::vector<std::string> location_lines(std::vector<LspLocation> const& locations, std::size_t limit,
                                                      std::filesystem::path const& workspace);

// The diagnostic lines of the first `limit` diagnostics, paths relative to the workspace.
[[nodiscard]] std::vector<std::string> diagnostic_lines(std::vector<LspDiagnostic> const& diagnostics,
                                                        std::size_t limit, std::filesystem::path const& workspace);

// "No semantic <label> found." or "Found <n> semantic <label>:" and at most 200 lines.
[[nodiscard]] std::string render_locations(std::string_view label, std::vector<LspLocation> const& locations,
                                           std::filesystem::path const& workspace);

// The text of a hover reply: its `contents` (strings, `value` objects, lists of them).
[[nodiscard]] std::string hover_reply_text(korvane::json::Value const& reply);

// Sorts by severity (errors first), then line, then column.
void sort_diagnostics(std::vector<LspDiagnostic>& diagnostics);

} // namespace lsp_tool

// The language-server query over one shared manager.
class LspTool {
public:
    LspTool(std::shared_ptr<LspManager> manager, std::optional<std::filesystem::path> home);

    // Runs one query from its JSON argument text (operation, file_path, line, character, severity).
    [[nodiscard]] korvane::async::Task<ToolResult> run_query(std::string arguments, ToolContext context) const;

private:
    std::shared_ptr<LspManager> manager_;
    std::optional<std::filesystem::path> home_;
};

// The `diagnostics` tool.
class DiagnosticsTool final : public Tool {
public:
    DiagnosticsTool(std::shared_ptr<LspManager> manager, std::optional<std::filesystem::path> home);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<LspManager> manager_;
    LspTool query_;
};

} // namespace nimbrell
