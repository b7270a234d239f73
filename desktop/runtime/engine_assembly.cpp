#include "desktop/runtime/engine_assembly.hpp"

#include <algorithm>
#include <cstdio>

#include "base/io/stderr_log.hpp"
#include "desktop/guards/change_guards.hpp"
#include "desktop/guards/host_hooks.hpp"
#include "desktop/guards/todo_hooks.hpp"
#include "desktop/runtime/context_stats.hpp"
#include "desktop/runtime/session_state.hpp"
#include "engine/capabilities/compaction/anchored_compactor.hpp"
#include "engine/capabilities/session/session_context.hpp"
#include "engine/capabilities/tools/repair/repair.hpp"

namespace korvane::mcp_lifecycle {
namespace {

constexpr std::uint64_t kDefaultToolResultCap = 65'536;
constexpr std::chrono::seconds kReconnectTimeoutCap{120};

// The members of the host hook set that are built today; the others keep their place in the list.
using HookFactory = std::function<std::shared_ptr<nimbrell::Hook>()>;

} // namespace

std::string component_text(std::vector<std::string> const& components) {
    std::string text;
    for (auto const& line : components) text += line + "\n";
    return text;
}

nimbrell::ConversationSnapshot restore_conversation(std::vector<nimbrell::Message> messages,
                                                    std::string const& system_prompt) {
    if (!system_prompt.empty()) {
        for (auto& message : messages) {
            if (message.role != nimbrell::Role::System) continue;
            if (message.text.size() > 14 && message.text.starts_with("You are Korvane")) {
                message.text = system_prompt;
                break;
            }
        }
    }
    nimbrell::ConversationSnapshot snapshot;
    for (auto const& message : messages) {
        if (!message.meta) continue;
        snapshot.last_turn_id = std::max(snapshot.last_turn_id, message.meta->turn_id);
        snapshot.last_request_id = std::max(snapshot.last_request_id, message.meta->request_id);
    }
    snapshot.messages = std::move(messages);
    return snapshot;
}

AssembledEngine assemble_session_engine(AssemblyServices const& services, session_tools::SessionToolSet tool_set,
                                        EngineSettings const& settings, std::shared_ptr<nimbrell::Provider> provider,
                                        std::shared_ptr<nimbrell::Provider> summary_provider,
                                        std::optional<std::vector<nimbrell::Message>> conversation,
                                        driver::EmitterPtr emitter) {
    AssembledEngine assembled;
    auto& components = assembled.components;
    components.push_back("provider " + settings.provider_id + " " + settings.model);

    // Hook commands: the user's own file, a trusted project's file, the plugins' entries.
    host_hooks::HookSources sources;
    sources.engine_home = services.engine_home;
    sources.working_dir = settings.working_dir;
    auto const hook_entries = host_hooks::load_hook_entries(sources);

    host_hooks::HookSetInputs inputs;
    inputs.hook_commands = !hook_entries.empty();
    inputs.app = settings.app;
    inputs.is_project = settings.is_project;
    inputs.todo = host_hooks::todo_mode_from_env(services.env ? services.env("NIMBRELL_TODO") : std::nullopt);
    inputs.stats_emitter = emitter != nullptr;
    if (inputs.todo) {
        // Decided (and its warnings printed) on every assembly; the eager-mode hook takes it.
        auto env = [&services](std::string_view name) { return services.env ? services.env(name) : std::nullopt; };
        auto const requested = env("KORVANE_TODO_EAGER");
        auto const blind_off = env("KORVANE_TODO_BLIND_OFF");
        (void)todo_hooks::resolve_eager_mode(
            settings.model, settings.provider_id,
            todo_hooks::requested_eager_mode(requested ? std::optional<std::string_view>(*requested) : std::nullopt),
            blind_off ? std::optional<std::string_view>(*blind_off) : std::nullopt);
    }

    auto session_tools = nimbrell::tool::registry_subset(*tool_set.registry, tool_set.tool_names);
    for (auto const& name : tool_set.tool_names) components.push_back("tool " + name);

    // The MCP tools the folder's servers offer now, and a task that publishes those of servers
    // that connect later, for as long as the session keeps the stop handle.
    if (tool_set.mcp_registry && services.persist.runtime != nullptr) {
        assembled.publisher_stop.emplace(start_publication(*services.persist.runtime, *tool_set.mcp_registry,
                                                           tool_set.tool_names, tool_set.registry, session_tools));
        assembled.mcp_registry = tool_set.mcp_registry;
    }

    // The compactor summarises with the summary provider (the session's own when none is given) and
    // sizes the parts with the model family's token counts.
    auto counter = std::make_shared<context_stats::TokenCounter>(context_stats::model_family(settings.model));
    auto compactor = nimbrell::compaction::session_compactor(
        summary_provider ? std::move(summary_provider) : provider,
        [counter](nimbrell::Message const& message) { return counter->estimate(message); },
        services.persist.runtime != nullptr ? services.persist.runtime->clock_ptr() : nullptr);

    auto builder = nimbrell::engine::engine_builder_new();
    builder = nimbrell::engine::builder_set_provider(std::move(builder), std::move(provider));
    builder = nimbrell::engine::builder_set_compactor(std::move(builder), std::move(compactor));
    builder = nimbrell::engine::builder_set_tools(std::move(builder), std::move(session_tools));
    builder.system_prompt = settings.system_prompt;
    builder.working_dir = settings.working_dir;

    builder.auto_compact_threshold = settings.compaction_threshold;
    builder.max_rounds = settings.max_rounds;
    builder.retry_budget = settings.reconnect_window;
    builder.stream_idle_timeout = settings.stream_idle_timeout;
    builder.first_output_timeout = settings.first_output_timeout;
    builder.recovery_timeout = kReconnectTimeoutCap;
    if (settings.reasoning_effort)
        builder.request_options.reasoning_effort = nimbrell::engine::parse_reasoning_effort(*settings.reasoning_effort);
    builder.tool_output_cap = settings.tool_result_cap == 0 ? kDefaultToolResultCap : settings.tool_result_cap;

    // The engine's approval layer takes its four places; the host's own middlewares that have not
    // landed yet keep theirs in the list.
    auto const& approval = tool_set.approval;
    std::vector<std::pair<std::string_view, std::shared_ptr<nimbrell::Middleware>>> const middlewares = {
        {"repair", std::make_shared<nimbrell::repair::ArgumentRepairMiddleware>()},
        {"open_file", approval.open_file_guard},
        {"sensitive_path", approval.sensitive_read_gate},
        {"confirm_gate", std::make_shared<confirm_gate::ConfirmGate>(settings.manual_mode_on)},
        {"write_approval", approval.write_gate},
        {"delete_guard", std::make_shared<delete_guard::DeleteGuard>(std::vector{settings.working_dir})},
        {"approval", approval.approval_gate},
    };
    for (auto name : host_hooks::middleware_order(inputs)) {
        auto const found =
            std::find_if(middlewares.begin(), middlewares.end(), [name](auto const& m) { return m.first == name; });
        if (found == middlewares.end() || !found->second) {
            components.push_back("middleware " + std::string(name) + " (pending)");
            continue;
        }
        builder = nimbrell::engine::builder_add_middleware(std::move(builder), found->second);
        components.push_back("middleware " + std::string(name));
    }

    auto persist = persist::new_hook(settings.session_id, settings.working_dir, services.persist);
    std::vector<std::pair<std::string_view, HookFactory>> const built = {
        {"persist", [&persist] { return persist; }},
        {"context_stats", [&emitter, &settings] { return context_stats::new_counter_state(emitter, settings.model); }},
        {"session_context",
         [&services, &settings]() -> std::shared_ptr<nimbrell::Hook> {
             nimbrell::session_context::SessionContextState state;
             state.working_dir = settings.working_dir;
             state.engine_home = services.engine_home;
             return std::make_shared<nimbrell::session_context::SessionContextHook>(std::move(state));
         }},
    };
    for (auto name : host_hooks::hook_order(inputs)) {
        auto const found = std::find_if(built.begin(), built.end(), [name](auto const& b) { return b.first == name; });
        if (found == built.end()) {
            components.push_back("hook " + std::string(name) + " (pending)");
            continue;
        }
        builder = nimbrell::engine::builder_add_hook(std::move(builder), found->second());
        components.push_back("hook " + std::string(name));
        // The persistence object is also the engine's persister, set right after its hook.
        if (name == "persist") builder = nimbrell::engine::builder_set_persister(std::move(builder), persist);
    }

    builder.cancel_answers_open_calls = true;
    builder = nimbrell::engine::builder_set_session_id(std::move(builder), settings.session_id);
    if (settings.optional_limit) builder.host_request_timeout = *settings.optional_limit;

    if (conversation && !conversation->empty())
        builder = nimbrell::engine::builder_set_messages(
            std::move(builder), restore_conversation(std::move(*conversation), settings.system_prompt));

    for (auto const& name : plan_mode::unclassified_tools(tool_set.tool_names)) {
        std::string const line = "[plan_policy] 工具 `" + name +
                                 "` 未在计划模式名单中：请在 kernel_host::plan_policy 的 PLAN_ALLOWED 或 PLAN_DENIED "
                                 "里显式归类（判断它是否会写文件 / 启动进程）\n";
        std::fputs(line.c_str(), stderr);
    }

    auto engine = nimbrell::engine::build_engine(std::move(builder));
    // Provider and tools are always set above, so the builder's two refusals cannot occur.
    if (engine)
        assembled.engine = std::move(*engine);
    else
        io::log_tagged("agent_runtime", "engine build failed: " + engine.error());
    return assembled;
}

} // namespace korvane::mcp_lifecycle
