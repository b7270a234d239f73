/*
 * Assembles one session's agent engine: it names the provider and model, builds the hook-command
 * set from the user's and the project's files, narrows the tool registry to the session's tools
 * and makes a compactor, then feeds a single builder in a fixed order. The builder gets its
 * provider, compactor, tools and limits, then middlewares and hooks in the order host_hooks gives
 * for this session's inputs, then a restored conversation. Each step also appends a line to
 * `components`. A name with no built object is listed with "(pending)" and does not reach the
 * engine. The loop-guard state and the persistence object are each shared by two members, so they
 * are created once before the tables that use them.
 */
#include "desktop/runtime/engine_assembly.hpp"

#include <algorithm>

#include "base/io/stderr_log.hpp"
#include "desktop/driver/session_skills.hpp"
#include "desktop/guards/active_model.hpp"
#include "desktop/guards/change_guards.hpp"
#include "desktop/guards/current_date.hpp"
#include "desktop/guards/host_hooks.hpp"
#include "desktop/guards/loop_guard.hpp"
#include "desktop/guards/memory_injection.hpp"
#include "desktop/guards/plan_mode.hpp"
#include "desktop/guards/plan_policy.hpp"
#include "desktop/guards/project_snapshot.hpp"
#include "desktop/guards/todo_hooks.hpp"
#include "desktop/runtime/context_stats.hpp"
#include "desktop/runtime/memory_prompt.hpp"
#include "desktop/runtime/session_state.hpp"
#include "engine/capabilities/cc_hooks/cc_hooks.hpp"
#include "engine/capabilities/compaction/anchored_compactor.hpp"
#include "engine/capabilities/session/session_context.hpp"
#include "engine/capabilities/skills/skills_catalog_hook.hpp"
#include "engine/capabilities/tools/repair/repair.hpp"

namespace korvane::mcp_lifecycle {
namespace {

// Used as the tool output cap when `settings.tool_result_cap` is 0; a set cap such as 10,240
// passes through unchanged.
constexpr std::uint64_t kDefaultToolResultCap = 65'536;
// The builder's `recovery_timeout` is always this value; no setting changes it.
constexpr std::chrono::seconds kReconnectTimeoutCap{120};

// The members of the host hook set that are built today; the others keep their place in the list.
using HookFactory = std::function<std::shared_ptr<nimbrell::Hook>()>;

} // namespace

// Appends a newline after every entry, so {"a", "b"} gives "a\nb\n" and an empty list gives an
// empty string.
std::string component_text(std::vector<std::string> const& components) {
    std::string text;
    for (auto const& line : components) text += line + "\n";
    return text;
}

// `messages` is taken by value and moved into the snapshot, so the caller's vector is left
// untouched.
nimbrell::ConversationSnapshot restore_conversation(std::vector<nimbrell::Message> messages,
                                                    std::string const& system_prompt) {
    // An empty prompt leaves every system message as stored. Otherwise only the first system
    // message that starts with the marker is replaced, and the loop stops there; an earlier system
    // message such as "Keep me" is kept.
    if (!system_prompt.empty()) {
        for (auto& message : messages) {
            if (message.role != nimbrell::Role::System) continue;
            if (message.text.size() > 14 && message.text.starts_with("You are Korvane")) {
                message.text = system_prompt;
                break;
            }
        }
    }
    // Messages without metadata are skipped. With one user message carrying turn 4 and request 9,
    // the snapshot records 4 and 9.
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
    // The first component line, for example "provider byok m1".
    components.push_back("provider " + settings.provider_id + " " + settings.model);

    // Hook commands: the user's own "hooks.json" runs as configured; a project's ".hooks.json" came
    // with the project's files, so it waits until the user trusts the project, and says so.
    nimbrell::cc_hooks::HookSetSources sources;
    sources.user_dir = services.engine_home;
    sources.project_dir = settings.working_dir;
    auto const hook_set = nimbrell::cc_hooks::build_hook_set(sources);
    // Only the waiting-for-trust warning is logged here. Its `detail` fills the count, giving for
    // example "... .hooks.json (1 held back)". Other warnings are not printed by this function.
    for (auto const& warning : hook_set.warnings)
        if (warning.message == nimbrell::cc_hooks::kWaitingForTrustWarning)
            io::log_tagged("cc_hooks", warning.message + ": " + warning.path + " (" + warning.detail + " held back)");
    // Stays null without a runtime. Whether `cc_hooks` is non-null sets `inputs.hook_commands`,
    // which decides whether the cc_hooks middleware and hook appear in the order lists at all.
    std::shared_ptr<nimbrell::cc_hooks::CcHooks> cc_hooks;
    if (services.persist.runtime != nullptr)
        cc_hooks = nimbrell::cc_hooks::make_cc_hooks(*services.persist.runtime, hook_set, settings.working_dir,
                                                     settings.session_id);

    host_hooks::HookSetInputs inputs;
    inputs.hook_commands = cc_hooks != nullptr;
    inputs.app = settings.app;
    inputs.is_project = settings.is_project;
    // With no `env` function, or the variable unset, the mode is decided from nullopt.
    inputs.todo = host_hooks::todo_mode_from_env(services.env ? services.env("NIMBRELL_TODO") : std::nullopt);
    // Only the presence of an emitter counts; it adds the context_stats hook to the order.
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

    // The engine gets only the registry entries named in `tool_names`, and they are listed in that
    // order.
    auto session_tools = nimbrell::tool::registry_subset(*tool_set.registry, tool_set.tool_names);
    for (auto const& name : tool_set.tool_names) components.push_back("tool " + name);

    // The MCP tools the folder's servers offer now, and a task that publishes those of servers
    // that connect later, for as long as the session keeps the stop handle.
    if (tool_set.mcp_registry && services.persist.runtime != nullptr) {
        // Both fields are left empty unless there is an MCP registry and a runtime.
        assembled.publisher_stop.emplace(start_publication(*services.persist.runtime, *tool_set.mcp_registry,
                                                           tool_set.tool_names, tool_set.registry, session_tools));
        assembled.mcp_registry = tool_set.mcp_registry;
    }

    // The compactor summarises with the summary provider (the session's own when none is given) and
    // sizes the parts with the model family's token counts.
    auto counter = std::make_shared<context_stats::TokenCounter>(context_stats::model_family(settings.model));
    // `provider` is copied here, not moved, because it is still needed for `builder_set_provider`
    // below.
    auto compactor = nimbrell::compaction::session_compactor(
        summary_provider ? std::move(summary_provider) : provider,
        [counter](nimbrell::Message const& message) { return counter->estimate(message); },
        services.persist.runtime != nullptr ? services.persist.runtime->clock_ptr() : nullptr);

    // Each builder function takes the builder by value and returns it, so every call has to be
    // assigned back into `builder`.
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
    // The text is parsed only when it is set. The tests pass " High " and expect
    // `ReasoningEffort::High`.
    if (settings.reasoning_effort)
        builder.request_options.reasoning_effort = nimbrell::engine::parse_reasoning_effort(*settings.reasoning_effort);
    // A cap of 0 means unset and becomes 65,536 bytes.
    builder.tool_output_cap = settings.tool_result_cap == 0 ? kDefaultToolResultCap : settings.tool_result_cap;

    // The engine's approval layer takes its four places; the host's own middlewares that have not
    // landed yet keep theirs in the list.
    auto const& approval = tool_set.approval;
    // The loop guard's memory of the turn, shared by its middleware and the hook that clears it.
    auto const loop_state = loop_guard::new_state();
    // A lookup table only; the engine's order comes from `middleware_order` below. A null object,
    // such as `cc_hooks` without hook commands or an approval gate the tool set did not supply,
    // counts as not built.
    std::vector<std::pair<std::string_view, std::shared_ptr<nimbrell::Middleware>>> const middlewares = {
        {"repair", std::make_shared<nimbrell::repair::ArgumentRepairMiddleware>()},
        {"loop_guard", std::make_shared<loop_guard::LoopGuard>(loop_state)},
        {"plan_mode", std::make_shared<plan_mode::PlanModeMiddleware>(settings.plan_mode_on)},
        {"cc_hooks", cc_hooks},
        {"open_file", approval.open_file_guard},
        {"sensitive_path", approval.sensitive_read_gate},
        {"confirm_gate", std::make_shared<confirm_gate::ConfirmGate>(settings.manual_mode_on)},
        {"write_approval", approval.write_gate},
        {"delete_guard", std::make_shared<delete_guard::DeleteGuard>(std::vector{settings.working_dir})},
        {"approval", approval.approval_gate},
    };
    // A name missing from the table, such as "truncated_args_guard", or one mapped to null, is
    // listed as "middleware <name> (pending)" and skipped. Every other name is added to the
    // builder in the order given.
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

    // Created once before the table, because the same object becomes both the persist hook and the
    // engine's persister.
    auto persist = persist::new_hook(settings.session_id, settings.working_dir, services.persist);
    // The factories capture locals by reference. That is sound only because they run inside the
    // loop below, while those locals are still alive. A factory runs only if its name is in
    // `hook_order`.
    std::vector<std::pair<std::string_view, HookFactory>> const
        built =
            {
                {"persist", [&persist] { return persist; }},
                {"loop_guard", [&loop_state] { return std::make_shared<loop_guard::LoopGuardReset>(loop_state); }},
                {"plan_mode", [&settings] { return std::make_shared<plan_mode::PlanModeHook>(settings.plan_mode_on); }},
                // The same object as the middleware above: the two steps of a call share its pending map.
                {"cc_hooks", [&cc_hooks] { return cc_hooks; }},
                {"context_stats",
                 [&emitter, &settings] { return context_stats::new_counter_state(emitter, settings.model); }},
                {"session_context",
                 [&services, &settings]() -> std::shared_ptr<nimbrell::Hook> {
                     nimbrell::session_context::SessionContextState state;
                     state.working_dir = settings.working_dir;
                     state.engine_home = services.engine_home;
                     return std::make_shared<nimbrell::session_context::SessionContextHook>(std::move(state));
                 }},
                {"current_date", [] { return std::make_shared<hooks::CurrentDateHook>(); }},
                {"memory_section",
                 [&services, &settings]() -> std::shared_ptr<nimbrell::Hook> {
                     // Without a runtime this hook is null and is listed as pending, as is
                     // project_layout.
                     if (services.persist.runtime == nullptr) return nullptr;
                     std::string const home = services.engine_home.string();
                     return std::make_shared<hooks::MemoryHook>(
                         *services.persist.runtime, memory_prompt::build_memory_section(settings.working_dir.string(),
                                                                                        home, services.engine_home));
                 }},
                {"project_folders",
                 [&settings] {
                     // The note is built only for a session with a scope; otherwise the hook gets
                     // nullopt.
                     return std::make_shared<project_folders::ProjectFoldersHook>(
                         settings.scope ? project_folders::multi_folder_note(*settings.scope) : std::nullopt);
                 }},
                {"project_layout",
                 [&services, &settings]() -> std::shared_ptr<nimbrell::Hook> {
                     if (services.persist.runtime == nullptr) return nullptr;
                     return std::make_shared<hooks::ProjectSnapshotHook>(*services.persist.runtime,
                                                                         settings.working_dir);
                 }},
                {"active_model", [&settings] { return std::make_shared<hooks::ActiveModelHook>(settings.model); }},
                {"skill_catalog",
                 [&services, &settings, &tool_set, &conversation]() -> std::shared_ptr<nimbrell::Hook> {
                     // Without skills the hook still runs: it takes a stored catalogue out of the conversation.
                     std::optional<std::string> section;
                     // The catalogue section is computed only when the tool set has skills. The
                     // stored conversation is passed in along with it.
                     if (tool_set.skills)
                         section =
                             session_skills::catalogue_section(*tool_set.skills, services.engine_home,
                                                               settings.working_dir, settings.persona, conversation);
                     return std::make_shared<nimbrell::SkillsCatalogHook>(std::move(section));
                 }},
            };
    // Each factory is called at most once per assembly, so every assembly gets fresh hook objects
    // except the ones deliberately shared.
    for (auto name : host_hooks::hook_order(inputs)) {
        auto const found = std::find_if(built.begin(), built.end(), [name](auto const& b) { return b.first == name; });
        // Names with no factory, such as "telemetry", and factories that return null both end up
        // as pending.
        std::shared_ptr<nimbrell::Hook> hook = found == built.end() ? nullptr : found->second();
        if (!hook) {
            components.push_back("hook " + std::string(name) + " (pending)");
            continue;
        }
        builder = nimbrell::engine::builder_add_hook(std::move(builder), std::move(hook));
        components.push_back("hook " + std::string(name));
        // The persistence object is also the engine's persister, set right after its hook.
        if (name == "persist") builder = nimbrell::engine::builder_set_persister(std::move(builder), persist);
    }

    // Always on for assembled engines.
    builder.cancel_answers_open_calls = true;
    builder = nimbrell::engine::builder_set_session_id(std::move(builder), settings.session_id);
    // The host request timeout is left at the builder's value unless `optional_limit` is set.
    if (settings.optional_limit) builder.host_request_timeout = *settings.optional_limit;

    // An empty stored vector is treated like no conversation, so `engine.conversation` stays
    // unset.
    if (conversation && !conversation->empty())
        builder = nimbrell::engine::builder_set_messages(
            std::move(builder), restore_conversation(std::move(*conversation), settings.system_prompt));

    // A tool that plan mode has not classified is still refused there; the warning makes it seen.
    plan_policy::audit_tool_names(tool_set.tool_names);

    // On failure the error is logged and `assembled.engine` keeps its default value. The component
    // list is still returned.
    auto engine = nimbrell::engine::build_engine(std::move(builder));
    // Provider and tools are always set above, so the builder's two refusals cannot occur.
    if (engine)
        assembled.engine = std::move(*engine);
    else
        io::log_tagged("agent_runtime", "engine build failed: " + engine.error());
    return assembled;
}

} // namespace korvane::mcp_lifecycle
