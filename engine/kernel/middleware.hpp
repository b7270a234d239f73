// Middlewares wrap every tool call of a turn: before a call runs each is asked, in registration
// order, whether it may run (the approval layer asks the host from here); after it ran each may
// adjust the result and add a note for the model. A middleware cannot fail: a refusal is one of
// the blocking decisions. Middlewares are shared between threads and may be asked for several
// calls of one batch at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/task.hpp"
#include "engine/kernel/events.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/request.hpp"
#include "engine/kernel/tool.hpp"
#include "engine/kernel/variant_access.hpp"

namespace nimbrell {

// A middleware's answer before a tool call.
struct MiddlewareDecision : VariantAccess<MiddlewareDecision> {
    // Ask the next middleware; after the last one the call runs.
    struct Continue {
        friend bool operator==(Continue const&, Continue const&) = default;
    };
    // The call is approved; later middlewares are not asked.
    struct Approve {
        std::optional<std::string> reason;
        friend bool operator==(Approve const&, Approve const&) = default;
    };
    // The call does not run; its result reports the reason.
    struct Block {
        std::string reason;
        friend bool operator==(Block const&, Block const&) = default;
    };
    // As `Block`, and the turn ends by policy after this batch.
    struct BlockAndTerminate {
        std::string reason;
        friend bool operator==(BlockAndTerminate const&, BlockAndTerminate const&) = default;
    };
    // As `BlockAndTerminate`; `message` is reported with `EngineEvent::PolicyStop`.
    struct PolicyStop {
        std::string reason;
        std::string message;
        friend bool operator==(PolicyStop const&, PolicyStop const&) = default;
    };

    using Value = std::variant<Continue, Approve, Block, BlockAndTerminate, PolicyStop>;

    Value value;

    // Any alternative converts to a decision.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, MiddlewareDecision> && std::is_constructible_v<Value, T&&>)
        MiddlewareDecision(T&& alternative)
        : value(std::forward<T>(alternative)) {}

    friend bool operator==(MiddlewareDecision const&, MiddlewareDecision const&) = default;
};

// A step around every tool call. Arguments are lent for the duration of the call.
class Middleware {
public:
    virtual ~Middleware() = default;

    // Decides whether `call` may run on `tool`; may rewrite the call's arguments in place and ask
    // the host through `host_requests`.
    [[nodiscard]] virtual korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) = 0;

    // Sees the call's result (and may change it); `tool` is null for a result settled without
    // running the tool. The first note of a call goes to the model as a synthetic user message.
    // By default: no note.
    [[nodiscard]] virtual korvane::async::Task<std::optional<std::string>>
    after_tool(ToolResult& result, std::shared_ptr<Tool> const& tool) {
        (void)result;
        (void)tool;
        co_return std::nullopt;
    }
};

namespace hook {

// The decision a middleware returns to refuse a call with `text` as the reason.
[[nodiscard]] MiddlewareDecision block_outcome(std::string_view text);

} // namespace hook
} // namespace nimbrell
