// The host's hook set: which middlewares and hooks every session engine receives, in which order,
// and which of them depend on the session (configured hook commands, the window, a project, the
// to-do tool, a statistics emitter). A member that is not registered leaves its place empty; the
// others keep their relative order. The members themselves live in their own modules; the session
// engine assembly (desktop/runtime/engine_assembly.hpp) builds them in this order.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace korvane::host_hooks {

// What decides the conditional members.
struct HookSetInputs {
    bool hook_commands = false; // at least one configured hook command may run
    bool app = false;           // the session runs in the window
    bool is_project = false;    // a project session
    bool todo = true;           // the to-do tool is enabled
    bool stats_emitter = false; // the session has a context-statistics emitter
    friend bool operator==(HookSetInputs const&, HookSetInputs const&) = default;
};

// The middleware names in registration order, conditional ones only when they apply.
[[nodiscard]] std::vector<std::string_view> middleware_order(HookSetInputs const& inputs);
// The hook names in registration order, conditional ones only when they apply.
[[nodiscard]] std::vector<std::string_view> hook_order(HookSetInputs const& inputs);

// The engine switch `NIMBRELL_TODO`: off only for "0", "off" or "false" (trimmed, ASCII case
// ignored); unset or any other value is on.
[[nodiscard]] bool todo_mode_from_env(std::optional<std::string_view> value);

} // namespace korvane::host_hooks
