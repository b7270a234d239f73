// A scripted model provider for the kernel's tests. Each `chat` call plays the next round of the
// script: a list of steps, which are provider events, pauses on a test clock, a failure to open the
// request, a delay of the stream's opening, or a stall (a wait that ends only when the turn drops or
// cancels it). A round with an open failure fails `chat` after the pauses and stalls before it; any
// other round opens after its leading opening delays and plays its other steps as the stream. The provider records
// every request it received (messages, tools, options), so tests can check what the model was shown.
//
// A request beyond the end of the script fails the running test (and the request, with "script
// exhausted"): a turn that asks more often than the test expects is a fault even when the test
// does not look at the provider error it ends with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/clock.hpp"
#include "engine/kernel/provider.hpp"

namespace korvane::testing {

// One step of a scripted round.
struct ScriptStep {
    // Waits this long on the provider's clock.
    struct Delay {
        std::chrono::milliseconds duration;
    };
    // Never goes on; ends only when the wait is dropped or cancelled.
    struct Stall {};
    // Leading steps only: `chat` answers (opens the stream) after waiting this long on the clock.
    struct OpenDelay {
        std::chrono::milliseconds duration;
    };
    // The request cannot be opened: `chat` fails with this.
    struct OpenFailure {
        nimbrell::ProviderFailure error;
    };

    std::variant<nimbrell::ProviderEvent, Delay, Stall, OpenFailure, OpenDelay> value;
};

// One `chat` call's script.
using ScriptedRound = std::vector<ScriptStep>;

// One request as the provider received it.
struct RecordedChat {
    std::vector<nimbrell::Message> messages;
    std::vector<nimbrell::ToolDefinition> tools;
    nimbrell::RequestOptions options;
};

// A provider that plays a script, round after round.
class ScriptedProvider final : public nimbrell::Provider {
public:
    // `clock` times the delays (null: the script has none); `context_window` is what the provider
    // reports as its model's window.
    explicit ScriptedProvider(std::vector<ScriptedRound> rounds, std::shared_ptr<async::Clock> clock = nullptr,
                              std::uint32_t context_window = 0);

    std::string_view name() const override { return "scripted"; }
    std::uint32_t context_window() const override;
    bool supports_images() const override { return true; }
    std::vector<std::string> models() const override { return {"scripted-model"}; }
    void set_session_id(std::string session_id) override;
    async::Task<std::expected<std::unique_ptr<nimbrell::ProviderStream>, nimbrell::ProviderFailure>>
    chat(std::span<nimbrell::Message const> messages, std::span<nimbrell::ToolDefinition const> tools,
         nimbrell::RequestOptions const& options) override;

    // Appends rounds to the script (for tests that script as they go).
    void add_rounds(std::vector<ScriptedRound> rounds);
    // Changes the window the provider reports from now on.
    void set_context_window(std::uint32_t window);
    // Every request so far, in order.
    [[nodiscard]] std::vector<RecordedChat> requests() const;
    // How many requests arrived.
    [[nodiscard]] std::size_t request_count() const;
    // The session id set by the engine, if any.
    [[nodiscard]] std::optional<std::string> session_id() const;

private:
    mutable std::mutex lock_;
    std::deque<ScriptedRound> rounds_;
    std::vector<RecordedChat> requests_;
    std::optional<std::string> session_id_;
    std::uint32_t context_window_;
    std::shared_ptr<async::Clock> clock_;
};

// Step builders, so that scripts read as what the model does.
[[nodiscard]] ScriptStep text(std::string piece);
[[nodiscard]] ScriptStep reasoning(std::string piece);
[[nodiscard]] ScriptStep tool_call(std::string id, std::string name, std::string arguments);
[[nodiscard]] ScriptStep usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t cached = 0);
[[nodiscard]] ScriptStep finish(bool length = false);
[[nodiscard]] ScriptStep stream_error(nimbrell::ProviderFailure error);
[[nodiscard]] ScriptStep open_failure(nimbrell::ProviderFailure error);
[[nodiscard]] ScriptStep delay(std::chrono::milliseconds duration);
[[nodiscard]] ScriptStep stall();
// A wait before the stream opens; put it first in a round.
[[nodiscard]] ScriptStep open_delay(std::chrono::milliseconds duration);
[[nodiscard]] ScriptStep event(nimbrell::ProviderEvent event);

// A round that answers `answer` and finishes.
[[nodiscard]] ScriptedRound answer_round(std::string answer);
// A round that calls tools and finishes; each call is {id, name, arguments}.
[[nodiscard]] ScriptedRound tool_round(std::vector<nimbrell::ToolCall> calls);

// A failure as provider clients report them.
[[nodiscard]] nimbrell::ProviderFailure failure(std::string message, std::optional<std::uint16_t> status = std::nullopt,
                                                nimbrell::ErrorClass error_class = nimbrell::ErrorClass::Final,
                                                std::optional<std::string> code = std::nullopt);

} // namespace korvane::testing
