/*
 * Lists, by name and in registration order, the middlewares and the hooks a session engine
 * receives. A fixed core comes first, and conditional names are spliced in at fixed points
 * according to `HookSetInputs`. The to-do switch is read through the engine's own switch parser so
 * that host and engine agree on it.
 */
#include "desktop/guards/host_hooks.hpp"

#include "engine/capabilities/tools/builtin_tools.hpp"

namespace korvane::host_hooks {

// With every input false the list has 17 names, the 10 at the start and the 7 at the end. Each
// condition that holds adds its names between those two blocks.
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
    // The three names always come together, with the two audit entries on either side of
    // `cc_hooks`.
    if (inputs.hook_commands) order.insert(order.end(), {"hook_audit_before", "cc_hooks", "hook_audit_after"});
    if (inputs.app) order.push_back("open_guard");
    // `dev_guard` needs both a window and a project. A project session without the window gets
    // neither `open_guard` nor `dev_guard`.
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
    // `context_stats` is the last name whenever it is present.
    if (inputs.stats_emitter) order.push_back("context_stats");
    return order;
}

bool todo_mode_from_env(std::optional<std::string_view> value) {
    // The same switch the engine reads when it registers its to-do tool.
    return nimbrell::tools::switch_enabled(value);
}

} // namespace korvane::host_hooks
