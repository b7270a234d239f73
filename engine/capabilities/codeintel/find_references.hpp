// The `find_references` tool: every line of a tree (or of one file) in which a name occurs as a
// whole word, with its file and line number. Plain text search, no syntax tree and no index, so it
// serves every language and every text file: the walk honours ignore files and skips hidden
// entries, and files that are not UTF-8 drop out. At most 200 lines; the search stops at the 200th.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::codeintel {

namespace find_references {

// Result lines collected before the search stops.
inline constexpr std::size_t max_results = 200;
// Characters of a line's content shown before it is cut.
inline constexpr std::size_t max_content_chars = 300;

// Whether `symbol` occurs in `line` with no word character (a Unicode letter or digit, or "_")
// right before or after it.
[[nodiscard]] bool line_has_word(std::string_view line, std::string_view symbol);

// The search below `root` (resolved from `path_text`, which the answer shows). Blocking.
[[nodiscard]] ToolResult search(std::filesystem::path const& root, std::string_view path_text, std::string_view symbol,
                                world::GitEnvironment const& user_folders);

} // namespace find_references

// The tool; stateless but for where it runs and the user's folders.
class FindReferencesTool final : public Tool {
public:
    FindReferencesTool(korvane::async::Runtime& runtime, world::GitEnvironment user_folders);
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    world::GitEnvironment user_folders_;
};

} // namespace nimbrell::codeintel
