/*
 * Turns an Anthropic server-sent event body into provider events: parse_sse_chunk is called once
 * per arriving chunk and finish_events once when the body ends. Each chunk is appended to the
 * state's line buffer. Every complete line goes to on_line, which parses the "data:" JSON and, by
 * its "type", hands it to a handler that updates the shared AnthropicStreamState: token counters,
 * stop flags and per-index content block slots. Text and thinking deltas are emitted at once,
 * while tool-call input, signatures and redacted data gather in a slot until that block stops.
 * Once state.done is set by a message stop, an error, an overlong line or finish_events, every
 * later call returns nothing.
 */
#include "engine/capabilities/provider/anthropic/anthropic_stream.hpp"

#include <limits>
#include <utility>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/capabilities/provider/text_excerpt.hpp"

namespace nimbrell::anthropic {

namespace json = korvane::json;

namespace {

// The member `key` of an object, or null when `value` is no object or lacks it.
json::Value const* anthropic_stream_member(json::Value const& value, std::string_view key) {
    // A non-object gives null instead of being searched, so callers can probe nested members
    // without checking their kind first.
    if (!value.is_object()) return nullptr;
    auto const it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member as a text, when it is one.
std::optional<std::string_view> text_member(json::Value const& value, std::string_view key) {
    json::Value const* found = anthropic_stream_member(value, key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    // The view points into `value`, so callers copy it into a std::string before the parsed event
    // goes away.
    return std::string_view(found->get_ref<std::string const&>());
}

// The member as a text, empty when it is none.
std::string text_or_empty(json::Value const& value, std::string_view key) {
    return std::string(text_member(value, key).value_or(std::string_view{}));
}

// The member as an unsigned integer, when it is a non-negative integer.
std::optional<std::uint64_t> unsigned_member(json::Value const& value, std::string_view key) {
    json::Value const* found = anthropic_stream_member(value, key);
    if (found == nullptr) return std::nullopt;
    // Integers held as unsigned are taken as they are. Signed ones are taken only when not
    // negative, so -1 gives no value rather than a huge count. Floats such as 2.0, strings such as
    // "7" and null give no value.
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        auto const number = found->get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

// Clamps instead of wrapping, e.g. 99999999999 becomes 4294967295.
std::uint32_t saturate_u32(std::uint64_t number) {
    return number > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                              : static_cast<std::uint32_t>(number);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    // Adding in 64 bits cannot overflow for two 32-bit values; the clamp then caps 4294967295 + 5
    // at 4294967295.
    return saturate_u32(std::uint64_t{a} + b);
}

ProviderEvent usage_event(AnthropicStreamState const& state) {
    // The prompt is everything the model read: fresh input plus what came from the cache and what
    // went into it.
    TokenUsage usage;
    // With 10 fresh, 5 cache-read and 2 cache-creation tokens, the prompt is 17 while cached is
    // only the 5 read from the cache.
    usage.prompt = saturating_add(saturating_add(state.input_tokens, state.cache_read_input_tokens),
                                  state.cache_creation_input_tokens);
    usage.completion = state.output_tokens;
    usage.cached = state.cache_read_input_tokens;
    return ProviderEvent::Usage{usage};
}

void on_message_start(AnthropicStreamState& state, json::Value const& event, std::vector<ProviderEvent>& out) {
    json::Value const* message = anthropic_stream_member(event, "message");
    if (message == nullptr) return;
    // Only the first non-empty id is emitted. An empty id leaves response_id_sent false, so a
    // later message_start may still supply one.
    if (!state.response_id_sent) {
        if (auto id = text_member(*message, "id"); id && !id->empty()) {
            out.emplace_back(ProviderEvent::ResponseId{std::string(*id)});
            state.response_id_sent = true;
        }
    }
    if (json::Value const* usage = anthropic_stream_member(*message, "usage")) {
        // A start replaces all three input counts, and a missing one becomes 0. The start's
        // output_tokens is not read here; it stays 0 until a message_delta gives it.
        state.input_tokens = json_u32_field(*usage, "input_tokens");
        state.cache_read_input_tokens = json_u32_field(*usage, "cache_read_input_tokens");
        state.cache_creation_input_tokens = json_u32_field(*usage, "cache_creation_input_tokens");
    }
}

void on_message_delta(AnthropicStreamState& state, json::Value const& event) {
    if (json::Value const* delta = anthropic_stream_member(event, "delta")) {
        // Any text stop reason marks the stop as seen, but only "max_tokens" makes the finish
        // report a limit. A null stop_reason is not text and changes nothing.
        if (auto reason = text_member(*delta, "stop_reason")) {
            state.stop_reason_seen = true;
            if (*reason == "max_tokens") state.stopped_at_limit = true;
        }
    }
    if (json::Value const* usage = anthropic_stream_member(event, "usage")) {
        // A delta repeats only the counts it changes; the others keep what the start said.
        auto replace = [usage](std::string_view key, std::uint32_t& counter) {
            // Absent, negative or non-integer counts leave the counter as it was, unlike
            // json_u32_field, which would reset it to 0.
            if (auto number = unsigned_member(*usage, key)) counter = saturate_u32(*number);
        };
        replace("input_tokens", state.input_tokens);
        replace("output_tokens", state.output_tokens);
        replace("cache_read_input_tokens", state.cache_read_input_tokens);
        replace("cache_creation_input_tokens", state.cache_creation_input_tokens);
    }
}

void on_block_start(AnthropicStreamState& state, json::Value const& event) {
    // A start without a content_block object still claims its slot, with the four texts below set
    // empty from this shared empty object.
    static json::Value const empty_object = json::Value::object();
    json::Value const* block = anthropic_stream_member(event, "content_block");
    json::Value const& from = block != nullptr ? *block : empty_object;
    // A missing index counts as 0; an index of kMaxContentBlocks or more gets no slot and is only
    // warned about.
    if (ContentBlockSlot* slot = block_slot(state, json_event_index(event))) {
        slot->type = text_or_empty(from, "type");
        slot->id = text_or_empty(from, "id");
        slot->name = text_or_empty(from, "name");
        slot->data = text_or_empty(from, "data");
    }
}

void on_block_delta(AnthropicStreamState& state, json::Value const& event, std::vector<ProviderEvent>& out) {
    json::Value const* delta = anthropic_stream_member(event, "delta");
    if (delta == nullptr) return;
    auto const type = text_member(*delta, "type");
    if (!type) return;
    std::uint64_t const index = json_event_index(event);
    if (*type == "text_delta") {
        // Empty text pieces are dropped rather than emitted.
        if (auto text = text_member(*delta, "text"); text && !text->empty())
            out.emplace_back(ProviderEvent::TextDelta{std::string(*text)});
    } else if (*type == "thinking_delta") {
        if (auto text = text_member(*delta, "thinking"); text && !text->empty())
            out.emplace_back(ProviderEvent::ReasoningDelta{std::string(*text)});
    } else if (*type == "signature_delta") {
        if (auto signature = text_member(*delta, "signature")) {
            // Signature pieces are only gathered here and come out joined at the block's stop,
            // e.g. "EqQB" and "Zx==" give "EqQBZx==".
            if (ContentBlockSlot* slot = block_slot(state, index)) slot->signature.append(*signature);
        }
    } else if (*type == "input_json_delta") {
        // Each piece, even an empty one, is kept for the final call and also forwarded at once
        // under the block index. A refused index does neither.
        std::string piece = text_or_empty(*delta, "partial_json");
        if (ContentBlockSlot* slot = block_slot(state, index)) {
            slot->input.append(piece);
            // The slot exists, so the index is below kMaxContentBlocks.
            out.emplace_back(ProviderEvent::ToolCallDelta{static_cast<std::uint32_t>(index), std::nullopt, std::nullopt,
                                                          std::move(piece)});
        }
    }
}

void on_block_stop(AnthropicStreamState& state, json::Value const& event, std::vector<ProviderEvent>& out) {
    std::uint64_t const index = json_event_index(event);
    // A stop for an index that never got a slot emits nothing and creates none, so stops cannot
    // grow the list.
    if (index >= state.slots.size()) return;
    // Taking the slot leaves an empty one behind, so a later block at the same index starts from
    // nothing.
    ContentBlockSlot slot = std::exchange(state.slots[static_cast<std::size_t>(index)], ContentBlockSlot{});
    // Block types not named below, such as "text", emit nothing at their stop because their
    // content already went out as deltas.
    if (slot.type == "tool_use") {
        // Empty or all-blank input becomes "{}", so a call without arguments still carries a JSON
        // object.
        std::string arguments = korvane::text::trim(slot.input).empty() ? std::string("{}") : std::move(slot.input);
        out.emplace_back(ProviderEvent::ToolCall{
            nimbrell::ToolCall{std::move(slot.id), std::move(slot.name), std::move(arguments)}});
    } else if (slot.type == "thinking") {
        out.emplace_back(ProviderEvent::ReasoningBlockEnd{std::move(slot.signature), std::string(kProviderName)});
    } else if (slot.type == "redacted_thinking") {
        out.emplace_back(ProviderEvent::ReasoningBlockEnd{std::move(slot.data), std::string(kProviderName)});
    }
}

void on_error(AnthropicStreamState& state, json::Value const& event, std::vector<ProviderEvent>& out) {
    json::Value const* error = anthropic_stream_member(event, "error");
    ProviderFailure failure;
    // An error member that is missing or not an object gives the generic message and no code.
    if (error != nullptr && error->is_object()) {
        failure.message = "provider error: " + error_text(*error);
        failure.code = error_type(*error);
    } else {
        failure.message = "provider error: unknown error";
    }
    out.emplace_back(ProviderEvent::Error{std::move(failure)});
    // Setting done makes parse_sse_chunk stop at once, so later lines in the same chunk are not
    // read.
    state.done = true;
}

void on_line(AnthropicStreamState& state, std::string_view line, std::vector<ProviderEvent>& out) {
    // "event:" lines only repeat what the JSON's "type" says; comments and ids carry nothing.
    constexpr std::string_view prefix = "data:";
    // Until the first data line, other lines are collected so finish_events can report a body that
    // was no event stream; after it, they are ignored.
    if (!line.starts_with(prefix)) {
        if (!state.data_line_seen) state.non_events.collect(line);
        return;
    }
    state.data_line_seen = true;
    std::string_view const data = korvane::text::trim(line.substr(prefix.size()));
    // An empty data line still counts as a data line, because the flag is set above.
    if (data.empty()) return;
    auto parsed = json::parse(data);
    // Malformed JSON and non-objects such as [1,2] are skipped without an error.
    if (!parsed || !parsed->is_object()) return;
    json::Value const& event = *parsed;
    auto const type = text_member(event, "type");
    // Unknown types such as "ping" match no branch and are ignored.
    if (!type) return;
    if (*type == "message_start") {
        on_message_start(state, event, out);
    } else if (*type == "message_delta") {
        on_message_delta(state, event);
    } else if (*type == "content_block_start") {
        on_block_start(state, event);
    } else if (*type == "content_block_delta") {
        on_block_delta(state, event, out);
    } else if (*type == "content_block_stop") {
        on_block_stop(state, event, out);
    } else if (*type == "message_stop") {
        // Usage always precedes the finish, even when every count is 0.
        out.push_back(usage_event(state));
        out.emplace_back(ProviderEvent::Finish{state.stopped_at_limit});
        state.done = true;
    } else if (*type == "error") {
        on_error(state, event, out);
    }
}

} // namespace

std::vector<ProviderEvent> parse_sse_chunk(AnthropicStreamState& state, std::string_view chunk) {
    std::vector<ProviderEvent> out;
    // Once done, a chunk is not even buffered.
    if (state.done) return out;
    state.lines.append(chunk);
    // done is checked before each line, so nothing after a stop or an error in this chunk is
    // handled.
    while (!state.done) {
        auto line = state.lines.next_line();
        if (!line) break;
        on_line(state, *line, out);
    }
    // Checked only after every complete line is consumed, so it measures the unterminated
    // remainder; one overlong partial line ends the stream with an error.
    if (!state.done && state.lines.pending_bytes() > retry::kMaxStreamLineBytes) {
        out.emplace_back(ProviderEvent::Error{retry::stream_line_too_long_error()});
        state.done = true;
    }
    if (state.done) state.lines.clear(); // nothing after the end is read, so nothing needs keeping
    return out;
}

std::vector<ProviderEvent> finish_events(AnthropicStreamState& state) {
    std::vector<ProviderEvent> out;
    if (state.done) return out;
    // Only a body with no data line at all is checked for stray text; if nothing was collected,
    // the body finishes normally.
    if (!state.data_line_seen) {
        state.non_events.collect(state.lines.take_rest());
        if (!state.non_events.empty()) {
            out.push_back(state.non_events.error());
            state.done = true;
            return out;
        }
    }
    // A cache-creation count alone does not trigger usage, so a start giving only that yields a
    // bare finish.
    if (state.input_tokens != 0 || state.cache_read_input_tokens != 0 || state.output_tokens != 0)
        out.push_back(usage_event(state));
    out.emplace_back(ProviderEvent::Finish{state.stopped_at_limit});
    state.done = true;
    return out;
}

ContentBlockSlot* block_slot(AnthropicStreamState& state, std::uint64_t index) {
    // The bound stops an index like 300 or 2^40 from resizing the list; index 255 grows it to 256
    // entries at most.
    if (index >= kMaxContentBlocks) {
        if (state.sink != nullptr)
            diag::write(state.sink, diag::Level::Warn,
                        "anthropic: refusing content block at pathological index " + std::to_string(index) +
                            " (>= " + std::to_string(kMaxContentBlocks) + ")",
                        {{"index", index}, {"limit", std::uint64_t{kMaxContentBlocks}}});
        return nullptr;
    }
    // Growing fills every lower index with an empty slot.
    if (index >= state.slots.size()) state.slots.resize(static_cast<std::size_t>(index) + 1);
    return &state.slots[static_cast<std::size_t>(index)];
}

std::string error_text(json::Value const& error) {
    std::string text;
    // The bracketed prefix appears only for a non-empty text type.
    if (auto type = error_type(error)) text = "[" + *type + "] ";
    // The message is trimmed; a missing or non-text message adds nothing.
    text.append(korvane::text::trim(text_member(error, "message").value_or(std::string_view{})));
    return cut_error_text(text);
}

std::optional<std::string> error_type(json::Value const& error) {
    auto type = text_member(error, "type");
    if (!type || type->empty()) return std::nullopt;
    return std::string(*type);
}

std::string cut_error_text(std::string_view text) {
    return provider::cut_text_2048(text);
}

std::uint32_t json_u32_field(json::Value const& object, std::string_view key) {
    // A missing or unusable member gives 0.
    return saturate_u32(unsigned_member(object, key).value_or(0));
}

std::uint64_t json_event_index(json::Value const& event) {
    return unsigned_member(event, "index").value_or(0);
}

} // namespace nimbrell::anthropic
