// Assembling an engine. Every host (the desktop session, the review runner, the parallel-edit
// sub-agents) does it the same way: create an `EngineBuilder`, give it a provider and a tool
// registry, append middlewares and hooks, set what differs from the defaults, optionally hand in
// a conversation to continue, and call `engine::build_engine`. The resulting `Engine` is a plain
// bundle of parts and settings; it does nothing until the turn task takes it over.
//
// Setters take the builder by value and give it back, so hosts chain them; they replace what was
// set before, except for the middleware and hook lists, which append. Every other setting is a
// public member assigned directly. A builder without provider or tool registry does not build: the
// build answers "provider is required" / "tools are required".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "engine/kernel/compaction.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/hook.hpp"
#include "engine/kernel/middleware.hpp"
#include "engine/kernel/provider.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell {

// The engine's millisecond clock; only differences between readings mean anything.
class EngineClock {
public:
    virtual ~EngineClock() = default;
    // Milliseconds since an arbitrary origin.
    [[nodiscard]] virtual std::uint64_t now_ms() const = 0;
};

// Whole milliseconds elapsed on the monotonic clock since the clock was made.
class DefaultEngineClock final : public EngineClock {
public:
    DefaultEngineClock();
    [[nodiscard]] std::uint64_t now_ms() const override;

private:
    std::chrono::steady_clock::time_point origin_;
};

// The working directory shared by an engine's tool calls; calls of one batch may run in
// parallel, so it sits behind a lock.
class SharedWorkingDir {
public:
    explicit SharedWorkingDir(std::optional<std::filesystem::path> path = std::nullopt);
    SharedWorkingDir(SharedWorkingDir const&) = delete;
    SharedWorkingDir& operator=(SharedWorkingDir const&) = delete;

    // The current directory, when one is held.
    [[nodiscard]] std::optional<std::filesystem::path> get() const;
    // Replaces the directory.
    void set(std::optional<std::filesystem::path> path);

private:
    mutable std::shared_mutex lock_;
    std::optional<std::filesystem::path> path_;
};

// The warning and stop thresholds of the tool-loop guard.
struct ToolLoopThresholds {
    std::uint32_t warn_at = 0;
    std::uint32_t stop_at = 0;
    friend bool operator==(ToolLoopThresholds const&, ToolLoopThresholds const&) = default;
};

// The default number of offered continuations per turn.
inline constexpr std::uint32_t kDefaultMaxOfferContinuations = 50;
// The default limit on each tool result's output, in bytes.
inline constexpr std::uint64_t kDefaultToolOutputCap = 65536;

// Everything an engine is made of, before it is built.
struct EngineBuilder {
    std::shared_ptr<Provider> provider;                            // required
    std::shared_ptr<ToolRegistry> tools;                           // required
    std::vector<std::shared_ptr<Middleware>> middleware;           // run around every tool call, in order
    std::vector<std::shared_ptr<Hook>> hooks;                      // become one `HookChain`, in order
    std::shared_ptr<Compactor> compactor;                          // the null compactor by default
    std::shared_ptr<Persister> persister;                          // absent by default
    std::shared_ptr<EngineClock> clock;                            // starts when the builder is made
    std::optional<ConversationSnapshot> conversation;              // the conversation to continue
    std::string system_prompt;                                     // head of a conversation not restored
    std::optional<std::filesystem::path> working_dir;              // initial shared working directory
    std::shared_ptr<SharedWorkingDir> shared_working_dir;          // handed to every tool call
    std::optional<korvane::async::CancellationToken> cancel_token; // cancels every turn of the engine
    std::shared_ptr<std::string const> session_id;                 // handed once to the provider
    RequestOptions request_options;                                // the per-request model options
    std::optional<std::size_t> max_parallel_tools;                 // from the environment; absent: the batch default
    std::uint64_t tool_output_cap = kDefaultToolOutputCap;
    std::optional<std::uint32_t> max_rounds;
    std::optional<std::uint32_t> max_offer_continuations = kDefaultMaxOfferContinuations;
    std::uint32_t max_round_retries = 3;
    std::chrono::milliseconds retry_budget = std::chrono::seconds(600); // total retry wait per turn
    std::optional<std::chrono::milliseconds> stream_idle_timeout;       // silence once output was seen
    std::optional<std::chrono::milliseconds> first_output_timeout;      // wait for the first output
    std::optional<std::chrono::milliseconds> recovery_timeout = std::chrono::seconds(120); // cap once reconnected
    std::optional<std::chrono::milliseconds> host_request_timeout; // absent: until answered or released
    std::optional<float> auto_compact_threshold;                   // fraction of the context window
    std::optional<ToolLoopThresholds> tool_loop_thresholds;        // enables the tool-loop guard
    bool cancel_answers_open_calls = false; // on cancellation, answer open tool calls "(cancelled)"
    bool host_checkpoints = false;          // ask the host at the round cap and after a cut-off reply
};

// A built engine: the builder's settings with provider and tools guaranteed, and the hooks as one
// chain. Consumed by the turn task.
struct Engine {
    std::shared_ptr<Provider> provider;
    std::shared_ptr<ToolRegistry> tools;
    std::vector<std::shared_ptr<Middleware>> middleware;
    std::shared_ptr<Hook> hooks; // a `HookChain` over the builder's hooks
    std::shared_ptr<Compactor> compactor;
    std::shared_ptr<Persister> persister;
    std::shared_ptr<EngineClock> clock;
    std::optional<ConversationSnapshot> conversation;
    std::string system_prompt;
    std::optional<std::filesystem::path> working_dir;
    std::shared_ptr<SharedWorkingDir> shared_working_dir;
    std::optional<korvane::async::CancellationToken> cancel_token;
    std::shared_ptr<std::string const> session_id;
    RequestOptions request_options;
    std::optional<std::size_t> max_parallel_tools;
    std::uint64_t tool_output_cap = kDefaultToolOutputCap;
    std::optional<std::uint32_t> max_rounds;
    std::optional<std::uint32_t> max_offer_continuations;
    std::uint32_t max_round_retries = 0;
    std::chrono::milliseconds retry_budget{0};
    std::optional<std::chrono::milliseconds> stream_idle_timeout;
    std::optional<std::chrono::milliseconds> first_output_timeout;
    std::optional<std::chrono::milliseconds> recovery_timeout;
    std::optional<std::chrono::milliseconds> host_request_timeout;
    std::optional<float> auto_compact_threshold;
    std::optional<ToolLoopThresholds> tool_loop_thresholds;
    bool cancel_answers_open_calls = false;
    bool host_checkpoints = false;
};

namespace engine {

// A builder with every default; its clock starts counting now.
[[nodiscard]] EngineBuilder engine_builder_new();

// Sets the provider, releasing one set before.
[[nodiscard]] EngineBuilder builder_set_provider(EngineBuilder builder, std::shared_ptr<Provider> provider);
// Sets the tool registry, releasing one set before.
[[nodiscard]] EngineBuilder builder_set_tools(EngineBuilder builder, std::shared_ptr<ToolRegistry> tools);
// Appends a middleware.
[[nodiscard]] EngineBuilder builder_add_middleware(EngineBuilder builder, std::shared_ptr<Middleware> middleware);
// Appends a hook.
[[nodiscard]] EngineBuilder builder_add_hook(EngineBuilder builder, std::shared_ptr<Hook> hook);
// Sets the compactor, releasing the previous one.
[[nodiscard]] EngineBuilder builder_set_compactor(EngineBuilder builder, std::shared_ptr<Compactor> compactor);
// Sets the persister, releasing one set before.
[[nodiscard]] EngineBuilder builder_set_persister(EngineBuilder builder, std::shared_ptr<Persister> persister);
// Sets the conversation to continue, dropping one set before.
[[nodiscard]] EngineBuilder builder_set_messages(EngineBuilder builder, ConversationSnapshot snapshot);
// Sets the engine's cancellation token, releasing one set before.
[[nodiscard]] EngineBuilder builder_set_cancel_token(EngineBuilder builder, korvane::async::CancellationToken token);
// Sets the session id (copied into a new shared text), releasing one set before.
[[nodiscard]] EngineBuilder builder_set_session_id(EngineBuilder builder, std::string_view session_id);

// Builds the engine; "provider is required" or "tools are required" when one is missing (checked
// in that order). Every host sets both, so either is a bug in the host, reported rather than fatal.
[[nodiscard]] std::expected<Engine, std::string> build_engine(EngineBuilder builder);

// Reads a stored reasoning level: trimmed of white space, ASCII letters lower-cased, then exactly
// "low", "medium", "high", "xhigh" or "max"; anything else (the empty text too) gives none.
[[nodiscard]] std::optional<ReasoningEffort> parse_reasoning_effort(std::optional<std::string_view> text);

// The time limit for the provider stream of a round: the first-output limit until output was seen
// (falling back to the idle limit), the idle limit afterwards, capped by the recovery limit once
// the stream was reconnected. None: the stream has no limit.
[[nodiscard]] std::optional<std::chrono::milliseconds> select_stream_timeout(Engine const& engine, bool recovering,
                                                                             bool output_seen);

} // namespace engine
} // namespace nimbrell
