/*
 * Registers the code-intelligence tools. The three text-reading tools get the runtime and the
 * user's folders, or just the home folder. One index cache is then built and shared by an
 * IndexTool of each of five kinds, so those five answer from a single index.
 */
#include "engine/capabilities/codeintel/register_tools.hpp"

#include <memory>
#include <utility>

#include "engine/capabilities/codeintel/find_references.hpp"
#include "engine/capabilities/codeintel/index_build.hpp"
#include "engine/capabilities/codeintel/index_tools.hpp"
#include "engine/capabilities/codeintel/symbol_tools.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace nimbrell::codeintel {

void register_tools(ToolMap& registry, korvane::async::Runtime& runtime, std::string project_dir_name,
                    world::GitEnvironment user_folders) {
    tool::register_tool(registry, std::make_shared<ListSymbolsTool>(runtime, user_folders.home));
    tool::register_tool(registry, std::make_shared<ReadSymbolTool>(runtime, user_folders.home));
    tool::register_tool(registry, std::make_shared<FindReferencesTool>(runtime, user_folders));
    // The walk filter skips the engine's project folder by name; the cache keeps a pointer to
    // runtime.
    auto cache = std::make_shared<index::CodeIndexCache>(walk_skip::make_skip_filter(std::move(project_dir_name)),
                                                         &runtime, user_folders);
    // This list's order is the registration order of the five index tools.
    for (IndexToolKind const kind :
         {IndexToolKind::TraceCallers, IndexToolKind::TraceCallees, IndexToolKind::TraceChain,
          IndexToolKind::BlastRadius, IndexToolKind::FileDependencies})
        tool::register_tool(registry, std::make_shared<IndexTool>(kind, runtime, cache, user_folders.home));
}

} // namespace nimbrell::codeintel
