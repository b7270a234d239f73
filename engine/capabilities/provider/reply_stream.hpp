// The read loop of a streamed reply, shared by the Anthropic and Ollama clients: body chunks are
// read under the first-chunk and idle limits and parsed as they arrive, the events wait in a ready
// queue for the consumer, the stream ends at the first finish or error (error texts scrubbed of
// the key), and a connection that breaks before any content went out is reopened within a fixed
// number of connections; once content has gone out a break is reported, since replaying the
// request could repeat text or tool calls.
//
// Usage, response id and model wait for the first content event (the event gate), so that a
// reply abandoned by a reopen never shows through. A client derives from `ReplyStream` and
// supplies only what is its own: the parser of its wire format, the reopen of its request, and
// whether a parser state makes a cut connection harmless.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.hpp"
#include "base/async/task.hpp"
#include "base/http/client.hpp"
#include "engine/capabilities/provider/event_gate.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::provider {

// What a reply is read under.
struct ReplySettings {
    std::chrono::milliseconds first_chunk_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    RetryPolicy retry;                            // its back-off spaces the reopens
    std::uint32_t max_connections = 3;            // the first one included
    std::shared_ptr<korvane::async::Clock> clock; // the back-off sleeps on it
    std::string api_key;                          // scrubbed out of every error text
};

// A reply stream over one request; dropping it closes the connection.
class ReplyStream : public ProviderStream {
public:
    [[nodiscard]] korvane::async::Task<std::optional<ProviderEvent>> next() final;
    [[nodiscard]] korvane::async::Task<bool> next_batch(std::vector<ProviderEvent>& out) final;

protected:
    ReplyStream(korvane::http::ResponseStream response, ReplySettings settings);

    // The response being read.
    [[nodiscard]] korvane::http::ResponseStream const& response() const { return *response_; }

    // The events one body chunk completes, in order.
    [[nodiscard]] virtual std::vector<ProviderEvent> parse(std::string_view chunk) = 0;
    // The events the parser still owes when the body ends.
    [[nodiscard]] virtual std::vector<ProviderEvent> finish() = 0;
    // Whether the reply is complete but for its closing events, so that a cut connection loses
    // nothing and the reply finishes as if the body had ended.
    [[nodiscard]] virtual bool complete_despite_cut() const { return false; }
    // Opens the request again. When it opens, the parser starts over for the new response (the
    // held metadata is dropped here).
    [[nodiscard]] virtual korvane::async::Task<std::expected<korvane::http::ResponseStream, ProviderFailure>>
    reopen() = 0;

private:
    // Reads until an event is ready; false when none is and the stream has ended.
    korvane::async::Task<bool> fill();
    // One read of the body, and what follows from it.
    korvane::async::Task<void> read_more();
    // Queues events up to the first finish or error, which ends the stream.
    void take(std::vector<ProviderEvent> events);
    // Queues the body's last events and ends the stream.
    void end_with(std::vector<ProviderEvent> events);
    // Ends the stream with one error.
    void fail(ProviderFailure failure);

    ReplySettings settings_;
    std::optional<korvane::http::ResponseStream> response_;
    openai_compat::EventGate gate_;
    openai_compat::ReadyEvents ready_;
    bool ended_ = false;
    std::uint32_t connections_ = 1;
    std::uint32_t reconnects_ = 0;
};

} // namespace nimbrell::provider
