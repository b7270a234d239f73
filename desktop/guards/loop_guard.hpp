// The loop guard: a model that is stuck tends to run the same tool call again and again within one
// turn. The guard remembers every finished call of the turn (its signature, the hash of its output
// and whether it succeeded) and refuses a call whose identical arguments already ran five times, or
// two to four times with identical output and no file change in between, with a text that tells the
// model to change approach. A successful file change clears the memory (the work moved forward),
// and so does the start of every turn. It is a middleware with a before and an after step, plus a
// hook that clears the shared state when a turn starts.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/kernel/hook.hpp"
#include "engine/kernel/middleware.hpp"

namespace korvane::loop_guard {

// One finished call of the turn.
struct LoopGuardEntry {
    std::string signature;
    std::uint64_t output_hash = 0;
    bool ok = false; // the result was not an error
};

// The turn's memory, shared by the middleware and the reset hook. The window and the pending calls
// have separate locks, each held for one step.
struct LoopGuardState {
    std::mutex window_lock;
    std::deque<LoopGuardEntry> window; // oldest first, at most `kWindowSize`
    std::mutex pending_lock;
    std::unordered_map<std::string, std::pair<std::string, std::string>> pending; // call id: tool, arguments
};

// How many finished calls the window keeps.
inline constexpr std::size_t kWindowSize = 32;

// The tool name, a zero byte, then the arguments as compact JSON with sorted keys (the argument
// text itself when it is not JSON): equal for calls of one tool with the same JSON arguments.
[[nodiscard]] std::string argument_signature(std::string_view tool, std::string_view arguments);

// SipHash-1-3 with both keys zero over `output`'s bytes and one 0xFF byte.
[[nodiscard]] std::uint64_t output_hash(std::string_view output);

// A fresh, empty state.
[[nodiscard]] std::shared_ptr<LoopGuardState> new_state();

// Refuses repeated identical calls; records every call that may run and its result.
class LoopGuard final : public nimbrell::Middleware {
public:
    explicit LoopGuard(std::shared_ptr<LoopGuardState> state) : state_(std::move(state)) {}

    [[nodiscard]] async::Task<nimbrell::MiddlewareDecision>
    before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                std::shared_ptr<nimbrell::PendingRequests> const& host_requests) override;
    [[nodiscard]] async::Task<std::optional<std::string>>
    after_tool(nimbrell::ToolResult& result, std::shared_ptr<nimbrell::Tool> const& tool) override;

private:
    std::shared_ptr<LoopGuardState> state_;
};

// Empties the window and the pending calls when a turn starts.
class LoopGuardReset final : public nimbrell::Hook {
public:
    explicit LoopGuardReset(std::shared_ptr<LoopGuardState> state) : state_(std::move(state)) {}

    async::Task<void> on_turn_start(std::span<nimbrell::Message const> conversation) override;

private:
    std::shared_ptr<LoopGuardState> state_;
};

} // namespace korvane::loop_guard
