// The `glob` tool: finds files by name pattern ("**/*.rs", "src/**/*.ts") under a base folder and
// answers with a sorted list of paths relative to the call's working directory. The walk is the
// world's, so it sees exactly what grep and the world's file listing see: ignore files honoured,
// hidden entries and the build, cache and version-control folders left out, links to folders not
// followed.
//
// A pattern may carry its own base: an absolute or "~"-relative folder written before the first
// wildcard ("/proj/src/**/*.rs", "~/notes/*.md") becomes the base folder and replaces `path`.
// Relative directory parts ("src/**/*.ts") stay in the pattern and are matched below the base.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "engine/capabilities/world/glob_pattern_cache.hpp"
#include "engine/capabilities/world/walk_skip.hpp"
#include "engine/capabilities/world/world.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::glob {

// The engine's own data folder, never entered by the walking tools in the standard configuration.
inline constexpr std::string_view default_extra_skip_dir = ".nimbrell";

// Where a pattern says to search: its own absolute or home-relative folder, when it writes one.
struct PatternBase {
    std::optional<std::filesystem::path> base; // none: the pattern carries no base of its own
    std::string pattern;                       // what is left to match below the base
};

// Splits an absolute or "~"-relative folder off `pattern` (see the header comment): the part
// before the last "/" or "\" that precedes the first of "*", "?", "[", "{" becomes the base,
// the rest (backslashes turned into "/", "*" when empty) the pattern. Otherwise the pattern is
// returned unchanged with no base. "~" expands to `home`.
[[nodiscard]] PatternBase split_pattern_base(std::string_view pattern,
                                             std::optional<std::filesystem::path> const& home);

// The glob tool. Its settings are fixed at construction; calls share nothing else but the cache of
// compiled patterns.
class GlobTool final : public Tool {
public:
    // `extra_skip_dir`: a further folder name the walk never enters (the engine's data folder).
    GlobTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world,
             std::string extra_skip_dir = std::string(default_extra_skip_dir));

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool is_read_only() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<world::World> world_;
    walk_skip::SkipPredicate skip_dir_;
    std::shared_ptr<world::GlobPatternCache> patterns_;
};

} // namespace nimbrell::glob
