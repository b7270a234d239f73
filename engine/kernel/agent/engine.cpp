/*
 * Implements the engine's default clock, the locked shared working directory and the engine
 * assembly functions. Each builder setter takes the builder by value, changes one member and
 * returns it, so calls chain. `build_engine` carries each builder member into an `Engine`, wraps
 * the hooks in one `HookChain`, and fills in a compactor or clock that was left empty. Two helpers
 * serve the turn: one maps stored text to a reasoning level, and the other picks a round's stream
 * time limit from three optional timeouts.
 */
#include "engine/kernel/agent/engine.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/text/utf8.hpp"
#include "engine/kernel/agent/parallel_limit.hpp"

namespace nimbrell {

// The origin is captured here, so readings count from when the clock was made. `steady_clock`
// never goes backward, so the difference of two readings is never negative.
DefaultEngineClock::DefaultEngineClock() : origin_(std::chrono::steady_clock::now()) {}

std::uint64_t DefaultEngineClock::now_ms() const {
    auto const elapsed = std::chrono::steady_clock::now() - origin_;
    // `duration_cast` truncates toward zero, so 1999 microseconds elapsed reads as 1 ms.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

SharedWorkingDir::SharedWorkingDir(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

std::optional<std::filesystem::path> SharedWorkingDir::get() const {
    // A shared lock lets tool calls of one batch read at the same time. The path is copied into
    // the return value while the lock is still held, so the caller keeps no reference into guarded
    // state.
    std::shared_lock guard(lock_);
    return path_;
}

void SharedWorkingDir::set(std::optional<std::filesystem::path> path) {
    // The exclusive lock waits for current readers to finish, so a reader sees either the old path
    // or the new one and never a partly replaced path.
    std::unique_lock guard(lock_);
    path_ = std::move(path);
}

namespace engine {

EngineBuilder engine_builder_new() {
    EngineBuilder builder;
    // These defaults mean a builder only needs a provider and tools before it will build.
    builder.compactor = compaction::null_compactor();
    builder.clock = std::make_shared<DefaultEngineClock>();
    // The one place the engine reads the process environment: a setting the host may still replace.
    builder.max_parallel_tools = parallel_limit_from_env();
    return builder;
}

EngineBuilder builder_set_provider(EngineBuilder builder, std::shared_ptr<Provider> provider) {
    builder.provider = std::move(provider);
    return builder;
}

EngineBuilder builder_set_tools(EngineBuilder builder, std::shared_ptr<ToolRegistry> tools) {
    builder.tools = std::move(tools);
    return builder;
}

EngineBuilder builder_add_middleware(EngineBuilder builder, std::shared_ptr<Middleware> middleware) {
    builder.middleware.push_back(std::move(middleware));
    return builder;
}

EngineBuilder builder_add_hook(EngineBuilder builder, std::shared_ptr<Hook> hook) {
    builder.hooks.push_back(std::move(hook));
    return builder;
}

EngineBuilder builder_set_compactor(EngineBuilder builder, std::shared_ptr<Compactor> compactor) {
    builder.compactor = std::move(compactor);
    return builder;
}

EngineBuilder builder_set_persister(EngineBuilder builder, std::shared_ptr<Persister> persister) {
    builder.persister = std::move(persister);
    return builder;
}

EngineBuilder builder_set_messages(EngineBuilder builder, ConversationSnapshot snapshot) {
    builder.conversation = std::move(snapshot);
    return builder;
}

EngineBuilder builder_set_cancel_token(EngineBuilder builder, korvane::async::CancellationToken token) {
    builder.cancel_token = std::move(token);
    return builder;
}

EngineBuilder builder_set_session_id(EngineBuilder builder, std::string_view session_id) {
    // The id is copied into an immutable shared string, so every holder shares one copy that no
    // one can change.
    builder.session_id = std::make_shared<std::string const>(session_id);
    return builder;
}

std::expected<Engine, std::string> build_engine(EngineBuilder builder) {
    // The provider is checked first, so a builder missing both parts reports only "provider is
    // required".
    if (!builder.provider) return std::unexpected(std::string("provider is required"));
    if (!builder.tools) return std::unexpected(std::string("tools are required"));

    Engine engine;
    engine.provider = std::move(builder.provider);
    engine.tools = std::move(builder.tools);
    engine.middleware = std::move(builder.middleware);
    // The hooks keep the order in which they were added to the builder.
    engine.hooks = std::make_shared<HookChain>(std::move(builder.hooks));
    // A builder assembled by hand rather than by `engine_builder_new` still gets working defaults.
    engine.compactor = builder.compactor ? std::move(builder.compactor) : compaction::null_compactor();
    engine.persister = std::move(builder.persister);
    // Same fallback as the compactor. A hand-made builder gets a clock that starts here rather
    // than when the builder was made.
    engine.clock = builder.clock ? std::move(builder.clock) : std::make_shared<DefaultEngineClock>();
    engine.conversation = std::move(builder.conversation);
    engine.system_prompt = std::move(builder.system_prompt);
    engine.working_dir = std::move(builder.working_dir);
    engine.shared_working_dir = std::move(builder.shared_working_dir);
    engine.cancel_token = std::move(builder.cancel_token);
    engine.session_id = std::move(builder.session_id);
    engine.request_options = std::move(builder.request_options);
    engine.max_parallel_tools = builder.max_parallel_tools;
    engine.tool_output_cap = builder.tool_output_cap;
    engine.max_rounds = builder.max_rounds;
    engine.max_offer_continuations = builder.max_offer_continuations;
    engine.max_round_retries = builder.max_round_retries;
    engine.retry_budget = builder.retry_budget;
    engine.stream_idle_timeout = builder.stream_idle_timeout;
    engine.first_output_timeout = builder.first_output_timeout;
    engine.recovery_timeout = builder.recovery_timeout;
    engine.host_request_timeout = builder.host_request_timeout;
    engine.auto_compact_threshold = builder.auto_compact_threshold;
    engine.tool_loop_thresholds = builder.tool_loop_thresholds;
    engine.cancel_answers_open_calls = builder.cancel_answers_open_calls;
    engine.host_checkpoints = builder.host_checkpoints;
    return engine;
}

std::optional<ReasoningEffort> parse_reasoning_effort(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    // Example: " XHigh\n" is trimmed and lower-cased to "xhigh", which maps to XHigh.
    std::string const level = korvane::text::ascii_lower(korvane::text::trim(*text));
    if (level == "low") return ReasoningEffort::Low;
    if (level == "medium") return ReasoningEffort::Medium;
    if (level == "high") return ReasoningEffort::High;
    if (level == "xhigh") return ReasoningEffort::XHigh;
    if (level == "max") return ReasoningEffort::Max;
    return std::nullopt;
}

std::optional<std::chrono::milliseconds> select_stream_timeout(Engine const& engine, bool recovering,
                                                               bool output_seen) {
    // Trace with first-output 30 s and idle 90 s: before any output the limit is 30 s; with no
    // first-output limit set, it is 90 s. Once output was seen, only the idle limit counts, so an
    // unset idle limit means no limit even when first-output is set.
    std::optional<std::chrono::milliseconds> const taken =
        output_seen ? engine.stream_idle_timeout
                    : (engine.first_output_timeout ? engine.first_output_timeout : engine.stream_idle_timeout);
    if (!taken) return std::nullopt;
    // The recovery limit can only lower a limit, never create one. Taken 200 s with recovery 120 s
    // gives 120 s. Taken 30 s stays 30 s. If no limit was taken, there is still none.
    if (recovering && engine.recovery_timeout) return std::min(*taken, *engine.recovery_timeout);
    return taken;
}

} // namespace engine
} // namespace nimbrell
