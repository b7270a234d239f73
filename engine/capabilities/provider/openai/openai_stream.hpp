// Reading an OpenAI-compatible answer: the body as server-sent events, each event's JSON read as a
// chunk, streamed tool calls assembled by index or id, think tags split out of the answer text,
// bodies that are no event stream at all reported as such, streams that end too early reported as
// cut, every wait for body bytes bounded, and a transparent reopen when the connection breaks
// before anything was delivered.
//
// `OpenAiStreamState` is the parsing state of one response and does no I/O, so the assembly can be
// fed any split of the bytes; `event_stream` wraps it with the reads, time-outs, reconnects and the
// rule that holds usage, response id and model back until the first content event (so that a
// reconnect never shows the consumer a second response).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/client.hpp"
#include "engine/capabilities/provider/event_gate.hpp"
#include "engine/capabilities/provider/non_event_body.hpp"
#include "engine/capabilities/provider/openai/latency.hpp"
#include "engine/capabilities/provider/openai/openai_chunk.hpp"
#include "engine/capabilities/provider/openai/openai_open.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::openai_compat {

// One streamed tool call being assembled.
struct ToolCallSlot {
    std::string id;
    std::string name;
    std::string arguments;
};

// Bounds against broken or hostile servers.
inline constexpr std::size_t kMaxToolCallSlots = 256;
inline constexpr std::uint64_t kMaxToolCallPieces = 20'000;

// The parsing state of one response.
class OpenAiStreamState {
public:
    // `reasoning_key_flag` (may be null) learns under which key the server sends reasoning.
    OpenAiStreamState(std::string request_url, std::string content_type, std::atomic<bool>* reasoning_key_flag);

    // Takes the next bytes of the body; the events they complete are appended to `out`.
    void feed(std::string_view bytes, std::vector<ProviderEvent>& out);
    // The body ended: the closing events, or the cut-short error when content came without any
    // sign of an end.
    void end_of_body(std::vector<ProviderEvent>& out);
    // The closing events of the response (nothing once done); also reports a body that was no
    // event stream.
    void finish_events(std::vector<ProviderEvent>& out);

    // Nothing more will be produced.
    [[nodiscard]] bool done() const { return done_; }
    // A finish reason arrived.
    [[nodiscard]] bool finish_seen() const { return finish_seen_; }

private:
    // Reads the complete lines of `lines` (which ends with a line feed).
    void process_lines(std::string_view lines, std::vector<ProviderEvent>& out);
    // Ends the response with an error when the unfinished line has grown past the limit.
    void refuse_endless_line(std::vector<ProviderEvent>& out);
    // One line without its line feed; `valid` when it is known to be valid UTF-8.
    void process_line(std::string_view line, bool valid, std::vector<ProviderEvent>& out);
    void process_chunk(std::string_view data, std::vector<ProviderEvent>& out);
    // The events of one chunk; when `varied` names a field, `varied_text` stands in for its text.
    void apply_chunk(ChunkResponse const& chunk, VaryingField varied, std::string_view varied_text,
                     std::vector<ProviderEvent>& out);
    void merge_piece(DeltaToolCall const& piece, std::string_view arguments, std::vector<ProviderEvent>& out);
    void complete_slots(std::vector<ProviderEvent>& out);

    std::string line_buffer_; // the start of a line the last chunk cut
    ChunkReader chunks_;
    std::string request_url_;
    provider::NonEventBody non_events_; // the lines before the first data line
    std::atomic<bool>* reasoning_key_flag_;
    std::vector<ToolCallSlot> slots_;
    std::size_t current_slot_ = 0;
    std::uint64_t pieces_ = 0;
    std::optional<EffectiveCounts> usage_;
    ThinkSplitter splitter_;
    bool data_line_seen_ = false;
    bool length_ = false;
    bool done_ = false;
    bool response_id_sent_ = false;
    bool model_sent_ = false;
    bool finish_seen_ = false;
    bool content_seen_ = false;
    bool end_marker_seen_ = false;
};

// The inputs of one stream besides its first response.
struct StreamInputs {
    std::shared_ptr<OpenRequest const> request; // for reconnects
    std::chrono::milliseconds first_chunk_timeout{std::chrono::seconds(120)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    std::shared_ptr<std::atomic<bool>> reasoning_key_flag;
    // The request's timing record (may be null): every event is marked on it as it passes to the
    // consumer, and it closes when the stream goes.
    std::unique_ptr<latency::RequestLatency> latency;
};

// The provider events of a response. Dropping the stream closes the connection.
[[nodiscard]] std::unique_ptr<ProviderStream> event_stream(korvane::http::ResponseStream first, StreamInputs inputs);

} // namespace nimbrell::openai_compat
