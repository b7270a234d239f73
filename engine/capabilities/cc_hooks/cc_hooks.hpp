// The hook object of one session engine: runs the configured hook commands on the engine's events
// and turns their answers into the kernel's decisions. As a middleware it runs the PreToolUse hooks
// before every tool call (allow, block, rewrite the arguments, or ask the user through the host)
// and the PostToolUse / PostToolUseFailure hooks after it (replace the result, add a note); as a
// hook it runs the SessionStart, UserPromptSubmit, Stop / StopFailure and SessionEnd hooks (add
// context, refuse a prompt, or just be told). One instance is registered as both, so the map that
// remembers which tool each pending call belongs to is shared by the two steps of a call.
//
// The hooks of a tool call run one after another (a block stops the rest); those of the other
// events start together and their answers are used in list order. No hook failure reaches the
// session: a hook that cannot start, times out or prints nothing useful is skipped.
//
// Safety: a project's ".hooks.json" comes with the project's files and can run any program, so its
// hooks run only once the user trusts the project (the MCP trust store); until then they are held
// back and reported, never dropped in silence. The user's own "hooks.json" and plugin hooks run as
// configured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/capabilities/cc_hooks/hooks_file.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/hook.hpp"
#include "engine/kernel/middleware.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell::cc_hooks {

// One hook's verdict before a tool call, in rising urgency.
struct HookVerdict {
    enum class Kind : std::uint8_t { Pass, Allow, Ask, Block };
    Kind kind = Kind::Pass;
    std::optional<std::string> text; // Allow: optional note; Block: the reason
    bool operator==(HookVerdict const&) const = default;
};

// Whether `a` is strictly more urgent than `b` (ties go to the newer verdict).
[[nodiscard]] bool more_urgent_verdict(HookVerdict const& a, HookVerdict const& b);

// Where a session's hooks come from.
struct HookSetSources {
    std::filesystem::path user_dir;    // the engine data folder: "hooks.json" and the trust store
    std::filesystem::path project_dir; // the session's working folder: ".hooks.json"
    std::vector<ConfiguredHook> plugin_hooks;
};

// A session's hooks after the trust decision.
struct HookSet {
    std::vector<ConfiguredHook> hooks;             // to run: the user's, the trusted project's, the plugins'
    std::vector<ConfiguredHook> waiting_for_trust; // the project's, held back until it is trusted
    std::vector<HookWarning> warnings;             // problems met reading, and the held-back notice
};

// The warning that names an untrusted project's held-back hooks file; `detail` is their number.
inline constexpr std::string_view kWaitingForTrustWarning =
    "project hooks wait for trust — they will not run until the project is trusted";

// Reads the hooks files and splits off the project's hooks when the project is not trusted.
[[nodiscard]] HookSet build_hook_set(HookSetSources const& sources);

class CcHooks final : public Hook, public Middleware {
public:
    // `runtime` runs the commands and must outlive the object.
    CcHooks(korvane::async::Runtime& runtime, std::vector<ConfiguredHook> hooks,
            std::filesystem::path const& project_dir);

    // Sets the id sent as "session_id".
    CcHooks& with_session_id(std::string session_id);

    [[nodiscard]] std::vector<ConfiguredHook> const& hooks() const { return hooks_; }
    [[nodiscard]] std::string const& project_dir_text() const { return project_dir_; }
    [[nodiscard]] bool has_tool_result_hooks() const { return has_tool_result_hooks_; }

    korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;
    korvane::async::Task<std::optional<std::string>> after_tool(ToolResult& result,
                                                                std::shared_ptr<Tool> const& tool) override;

    korvane::async::Task<void> on_session_start(std::vector<Message>& conversation, bool resumed) override;
    korvane::async::Task<std::optional<std::string>> on_user_prompt(std::string& prompt) override;
    korvane::async::Task<void> on_turn_end(std::span<Message const> conversation, StopReason reason) override;
    korvane::async::Task<void> on_session_end(std::span<Message const> conversation) override;

    // Remembers `call`'s tool for the after-call step when tool-result hooks exist and the call
    // may run (`verdict` is Pass or Allow).
    void remember_pending_call(ToolCall const& call, HookVerdict const& verdict);

private:
    // Runs the hooks of `event` (all of them, started together) and waits for every one.
    korvane::async::Task<void> run_and_ignore(HookEvent event, korvane::json::Value payload);

    korvane::async::Runtime* runtime_;
    std::vector<ConfiguredHook> hooks_;
    std::string project_dir_;
    std::string session_id_;
    bool has_tool_result_hooks_ = false;
    std::mutex pending_lock_; // held for one insertion or removal
    std::unordered_map<std::string, std::string> pending_;
};

// The hook object of a session: none when `set` has no hooks to run.
[[nodiscard]] std::shared_ptr<CcHooks> make_cc_hooks(korvane::async::Runtime& runtime, HookSet const& set,
                                                     std::filesystem::path const& project_dir, std::string session_id);

// Registers `hooks` on `builder` as a middleware and as a hook (the same instance).
[[nodiscard]] EngineBuilder add_cc_hooks(EngineBuilder builder, std::shared_ptr<CcHooks> const& hooks);

} // namespace nimbrell::cc_hooks
