/*
 * Builds the engine's built-in tools and its approval middleware. register_builtin_tools creates
 * the file, shell, search, structural-search and code-intelligence tools, handing the async
 * runtime and a fresh local world to each one that needs them. It adds the to-do, question and
 * memory tools only when BuiltinToolSwitches allows, and those switches come from environment
 * variables through switch_enabled. Separate functions add the skill, language-server and web
 * tools. build_approval_layer makes four gates from one set of settings, and add_approval_layer
 * installs them on an EngineBuilder in a fixed order.
 */
#include "engine/capabilities/tools/builtin_tools.hpp"

#include <cstdlib>
#include <utility>

#include "base/text/utf8.hpp"
#include "engine/capabilities/codeintel/lsp/lsp_tool.hpp"
#include "engine/capabilities/codeintel/lsp/manager.hpp"
#include "engine/capabilities/codeintel/register_tools.hpp"
#include "engine/capabilities/memory/memory_tool.hpp"
#include "engine/capabilities/tools/ast_grep/ast_grep_tool.hpp"
#include "engine/capabilities/tools/bash/background.hpp"
#include "engine/capabilities/tools/bash/bash_tool.hpp"
#include "engine/capabilities/tools/edit/edit_file.hpp"
#include "engine/capabilities/tools/glob/glob_tool.hpp"
#include "engine/capabilities/tools/grep/grep_tool.hpp"
#include "engine/capabilities/tools/list/list_directory.hpp"
#include "engine/capabilities/tools/read/read_file.hpp"
#include "engine/capabilities/tools/request_user_input/request_user_input.hpp"
#include "engine/capabilities/tools/search_replace/search_replace.hpp"
#include "engine/capabilities/tools/todowrite/todowrite.hpp"
#include "engine/capabilities/tools/use_skill/use_skill.hpp"
#include "engine/capabilities/tools/web_fetch/web_fetch.hpp"
#include "engine/capabilities/tools/write/write_file.hpp"
#include "engine/capabilities/world/world.hpp"

namespace nimbrell::tools {

namespace {

// An unset variable gives no value, while a set but empty one gives an empty view; the view refers
// to the storage getenv returns.
std::optional<std::string_view> env_value(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

} // namespace

// A switch is on unless its value, trimmed and lower-cased in ASCII, is exactly 0, off or false. "
// OFF " turns it off, while "no", an empty value, an unset variable or bytes that are not valid
// UTF-8 leave it on.
bool switch_enabled(std::optional<std::string_view> value) {
    if (!value || !korvane::text::is_valid_utf8(*value)) return true;
    std::string const word = korvane::text::ascii_lower(korvane::text::trim(*value));
    return word != "0" && word != "off" && word != "false";
}

BuiltinToolSwitches BuiltinToolSwitches::from_environment() {
    BuiltinToolSwitches switches;
    // Each optional tool reads its own variable, so each can be turned off independently.
    switches.todowrite = switch_enabled(env_value("NIMBRELL_TODO"));
    switches.request_user_input = switch_enabled(env_value("NIMBRELL_REQUEST_USER_INPUT"));
    switches.memory = switch_enabled(env_value("NIMBRELL_MEMORY_TOOL"));
    return switches;
}

void register_builtin_tools(ToolMap& registry, korvane::async::Runtime& runtime, EngineDirs const& dirs,
                            BuiltinToolOptions options) {
    // Every tool that holds a world gets one of its own.
    auto world = [&] { return world::default_local_world(runtime, options.user_folders); };
    // A caller-supplied opener takes precedence; without one, the system opener is built on the
    // runtime.
    std::shared_ptr<open_file::DesktopOpener> opener =
        options.opener ? options.opener : open_file::system_opener(runtime);

    tool::register_tool(registry, std::make_shared<read::ReadFileTool>(runtime, world(), options.images));
    tool::register_tool(registry, std::make_shared<write::WriteFileTool>(runtime, world()));
    tool::register_tool(registry, std::make_shared<edit::EditFileTool>(runtime, world()));
    tool::register_tool(registry, std::make_shared<list::ListDirectoryTool>(runtime, world(), dirs.global_dir_name));
    tool::register_tool(registry,
                        std::make_shared<open_file::OpenFileTool>(std::move(opener), options.user_folders.home));

    // The shell tools share one runner; the background-job tools share the process's job table.
    bash::ShellToolSettings shell;
    // The credential guard comes from the engine home and the project directory name, the same
    // inputs build_approval_layer uses for its gates.
    shell.guard = sensitive_path::build_credential_guard(dirs.home, dirs.project_dir_name);
    shell.user_home = options.user_folders.home;
    // The settings are moved in and replaced by the returned value, so both shell tools below
    // receive them as attach_default_shell left them.
    shell = bash::attach_default_shell(std::move(shell), runtime);
    tool::register_tool(registry, std::make_shared<bash::BashTool>(shell));
    tool::register_tool(registry, std::make_shared<bash::BashStartTool>(runtime, shell));
    tool::register_tool(registry, std::make_shared<bash::BashPollTool>());
    tool::register_tool(registry, std::make_shared<bash::BashKillTool>());

    grep::GrepSettings grep_settings;
    grep_settings.extra_skip_dir = dirs.global_dir_name;
    grep_settings.project_dir_name = dirs.project_dir_name;
    // The engine home is the only entry in engine_homes, and the global directory name is the
    // extra directory to skip.
    grep_settings.engine_homes = {dirs.home};
    tool::register_tool(registry, std::make_shared<grep::GrepTool>(runtime, world(), std::move(grep_settings)));
    tool::register_tool(registry, std::make_shared<glob::GlobTool>(runtime, world(), dirs.global_dir_name));

    tool::register_tool(registry, std::make_shared<search_replace::SearchReplaceTool>(world(), dirs.global_dir_name));

    // Structural search, then the switchable to-do list, question tool and memory
    // (`options.switches` decides those three).
    ast_grep::AstGrepSettings ast_grep_settings;
    ast_grep_settings.home = options.user_folders.home;
    tool::register_tool(registry, std::make_shared<ast_grep::AstGrepTool>(runtime, std::move(ast_grep_settings)));
    // The to-do list keeps no state in the tool: it lives in the conversation's calls.
    if (options.switches.todowrite) tool::register_tool(registry, std::make_shared<todo::TodoWriteTool>());
    if (options.switches.request_user_input)
        tool::register_tool(registry, std::make_shared<request_user_input::RequestUserInputTool>());
    // Memory: the global file lives in the engine home.
    if (options.switches.memory)
        tool::register_tool(registry, std::make_shared<MemoryTool>(runtime, dirs.home, dirs.project_dir_name));

    // The code-intelligence tools: symbols, references and the code-index tools. The language-server
    // tool (`diagnostics`) is registered by its own function, with the manager its host keeps.
    codeintel::register_tools(registry, runtime, dirs.project_dir_name, options.user_folders);
}

void register_skill_tools(ToolMap& registry, korvane::async::Runtime& runtime,
                          std::shared_ptr<SkillCatalogue const> catalogue) {
    // The catalogue pointer is copied for UseSkillTool and then moved into ListSkillsTool, so both
    // tools refer to the same catalogue.
    tool::register_tool(registry, std::make_shared<use_skill::UseSkillTool>(runtime, catalogue));
    tool::register_tool(registry, std::make_shared<use_skill::ListSkillsTool>(std::move(catalogue)));
}

std::shared_ptr<LspManager> register_language_server_tools(ToolMap& registry, korvane::async::Runtime& runtime,
                                                           BuiltinToolOptions const& options) {
    constexpr std::uint64_t settle_ms = 350;
    // The manager is held by the diagnostics tool and also returned, so the caller keeps its own
    // reference.
    auto manager = lsp_manager::new_manager(runtime, lsp::default_server_table(), settle_ms);
    tool::register_tool(registry, std::make_shared<DiagnosticsTool>(manager, options.user_folders.home));
    return manager;
}

void register_web_tools(ToolMap& registry, korvane::async::Runtime& runtime, web_search::WebSearchTool search,
                        bool with_fetch) {
    // Fetching is optional, but the search tool is always registered and takes the given search
    // value by move.
    if (with_fetch) tool::register_tool(registry, std::make_shared<web_fetch::WebFetchTool>(runtime));
    tool::register_tool(registry, std::make_shared<web_search::WebSearch>(runtime, std::move(search)));
}

ApprovalLayer build_approval_layer(korvane::async::Runtime& runtime, ApprovalLayerSettings settings) {
    sensitive_path::CredentialGuard guard =
        sensitive_path::build_credential_guard(settings.dirs.home, settings.dirs.project_dir_name);

    open_file::GuardSettings open_settings;
    open_settings.working_dir = settings.working_dir;
    open_settings.workspace_roots = settings.workspace_roots;
    open_settings.user_home = settings.user_home;
    open_settings.allow_web_addresses = settings.allow_web_addresses;

    write_approval::WriteGateSettings write_settings;
    write_settings.working_dir = settings.working_dir;
    write_settings.workspace_roots = settings.workspace_roots;
    // Explicit temp roots take precedence; otherwise approval::temp_roots supplies them.
    write_settings.temp_roots = settings.temp_roots ? std::move(*settings.temp_roots) : approval::temp_roots();
    write_settings.user_home = settings.user_home;

    ApprovalLayer layer;
    layer.open_file_guard = open_file::approval_guard_new(runtime, std::move(open_settings));
    // The read gate is built from the guard before the guard is moved into the write gate on the
    // next line; the reverse order would hand build_read_gate a moved-from guard.
    layer.sensitive_read_gate = sensitive_path::build_read_gate(guard);
    layer.write_gate = write_approval::build_gate(runtime, std::move(write_settings), std::move(guard));
    layer.approval_gate = approval::build_gate();
    return layer;
}

EngineBuilder add_approval_layer(EngineBuilder builder, ApprovalLayer const& layer) {
    // The layers are added in the order open-file guard, sensitive-read gate, write gate, approval
    // gate, with the builder moved through each call and the last result returned.
    builder = engine::builder_add_middleware(std::move(builder), layer.open_file_guard);
    builder = engine::builder_add_middleware(std::move(builder), layer.sensitive_read_gate);
    builder = engine::builder_add_middleware(std::move(builder), layer.write_gate);
    return engine::builder_add_middleware(std::move(builder), layer.approval_gate);
}

} // namespace nimbrell::tools
