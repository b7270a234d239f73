// Adds the code-intelligence tools to a tool map, in this order: the three that read the project's
// text alone (`list_symbols`, `read_symbol`, `find_references`), then the five that answer from the
// repository code index (`trace_callers`, `trace_callees`, `trace_chain`, `blast_radius`,
// `file_dependencies`). The five share one index cache, created by each call, whose walk leaves
// out the walking tools' default folders and the engine's project folder. The language-server
// tools are registered beside these by their own function, right after this one.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/capabilities/world/gitignore.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::codeintel {

// The names of the eight tools, in registration order (a list of names only; it registers nothing).
inline constexpr std::array<std::string_view, 8> tool_names = {
    "list_symbols",  "read_symbol", "find_references", "trace_callers",
    "trace_callees", "trace_chain", "blast_radius",    "file_dependencies",
};

// Registers the eight tools into `registry` (a tool of the same name is replaced). `runtime`
// must outlive them; `project_dir_name` is the engine's folder inside a project (".nimbrell").
void register_tools(ToolMap& registry, korvane::async::Runtime& runtime, std::string project_dir_name,
                    world::GitEnvironment user_folders = world::GitEnvironment::from_process());

} // namespace nimbrell::codeintel
