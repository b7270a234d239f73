// Reading the server-sent events of an Anthropic messages stream into provider events.
//
// The answer is a sequence of "data:" lines, each one JSON object whose "type" says what it is:
// the message's start (its id and input token counts), content blocks that open, grow by deltas
// (text, thinking, signature, partial tool-call JSON) and close, the message's delta (stop reason,
// output tokens), its stop, or an error. Chunks are parsed as they arrive; a content block is
// tracked in a slot of its own from its start to its stop, so that a tool call's JSON pieces and a
// thinking block's signature come out whole when the block closes.
//
// The slot list is indexed by the server's block index and bounded, so that a broken or hostile
// index cannot make it grow without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/line_buffer.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/non_event_body.hpp"
#include "engine/kernel/provider.hpp"

namespace nimbrell::anthropic {

// The provider name carried by the reasoning blocks of this client.
inline constexpr std::string_view kProviderName = "anthropic";

// Block indexes at or above this are refused.
inline constexpr std::size_t kMaxContentBlocks = 256;

// One content block between its start and its stop.
struct ContentBlockSlot {
    std::string type;
    std::string id;
    std::string name;
    std::string input;     // the tool call's partial JSON pieces, joined
    std::string signature; // a thinking block's signature pieces, joined
    std::string data;      // a redacted thinking block's data
    friend bool operator==(ContentBlockSlot const&, ContentBlockSlot const&) = default;
};

// The parser state of one response.
struct AnthropicStreamState {
    korvane::http::LineBuffer lines;
    std::vector<ContentBlockSlot> slots;
    std::uint32_t input_tokens = 0;
    std::uint32_t cache_read_input_tokens = 0;
    std::uint32_t cache_creation_input_tokens = 0;
    std::uint32_t output_tokens = 0;
    bool stopped_at_limit = false; // the stop reason was "max_tokens"
    bool stop_reason_seen = false;
    bool response_id_sent = false;
    bool done = false;                    // after the message's stop or an error nothing more is read
    diag::DiagnosticSink* sink = nullptr; // where the warning about a refused block index goes
    bool data_line_seen = false;
    provider::NonEventBody non_events; // the lines before the first data line
};

// The events of one body chunk, in order.
[[nodiscard]] std::vector<ProviderEvent> parse_sse_chunk(AnthropicStreamState& state, std::string_view chunk);

// The events a body that ended gives: usage (when anything was counted) and the finish, unless the
// message already stopped; the error of a body that was no event stream when it held no data line
// but other text.
[[nodiscard]] std::vector<ProviderEvent> finish_events(AnthropicStreamState& state);

// The slot of block `index`, created on demand; null (and a warning) for an index of
// kMaxContentBlocks or more.
[[nodiscard]] ContentBlockSlot* block_slot(AnthropicStreamState& state, std::uint64_t index);

// "[<type>] <message>" of an error object (the prefix only when the type is a non-empty text), cut
// with cut_error_text.
[[nodiscard]] std::string error_text(korvane::json::Value const& error);

// The error object's "type" when it is a non-empty text.
[[nodiscard]] std::optional<std::string> error_type(korvane::json::Value const& error);

// `text` when it has at most 2048 bytes, else its longest prefix of at most 2048 bytes that ends on
// a character boundary followed by "…".
[[nodiscard]] std::string cut_error_text(std::string_view text);

// The member `key` of `object` as a 32-bit count: 0 when absent or not a non-negative integer, the
// largest count when it is beyond it.
[[nodiscard]] std::uint32_t json_u32_field(korvane::json::Value const& object, std::string_view key);

// The event's "index" (0 when absent or not a non-negative integer).
[[nodiscard]] std::uint64_t json_event_index(korvane::json::Value const& event);

} // namespace nimbrell::anthropic
