// The `list_symbols` and `read_symbol` tools: the structure of one source file without reading
// all of it. `list_symbols` lists a file's definitions with their line ranges; `read_symbol`
// returns the whole source of one definition, chosen by its exact name, as numbered lines. Both
// parse the file afresh on every call and keep nothing; the blocking bodies are public for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::codeintel {

namespace list_symbols {
// The answer for the file at `resolved`, which the model wrote as `file_path`.
[[nodiscard]] ToolResult run_blocking(std::filesystem::path const& resolved, std::string_view file_path);
} // namespace list_symbols

namespace read_symbol {
// The answer for `symbol` in the file at `resolved`, which the model wrote as `file_path`.
[[nodiscard]] ToolResult run_blocking(std::filesystem::path const& resolved, std::string_view file_path,
                                      std::string_view symbol);
} // namespace read_symbol

// The `list_symbols` tool; holds nothing but where to run and the home for "~".
class ListSymbolsTool final : public Tool {
public:
    ListSymbolsTool(korvane::async::Runtime& runtime, std::optional<std::filesystem::path> home);
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::optional<std::filesystem::path> home_;
};

// The `read_symbol` tool.
class ReadSymbolTool final : public Tool {
public:
    ReadSymbolTool(korvane::async::Runtime& runtime, std::optional<std::filesystem::path> home);
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::optional<std::filesystem::path> home_;
};

} // namespace nimbrell::codeintel
