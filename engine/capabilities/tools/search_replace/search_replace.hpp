// The `search_replace` tool: project-wide renames. One call replaces every occurrence of a text
// (or of a regular expression, with "$1"/"${name}" group references) in every matching file under
// a folder and reports the count per file. All files are read and transformed first; only then are
// the changed ones written, each replaced atomically. The walk follows the ignore rules and skips
// dependency and build folders; files that are not UTF-8 text (or hold NUL bytes) are left alone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/world/world.hpp"
#include "engine/kernel/tool.hpp"

namespace re2 {
class RE2;
}

namespace nimbrell::search_replace {

// A file pattern: "*", "?" (both also across "/"), "[...]", "{a,b}", "**"; backslashes read as "/".
class FileGlob {
public:
    [[nodiscard]] static std::expected<FileGlob, std::string> compile(std::string_view pattern);
    // Whether the file at `relative` (its path below the root, "/" separated) matches: the whole
    // path when the pattern holds a "/", else its last name.
    [[nodiscard]] bool matches(std::string_view relative) const;

private:
    std::shared_ptr<re2::RE2 const> program_;
    bool has_slash_ = false;
};

// A file's new text and the number of replacements; none when nothing changes.
struct Replaced {
    std::string text;
    std::size_t count = 0;
};
[[nodiscard]] std::optional<Replaced> replace_in_text(std::string_view text, re2::RE2 const* expression,
                                                      std::string_view search, std::string_view replace);

class SearchReplaceTool final : public Tool {
public:
    SearchReplaceTool(std::shared_ptr<world::World> world, std::string extra_skip_dir);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    // Every call: it may change many files.
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<world::World> world_;
    std::string extra_skip_dir_;
};

} // namespace nimbrell::search_replace
