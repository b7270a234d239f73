// The session engine assembly: the one place where the desktop host decides what a session's agent
// is made of: its provider, its tools, the limits of its turns, its system prompt and stored
// conversation, and the host's middlewares and hooks around every tool call and round, in the
// order of the host hook set (desktop/guards/host_hooks.hpp). Assembly never fails: a piece that
// cannot be built is left out. Every call builds a new engine and new per-engine objects.
//
// The result also lists every component in its place (provider, tools, middlewares, hooks) as
// text, marking the members whose modules have not landed yet, so that the order is checked as a
// whole and shows what a session is made of.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/driver/emitter.hpp"
#include "desktop/driver/persist.hpp"
#include "desktop/driver/session_tools.hpp"
#include "desktop/guards/project_folders.hpp"
#include "desktop/runtime/mcp_lifecycle.hpp"
#include "engine/kernel/agent/engine.hpp"

namespace korvane::mcp_lifecycle {

// What the turn start hands the assembly.
struct EngineSettings {
    bool app = false; // the session runs in the window
    std::filesystem::path working_dir;
    std::string session_id;
    std::string model;
    std::string system_prompt;
    std::optional<std::string> account_id;
    std::string provider_id; // the own provider's type, else "quillfen"
    std::optional<std::string> base_url;
    std::optional<std::string> tier_name;
    std::optional<std::string> reasoning_effort;
    std::optional<std::string> persona;
    // The project's folders the session belongs to; none: a session without a scope.
    std::optional<std::vector<project_folders::ScopeFolder>> scope;
    std::chrono::milliseconds stream_idle_timeout = std::chrono::seconds(300);
    std::chrono::milliseconds first_output_timeout = std::chrono::seconds(180);
    std::chrono::milliseconds reconnect_window = std::chrono::seconds(600);
    std::optional<std::chrono::milliseconds> optional_limit;
    std::shared_ptr<std::atomic<bool>> plan_mode_on;
    std::shared_ptr<std::atomic<bool>> manual_mode_on;
    std::uint64_t tool_result_cap = 0; // bytes; 0: unset
    float compaction_threshold = 0.7F;
    std::uint32_t max_rounds = 80;
    bool is_project = false;
};

// What every assembly of the process shares.
struct AssemblyServices {
    persist::PersistServices persist;
    std::filesystem::path engine_home;
    // The process environment as read at start-up (`NIMBRELL_TODO`); none: unset.
    std::function<std::optional<std::string>(std::string_view)> env;
};

// A built engine and the list of what it is made of. With MCP servers, also the stop handle of
// the task that publishes their later tools and their registry: the caller keeps both as long as
// the engine, and dropping the stop handle ends the task.
struct AssembledEngine {
    nimbrell::Engine engine;
    std::vector<std::string> components; // "<kind> <name>", in order
    std::optional<PublisherStop> publisher_stop;
    std::shared_ptr<McpRegistry> mcp_registry;
};

// The component list as one text, a line each.
[[nodiscard]] std::string component_text(std::vector<std::string> const& components);

// Builds the session's engine. `summary_provider` serves the compactor (the session's provider
// when null); `emitter` is the session's coalesced emitter (null on the chat-bot path).
[[nodiscard]] AssembledEngine
assemble_session_engine(AssemblyServices const& services, session_tools::SessionToolSet tool_set,
                        EngineSettings const& settings, std::shared_ptr<nimbrell::Provider> provider,
                        std::shared_ptr<nimbrell::Provider> summary_provider,
                        std::optional<std::vector<nimbrell::Message>> conversation, driver::EmitterPtr emitter);

// The conversation with its first system message that begins "You are Korvane" (and is longer
// than 14 bytes) replaced by `system_prompt`, and the largest turn and request ids of its metadata.
[[nodiscard]] nimbrell::ConversationSnapshot restore_conversation(std::vector<nimbrell::Message> messages,
                                                                  std::string const& system_prompt);

} // namespace korvane::mcp_lifecycle
