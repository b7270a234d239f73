// The `list_directory` tool: shows the model the shape of a folder as an indented tree of names,
// folders marked with a trailing "/", a few levels deep. Build, dependency, version-control and
// cache folders are shown but not entered, and the answer never holds more than 200 entries, so
// that one call stays small enough for the conversation whatever the tree holds. It only reads
// and runs beside the other reading tools of a batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.hpp"
#include "engine/capabilities/world/walk_skip.hpp"
#include "engine/capabilities/world/world.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::list {

// The engine's own data folder, never entered in the standard configuration.
inline constexpr std::string_view default_extra_skip_dir = ".nimbrell";
// The most entries an answer shows.
inline constexpr std::size_t max_entries = 200;
// The deepest level below the listed folder that is shown.
inline constexpr std::uint64_t max_depth = 5;
// The depth when the call gives none.
inline constexpr std::uint64_t default_depth = 2;

// Appends to `listing` the lines of `folder` at `level` (two blanks of indentation per level) and,
// depth first, of its subfolders down to `depth`; skipped folders get "/ (skipped)" and are not
// entered. Stops once the listing holds more than `max_entries` lines; a folder that cannot be
// listed adds nothing.
[[nodiscard]] korvane::async::Task<void> list_tree(std::shared_ptr<world::World> world, std::filesystem::path folder,
                                                   std::uint64_t level, std::uint64_t depth,
                                                   walk_skip::SkipPredicate skip, std::vector<std::string>& listing);

// The list_directory tool. Its settings are fixed at construction; calls share nothing else.
class ListDirectoryTool final : public Tool {
public:
    // `extra_skip_dir`: a further folder name that is shown but not entered (the engine's data folder).
    ListDirectoryTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world,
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
};

} // namespace nimbrell::list
