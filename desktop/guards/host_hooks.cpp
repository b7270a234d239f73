#include "desktop/guards/host_hooks.hpp"

#include "base/io/atomic_file.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/jsonc/jsonc.hpp"
#include "engine/capabilities/mcp/trust_store.hpp"
#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace korvane::host_hooks {
namespace {

void append_file_entries(std::filesystem::path const& file, std::vector<nimbrell::cc_hooks::HookEntry>& out) {
    auto text = io::read_file(file);
    if (!text) return;
    auto parsed = nimbrell::cc_hooks::HooksFile::from_json_text(nimbrell::jsonc::strip_comments(*text));
    if (!parsed) return;
    for (auto const& [name, entry] : parsed->hooks) out.push_back(entry);
}

} // namespace

std::vector<std::string_view> middleware_order(HookSetInputs const& inputs) {
    std::vector<std::string_view> order = {"truncated_args_guard",
                                           "repair",
                                           "user_input_args",
                                           "spill",
                                           "output_truncator",
                                           "telemetry",
                                           "loop_guard",
                                           "narration_loop",
                                           "plan_mode",
                                           "app_credential_guard"};
    if (inputs.hook_commands) order.insert(order.end(), {"hook_audit_before", "cc_hooks", "hook_audit_after"});
    if (inputs.app) order.push_back("open_guard");
    if (inputs.app && inputs.is_project) order.push_back("dev_guard");
    order.insert(order.end(), {"open_file", "sensitive_path", "ai_write_metadata", "confirm_gate", "write_approval",
                               "delete_guard", "approval"});
    return order;
}

std::vector<std::string_view> hook_order(HookSetInputs const& inputs) {
    std::vector<std::string_view> order = {"loop_guard",     "narration_loop",  "plan_mode",       "current_date",
                                           "memory_section", "session_context", "project_folders", "skill_catalog",
                                           "project_layout", "active_model"};
    if (inputs.todo) order.insert(order.end(), {"todo_nudges", "todo_eager"});
    if (inputs.hook_commands) order.insert(order.end(), {"cc_hooks", "hook_audit"});
    order.insert(order.end(), {"persist", "telemetry"});
    if (inputs.stats_emitter) order.push_back("context_stats");
    return order;
}

bool todo_mode_from_env(std::optional<std::string_view> value) {
    // The same switch the engine reads when it registers its to-do tool.
    return nimbrell::tools::switch_enabled(value);
}

bool project_trusted(std::filesystem::path const& engine_home, std::filesystem::path const& folder) {
    auto text = io::read_file(engine_home / "mcp_trust.json");
    if (!text) return false;
    auto store = nimbrell::mcp::TrustStore::from_json_text(*text);
    if (!store) return false;
    return store->projects.contains(nimbrell::tool_paths::path_fingerprint(folder));
}

std::vector<nimbrell::cc_hooks::HookEntry> load_hook_entries(HookSources const& sources) {
    std::vector<nimbrell::cc_hooks::HookEntry> entries;
    append_file_entries(sources.engine_home / "hooks.json", entries);
    // A project's hook commands arrive with the project: they run only once the user trusts it.
    if (project_trusted(sources.engine_home, sources.working_dir))
        append_file_entries(sources.working_dir / ".hooks.json", entries);
    entries.insert(entries.end(), sources.plugin_entries.begin(), sources.plugin_entries.end());
    return entries;
}

} // namespace korvane::host_hooks
