// The engine's built-in tool set and its approval layer: what every host (a desktop session, a
// chat-bot session, the review runner) gives an engine it assembles.
//
//   auto map = nimbrell::new_tool_map();
//   tools::register_builtin_tools(*map, runtime, /*images=*/false, dirs);   // + the host's own tools
//   auto layer = tools::build_approval_layer(runtime, {dirs, working_dir, workspace_roots, ...});
//   builder = tools::add_approval_layer(std::move(builder), layer);          // host middlewares may follow
//
// Three tools can be switched off by environment variables (`NIMBRELL_TODO`,
// `NIMBRELL_REQUEST_USER_INPUT`, `NIMBRELL_MEMORY_TOOL` holding "0", "off" or "false"); they are
// read once, when `BuiltinToolSwitches::from_environment` runs.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/skills/skill_catalogue.hpp"
#include "engine/capabilities/tools/approval/approval.hpp"
#include "engine/capabilities/tools/approval/sensitive_path.hpp"
#include "engine/capabilities/tools/approval/write_approval.hpp"
#include "engine/capabilities/tools/open_file/open_file.hpp"
#include "engine/capabilities/tools/web_search/web_search.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

class LspManager;

// The engine's folders, handed to every tool that must know them.
struct EngineDirs {
    std::filesystem::path home;                 // the engine home (`NIMBRELL_HOME`, else the desktop home)
    std::string global_dir_name = ".nimbrell";  // the engine's own folder inside the home
    std::string project_dir_name = ".nimbrell"; // the engine's own folder inside a project
    friend bool operator==(EngineDirs const&, EngineDirs const&) = default;
};

namespace tools {

// Which of the switchable tools are registered.
struct BuiltinToolSwitches {
    bool todowrite = true;
    bool request_user_input = true;
    bool memory = true;

    // The switches as this process's environment sets them.
    [[nodiscard]] static BuiltinToolSwitches from_environment();
};

// Whether a switch variable's value leaves its tool on: off only for "0", "off" or "false" once
// trimmed of white space and lower-cased (ASCII); unset, empty, not UTF-8 or anything else is on.
[[nodiscard]] bool switch_enabled(std::optional<std::string_view> value);

// The built-in tool names hosts may refer to (a list of names only; it registers nothing).
inline constexpr std::array<std::string_view, 14> builtin_tool_names = {
    "read_file", "write_file",     "edit_file", "list_directory", "open_file",    "bash",   "grep",
    "glob",      "search_replace", "ast_grep",  "todowrite",      "fetch_output", "memory", "request_user_input",
};

// What the registration needs besides the map and the folders.
struct BuiltinToolOptions {
    bool images = false; // read_file returns images as visual content (hosts pass no)
    BuiltinToolSwitches switches = BuiltinToolSwitches::from_environment();
    world::GitEnvironment user_folders = world::GitEnvironment::from_process(); // "~", git's excludes
    std::shared_ptr<open_file::DesktopOpener> opener;                           // null: the system opener
};

// Creates every built-in tool with its settings and inserts it into `registry` (a tool already
// registered under the same name is replaced). `runtime` must outlive the tools.
void register_builtin_tools(ToolMap& registry, korvane::async::Runtime& runtime, EngineDirs const& dirs,
                            BuiltinToolOptions options = {});

// Adds `use_skill` and `list_skills` over the session's skill catalogue, which hosts offer beside
// the built-in tools.
void register_skill_tools(ToolMap& registry, korvane::async::Runtime& runtime,
                          std::shared_ptr<SkillCatalogue const> catalogue);

// Adds `diagnostics`, the language-server query, over a new manager of the default server table
// with a diagnostics settle pause of 350 ms; returns the manager (its servers run while it lives).
std::shared_ptr<LspManager> register_language_server_tools(ToolMap& registry, korvane::async::Runtime& runtime,
                                                           BuiltinToolOptions const& options = {});

// Adds `web_fetch` and `web_search` (configured by `search`), which hosts offer beside the built-in
// tools: a desktop session and a chat-bot session add both, the review runner only `web_search`.
void register_web_tools(ToolMap& registry, korvane::async::Runtime& runtime, web_search::WebSearchTool search,
                        bool with_fetch = true);

// The settings of a session's approval layer.
struct ApprovalLayerSettings {
    EngineDirs dirs;
    std::filesystem::path working_dir;                  // the session's working folder
    std::vector<std::filesystem::path> workspace_roots; // the project's folders; none: the working folder
    // "~" in paths, and the profile whose ".ssh", ".aws" and ".gnupg" are never written unasked.
    std::optional<std::filesystem::path> user_home = world::GitEnvironment::from_process().home;
    bool allow_web_addresses = false; // open model-chosen web addresses without asking
    // The temporary folders writes may go to unasked; none: `approval::temp_roots()`.
    std::optional<std::vector<std::filesystem::path>> temp_roots;
};

// The four middlewares of the approval layer, in the order the engine must run them.
struct ApprovalLayer {
    std::shared_ptr<open_file::OpenFileGuard> open_file_guard;
    std::shared_ptr<sensitive_path::SensitiveReadGate> sensitive_read_gate;
    std::shared_ptr<write_approval::WriteApprovalGate> write_gate;
    std::shared_ptr<ApprovalGate> approval_gate;
};

// A fresh approval layer (empty grant sets) for one session engine.
[[nodiscard]] ApprovalLayer build_approval_layer(korvane::async::Runtime& runtime, ApprovalLayerSettings settings);

// Appends the layer's middlewares to `builder` in their order: open-file guard, sensitive-read
// gate, write gate, approval gate.
[[nodiscard]] EngineBuilder add_approval_layer(EngineBuilder builder, ApprovalLayer const& layer);

} // namespace tools
} // namespace nimbrell
