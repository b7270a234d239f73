// The two host middlewares that ask the user before a tool call changes something:
//
// - the delete guard asks before shell commands that delete or move files in a way the user should
//   confirm: a delete aimed at a root-like target (the home folder, a drive, "/"), or a delete or
//   move out of the workspace that the engine's own destructive-command check does not already
//   ask about;
// - the confirm gate asks before every changing call (file writes, shell commands other than a
//   few plain readers, web access, MCP tools, unknown tools) while the session is in
//   confirm-before-change mode ("变更前确认").
//
// Both ask through the engine's host round trip with an "approval" request. A reply that never
// arrives (a closed channel, a cancelled turn) blocks the call and tells the model it was not the
// user's decision.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "engine/kernel/middleware.hpp"

namespace korvane::change_guards {

// How a reply to a guard's approval request reads: an object whose "decision" is "allow" or
// "allow_always" approves, JSON null was never delivered, anything else refuses.
enum class Reply : std::uint8_t { Approved, Undelivered, Refused };
[[nodiscard]] Reply read_reply(json::Value const& reply);

} // namespace korvane::change_guards

namespace korvane::delete_guard {

inline constexpr char const* kUndelivered = "删除审批未能送达（内部通道异常，非用户决定）；为安全起见本次不执行。";
inline constexpr char const* kRefused =
    "用户拒绝了这次删除/移动操作，决定保留这些文件。不要再用其他方式达成同样效果（移动到别处、覆盖或清空它们都算）——"
    "那违背用户的决定。请如实告诉用户你没有删除，并询问他接下来想怎么做。";

class DeleteGuard final : public nimbrell::Middleware {
public:
    // `workspace_roots`: the session's workspace folders.
    explicit DeleteGuard(std::vector<std::filesystem::path> const& workspace_roots);

    [[nodiscard]] async::Task<nimbrell::MiddlewareDecision>
    before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                std::shared_ptr<nimbrell::PendingRequests> const& host_requests) override;

private:
    std::vector<std::string> roots_;
};

} // namespace korvane::delete_guard

namespace korvane::confirm_gate {

inline constexpr char const* kUndelivered = "确认请求未能送达（内部通道异常，非用户决定）；为安全起见本次不执行。";
inline constexpr char const* kRefused = "用户在「变更前确认」模式下拒绝了这次操作。请不要换一种方式重试同一件事，先告诉"
                                        "用户你打算做什么、为什么需要，再等他决定。";

// Whether a shell command only reads: no redirection, chaining, pipe, substitution or background
// marker, and its program (after environment assignments and wrapper words) is one of "cat", "ls",
// "pwd", "head", "tail", "wc", "echo", "which", "type", "grep".
[[nodiscard]] bool is_plain_reader(std::string_view command);

// Whether the gate lets a call of `tool_name` with `arguments` through without asking.
[[nodiscard]] bool passes_without_asking(std::string_view tool_name, std::string_view arguments);

class ConfirmGate final : public nimbrell::Middleware {
public:
    // `enabled`: the session's confirm-before-change mode, switched while the session lives.
    explicit ConfirmGate(std::shared_ptr<std::atomic<bool>> enabled) : enabled_(std::move(enabled)) {}

    [[nodiscard]] async::Task<nimbrell::MiddlewareDecision>
    before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                std::shared_ptr<nimbrell::PendingRequests> const& host_requests) override;

private:
    std::shared_ptr<std::atomic<bool>> enabled_;
};

} // namespace korvane::confirm_gate
