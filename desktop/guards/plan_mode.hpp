// The two pieces that hold a session to plan mode inside its turns: a hook that reminds the model
// before every provider request that it may investigate but not change anything, and a middleware
// that refuses every tool outside the plan-mode allow list (desktop/guards/plan_policy.hpp) before
// it runs. Both read the session's shared plan flag at the moment they run, so a switch of the
// session's permission takes effect at the next request or the next tool call; a missing flag
// reads as off. Entering and leaving plan mode are the agent runtime's business.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "engine/kernel/hook.hpp"
#include "engine/kernel/middleware.hpp"

namespace korvane::plan_mode {

// What the model is reminded of before each request while the session is in plan mode.
inline constexpr std::string_view kPlanModePrompt =
    "PLAN MODE is active. Do NOT create, edit, or delete files, and do NOT write out the implementation — not "
    "even as code blocks in your reply. Investigate with read-only tools, then present a concise implementation plan "
    "and STOP, waiting for the user to review and switch to build mode. Writing the full solution now defeats the "
    "purpose of plan mode.";

// Appends the plan-mode reminder at the tail of every request while the flag is set.
class PlanModeHook final : public nimbrell::Hook {
public:
    explicit PlanModeHook(std::shared_ptr<std::atomic<bool>> plan_mode_on) : plan_mode_on_(std::move(plan_mode_on)) {}

    async::Task<void> pre_request(std::vector<nimbrell::Message>& messages,
                                  nimbrell::TurnContext const& context) override;

private:
    std::shared_ptr<std::atomic<bool>> plan_mode_on_;
};

// Blocks every call the plan-mode policy refuses while the flag is set, with the policy's text.
class PlanModeMiddleware final : public nimbrell::Middleware {
public:
    explicit PlanModeMiddleware(std::shared_ptr<std::atomic<bool>> plan_mode_on)
        : plan_mode_on_(std::move(plan_mode_on)) {}

    [[nodiscard]] async::Task<nimbrell::MiddlewareDecision>
    before_tool(nimbrell::ToolCall& call, std::shared_ptr<nimbrell::Tool> const& tool,
                std::shared_ptr<nimbrell::PendingRequests> const& host_requests) override;

private:
    std::shared_ptr<std::atomic<bool>> plan_mode_on_;
};

} // namespace korvane::plan_mode
