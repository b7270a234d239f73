// The model provider as the engine sees it: one shared client per engine (possibly shared by
// several engines) that streams a reply for each request. The concrete clients (OpenAI-compatible,
// Anthropic, Ollama) live with the capabilities; the kernel relies only on this interface, the
// per-request options and the events a reply stream yields.
//
// Every operation may be called from any worker thread; implementations must be safe to share.
// A pending `chat` call and an open stream may be dropped at any moment (the turn loop races them
// against cancellation and its time limits), so neither may leave work behind when destroyed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider_failure.hpp"
#include "engine/kernel/tool.hpp"
#include "engine/kernel/variant_access.hpp"

namespace nimbrell {

// The reasoning level a host may ask for.
enum class ReasoningEffort : std::uint8_t { Low, Medium, High, XHigh, Max };

// The level's stored text: "low", "medium", "high", "xhigh" or "max".
[[nodiscard]] std::string_view to_string(ReasoningEffort effort);

// How the client asks the model for reasoning. The engine only passes it through; each client
// gives the plain settings their meaning for its provider.
struct ReasoningOption {
    enum class Plain : std::uint8_t { Auto, Enabled, Disabled };
    // A plain setting, or a free text handed to the client as given.
    std::variant<Plain, std::string> setting = Plain::Auto;
    friend bool operator==(ReasoningOption const&, ReasoningOption const&) = default;
};

// Model options of one request; the engine keeps a default copy and the turn loop builds a fresh
// one for every round.
struct RequestOptions {
    ReasoningOption reasoning;
    std::optional<std::uint32_t> max_output_tokens;  // upper bound of reply tokens
    std::optional<std::uint32_t> output_limit_extra; // a second limit, passed to the client unchanged
    bool stream = false;                             // the turn loop sets it for every request
    std::optional<ReasoningEffort> reasoning_effort;
    friend bool operator==(RequestOptions const&, RequestOptions const&) = default;
};

// One item of a reply stream, in arrival order.
struct ProviderEvent : VariantAccess<ProviderEvent> {
    // A piece of answer text.
    struct TextDelta {
        std::string text;
        friend bool operator==(TextDelta const&, TextDelta const&) = default;
    };
    // A piece of reasoning text.
    struct ReasoningDelta {
        std::string text;
        friend bool operator==(ReasoningDelta const&, ReasoningDelta const&) = default;
    };
    // A reasoning block ended; its provider data is kept as a `ReasoningBlock`.
    struct ReasoningBlockEnd {
        std::string opaque;
        std::string provider;
        friend bool operator==(ReasoningBlockEnd const&, ReasoningBlockEnd const&) = default;
    };
    // A complete tool call.
    struct ToolCall {
        nimbrell::ToolCall call;
        friend bool operator==(ToolCall const&, ToolCall const&) = default;
    };
    // A piece of the streaming tool call at position `index`.
    struct ToolCallDelta {
        std::uint32_t index = 0;
        std::optional<std::string> id;   // when this piece carries it
        std::optional<std::string> name; // likewise
        std::string arguments;           // the next piece of the argument text
        friend bool operator==(ToolCallDelta const&, ToolCallDelta const&) = default;
    };
    // Token counts of the reply.
    struct Usage {
        TokenUsage usage;
        friend bool operator==(Usage const&, Usage const&) = default;
    };
    // The provider's id of the response.
    struct ResponseId {
        std::string id;
        friend bool operator==(ResponseId const&, ResponseId const&) = default;
    };
    // The model that answered.
    struct Model {
        std::string name;
        friend bool operator==(Model const&, Model const&) = default;
    };
    // The request or the stream failed.
    struct Error {
        ProviderFailure error;
        friend bool operator==(Error const&, Error const&) = default;
    };
    // Part of the reply could not be read.
    struct Malformed {
        friend bool operator==(Malformed const&, Malformed const&) = default;
    };
    // The reply is complete; `length` is set when it stopped at the output-length limit.
    struct Finish {
        bool length = false;
        friend bool operator==(Finish const&, Finish const&) = default;
    };

    using Value = std::variant<TextDelta, ReasoningDelta, ReasoningBlockEnd, ToolCall, ToolCallDelta, Usage, ResponseId,
                               Model, Error, Malformed, Finish>;

    Value value;

    // Any alternative converts to an event.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ProviderEvent> && std::is_constructible_v<Value, T&&>)
        ProviderEvent(T&& alternative)
        : value(std::forward<T>(alternative)) {}

    friend bool operator==(ProviderEvent const&, ProviderEvent const&) = default;
};

// An open reply stream. Destroying it (or a pending `next`) at any moment must be safe.
class ProviderStream {
public:
    virtual ~ProviderStream() = default;
    // The next event, or nothing once the stream has ended. Must support Asio per-operation
    // cancellation so that it can lose a race.
    [[nodiscard]] virtual korvane::async::Task<std::optional<ProviderEvent>> next() = 0;
    // Appends every event that is ready to `out`, waiting for the first when none is; resolves to
    // false, with `out` untouched, once the stream has ended. `out` is written only as the call
    // completes, so a call that loses a race leaves it as it was. The same order and the same
    // events as repeated `next` calls; a stream that reads many events at once overrides it to
    // hand them over in one step (the default takes one event).
    [[nodiscard]] virtual korvane::async::Task<bool> next_batch(std::vector<ProviderEvent>& out);
};

// A model client.
class Provider {
public:
    virtual ~Provider() = default;

    // The client's name; the engine itself does not call it.
    [[nodiscard]] virtual std::string_view name() const = 0;
    // The model's context window in tokens; 0 means unknown.
    [[nodiscard]] virtual std::uint32_t context_window() const = 0;
    // Whether the model accepts image input; the engine itself does not call it.
    [[nodiscard]] virtual bool supports_images() const = 0;
    // A copy of the configured model names; the engine itself does not call it.
    [[nodiscard]] virtual std::vector<std::string> models() const = 0;
    // Stores the session text once; later calls keep the first. Sent with every request.
    virtual void set_session_id(std::string session_id) = 0;
    // Opens one request. The views are lent until the returned task completes; a stream that
    // needs them later copies them. Resolves to the open stream, or to the failure when the
    // request could not be opened.
    [[nodiscard]] virtual korvane::async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const> messages, std::span<ToolDefinition const> tools, RequestOptions const& options) = 0;
};

} // namespace nimbrell
