// The host's hook set: which middlewares and hooks every session engine receives, in which order,
// and which of them depend on the session (configured hook commands, the window, a project, the
// to-do tool, a statistics emitter). A member that is not registered leaves its place empty; the
// others keep their relative order. The members themselves live in their own modules; the session
// engine assembly (desktop/runtime/engine_assembly.hpp) builds them in this order.
//
// Hook commands are shell lines. The user's own "hooks.json" in the engine home runs as
// configured; a project's ".hooks.json" arrives with the project, so it is loaded only once the
// user trusts that project (the MCP trust store, "mcp_trust.json").
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/capabilities/cc_hooks/hooks_file.hpp"

namespace korvane::host_hooks {

// What decides the conditional members.
struct HookSetInputs {
    bool hook_commands = false; // at least one hook command is configured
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

// Where the hook entries of a session come from.
struct HookSources {
    std::filesystem::path engine_home; // "hooks.json" and "mcp_trust.json"
    std::filesystem::path working_dir; // ".hooks.json"
    std::vector<nimbrell::cc_hooks::HookEntry> plugin_entries;
};

// The entries of "hooks.json" in the engine home, then of ".hooks.json" in the working folder when
// the trust store lists that folder, then the plugins' entries. A file that is missing, unreadable
// or malformed adds nothing (and a trust store that does not read trusts nobody).
[[nodiscard]] std::vector<nimbrell::cc_hooks::HookEntry> load_hook_entries(HookSources const& sources);

// Whether the trust store in `engine_home` lists `folder`.
[[nodiscard]] bool project_trusted(std::filesystem::path const& engine_home, std::filesystem::path const& folder);

} // namespace korvane::host_hooks
