/*
 * Builds the chat view's entries in one pass over the messages. `to_display_messages` tracks the
 * index of the open assistant entry and adds texts, tool calls, usage and per-request figures to
 * it. It closes that entry on any non-injected user message, or on an injected one that counts as
 * a prompt. A separate first pass sums the model time of each turn, so that `set_timing` can
 * combine those sums with the stored start and end lists. `message_index_at_position` repeats the
 * same entry counting without building anything, and the two position lookups rely on that count
 * matching the display.
 */
#include "desktop/driver/display_conversion.hpp"

#include "base/json/value.hpp"
#include "base/text/utf8.hpp"
#include "desktop/driver/messages.hpp"

#include <cmath>
#include <limits>
#include <string_view>

namespace korvane::messages {

namespace {

using forms::DisplayAssistantMessage;
using forms::DisplayMessage;
using forms::DisplayUserMessage;
using json::Value;
using nimbrell::Message;
using nimbrell::MessageMeta;
using nimbrell::Role;

// The note the engine leaves after a reply stream broke off; the answer that follows continues
// the text before the break.
constexpr std::string_view kStreamBreakNote = "[The previous assistant stream";

bool has_content(Message const& m) {
    return !m.text.empty() || !m.images.empty();
}

bool is_shown_user(Message const& m) {
    return m.role == Role::User && !is_injected_user_text(m) && has_content(m);
}

// The summed model time of each assistant turn, in turn order.
std::vector<std::uint64_t> turn_elapsed_sums(std::vector<Message> const& messages) {
    // A turn starts at the first assistant message after a prompt-counting user message; tool,
    // system and non-counting user messages do not end it.
    std::vector<std::uint64_t> sums;
    bool inside = false;
    for (Message const& m : messages) {
        if (m.role == Role::User) {
            if (counts_as_user_prompt(m)) inside = false;
        } else if (m.role == Role::Assistant) {
            if (!inside) sums.push_back(0);
            if (m.meta && !sums.empty()) {
                std::uint64_t& sum = sums.back();
                // The addition saturates: a sum of UINT64_MAX-2 plus 5 stays UINT64_MAX instead of
                // wrapping to 2.
                sum = m.meta->elapsed_ms > std::numeric_limits<std::uint64_t>::max() - sum
                          ? std::numeric_limits<std::uint64_t>::max()
                          : sum + m.meta->elapsed_ms;
            }
            inside = true;
        }
    }
    return sums;
}

Value completion_of(std::uint64_t duration_ms) {
    Value completion = Value::object();
    completion["duration_ms"] = duration_ms;
    return completion;
}

// Start, end and duration of turn k. Stored times win when they make sense; otherwise the turn
// is placed to end at its stored end and last as long as its model time.
void set_timing(DisplayAssistantMessage& entry, std::size_t k, std::vector<std::uint64_t> const& sums,
                std::vector<std::uint64_t> const& completed_at, std::vector<std::uint64_t> const& started_at) {
    // A turn beyond any of the lists simply gets zero model time or no stored time.
    std::uint64_t const elapsed = k < sums.size() ? sums[k] : 0;
    std::optional<std::uint64_t> const started = k < started_at.size() ? std::optional(started_at[k]) : std::nullopt;
    std::optional<std::uint64_t> const completed =
        k < completed_at.size() ? std::optional(completed_at[k]) : std::nullopt;
    // Places the turn so it ends at `end` and lasts `elapsed`, with the start clamped at 0; e.g.
    // end 1000 with 1500 ms of model time gives start 0 and a duration of 1500.
    auto ending_at = [&](std::uint64_t end) {
        entry.completed_at = end;
        entry.started_at = elapsed > end ? 0 : end - elapsed;
        entry.completion = completion_of(elapsed);
    };
    if (started && completed) {
        // A sane stored span wins over the model time: start 1000 and end 4000 give a duration of
        // 3000 whatever `elapsed` is.
        if (*completed > *started) {
            entry.started_at = *started;
            entry.completed_at = *completed;
            entry.completion = completion_of(*completed - *started);
        } else if (elapsed == 0) {
            entry.started_at = *started;
            entry.completed_at = *completed;
        } else {
            // e.g. stored start 5000, end 3000 and elapsed 1500 give start 1500, end 3000 and a
            // duration of 1500.
            ending_at(*completed);
        }
    } else if (started) {
        // With only a start, no end is invented; the duration is the model time, if there is any.
        entry.started_at = *started;
        if (elapsed != 0) entry.completion = completion_of(elapsed);
    } else if (completed) {
        if (elapsed == 0) {
            // With only an end and no model time, the turn is zero-length at that end.
            entry.started_at = *completed;
            entry.completed_at = *completed;
        } else {
            ending_at(*completed);
        }
    } else if (elapsed != 0) {
        entry.completion = completion_of(elapsed);
    }
}

Value token_usage_of(MessageMeta const& meta) {
    Value usage = Value::object();
    usage["prompt_tokens"] = meta.tokens.prompt;
    usage["completion_tokens"] = meta.tokens.completion;
    usage["cached_tokens"] = meta.tokens.cached;
    // Summed in 32 bits, as the counts themselves are kept.
    usage["total_tokens"] = static_cast<std::uint32_t>(meta.tokens.prompt + meta.tokens.completion);
    usage["ctx_window"] = meta.ctx_window;
    usage["used_tokens"] = meta.used_tokens;
    // NaN and infinity have no JSON number form, so they become null.
    usage["utilization"] = std::isfinite(meta.utilization) ? Value(static_cast<double>(meta.utilization)) : Value();
    return usage;
}

template <class T>
Value or_null(std::optional<T> const& value) {
    // An absent value is written as JSON null, so the key is always present.
    return value ? Value(*value) : Value();
}

// Each assistant message with meta adds one of these, so the list follows request order within the
// turn.
Value llm_request_of(MessageMeta const& meta) {
    Value request = Value::object();
    request["round"] = meta.round;
    request["request_id"] = meta.request_id;
    request["prompt_tokens"] = meta.tokens.prompt;
    request["completion_tokens"] = meta.tokens.completion;
    request["cached_tokens"] = meta.tokens.cached;
    request["elapsed_ms"] = meta.elapsed_ms;
    request["reasoning_elapsed_ms"] = meta.reasoning_elapsed_ms;
    request["first_token_ms"] = or_null(meta.first_token_ms);
    request["generation_ms"] = or_null(meta.generation_ms);
    request["provider_model"] = or_null(meta.provider_model);
    request["finish_reason"] = meta.finish_reason;
    return request;
}

// `index` is the position of the segment in `text_segments`, which lets the timeline interleave
// texts with tool items.
Value text_item(std::size_t index) {
    Value item = Value::object();
    item["kind"] = "text";
    item["index"] = index;
    return item;
}

Value tool_item(std::string const& call_id) {
    Value item = Value::object();
    item["kind"] = "tool";
    item["callId"] = call_id;
    return item;
}

// A stream-break note only glues text when the open entry's last timeline item is text; after a
// tool item, the next text starts its own segment.
bool ends_with_text_item(DisplayAssistantMessage const& entry) {
    if (entry.timeline.empty()) return false;
    Value const& last = entry.timeline.back();
    if (!last.is_object()) return false;
    auto kind = last.find("kind");
    return kind != last.end() && kind->is_string() && kind->get_ref<std::string const&>() == "text";
}

void add_text(DisplayAssistantMessage& entry, Message const& m, bool continues) {
    // Glued text gets no blank line and no new timeline item; the segment keeps its first request
    // id but takes this message's purpose.
    if (continues && !entry.text_segments.empty()) {
        // The stream broke off mid-text: the rest joins the piece it belongs to.
        if (m.text.empty()) return;
        forms::DisplayTextSegment& last = entry.text_segments.back();
        last.text += m.text;
        entry.content += m.text;
        last.purpose = segment_purpose(m);
        return;
    }
    if (m.text.empty()) return;
    // Separate pieces are joined by a blank line, so "a" then "b" gives the content "a\n\nb".
    if (!entry.content.empty()) entry.content += "\n\n";
    entry.content += m.text;
    forms::DisplayTextSegment segment;
    segment.text = m.text;
    // A request id of 0 is treated as no id.
    if (m.meta && m.meta->request_id != 0) segment.request_id = m.meta->request_id;
    segment.purpose = segment_purpose(m);
    entry.timeline.push_back(text_item(entry.text_segments.size()));
    entry.text_segments.push_back(std::move(segment));
}

void add_tool_calls(DisplayAssistantMessage& entry, Message const& m) {
    // Every call gets a timeline item, even a repeated id, but `tool_calls` keeps only the first
    // call for each id together with its arguments.
    for (nimbrell::ToolCall const& call : m.tool_calls) entry.timeline.push_back(tool_item(call.id));
    for (nimbrell::ToolCall const& call : m.tool_calls) {
        bool seen = false;
        for (forms::DisplayToolCall const& shown : entry.tool_calls)
            if (shown.id == call.id) seen = true;
        if (seen) continue;
        forms::DisplayToolCall shown;
        shown.id = call.id;
        shown.name = call.name;
        shown.arguments = call.arguments;
        entry.tool_calls.push_back(std::move(shown));
    }
}

// Fills the newest shown call with this id; a result for a call not shown is dropped.
void add_tool_result(std::vector<DisplayMessage>& out, Message const& m) {
    if (!m.tool_call_id) return;
    // The search runs newest entry first, so a result that arrives after a later prompt still
    // fills its call. A second result for the same id overwrites the first.
    for (auto it = out.rbegin(); it != out.rend(); ++it) {
        auto* entry = std::get_if<DisplayAssistantMessage>(&*it);
        if (!entry) continue;
        for (forms::DisplayToolCall& call : entry->tool_calls) {
            if (call.id != *m.tool_call_id) continue;
            call.output = recovery_note_display(m.text);
            call.success = !m.is_error;
            // Once a result is present, the call is no longer shown as awaiting approval or
            // summarised.
            call.pending_approval = false;
            call.output_is_summary = false;
            return;
        }
    }
}

DisplayUserMessage user_entry(Message const& m) {
    DisplayUserMessage user;
    user.content = first_line_text(m.text);
    // Images are copied as they are, media type and data.
    for (nimbrell::ImageContent const& image : m.images) user.images.push_back({image.media_type, image.data});
    return user;
}

} // namespace

std::vector<DisplayMessage> to_display_messages(std::vector<Message> const& messages,
                                                std::vector<std::uint64_t> const& turn_completed_at,
                                                std::vector<std::uint64_t> const& turn_started_at) {
    std::vector<std::uint64_t> const sums = turn_elapsed_sums(messages);
    std::vector<DisplayMessage> out;
    // Index in `out` of the assistant entry being built (a plain index: g++ 12 misreads an
    // optional one here as used uninitialised).
    constexpr std::size_t none = SIZE_MAX;
    std::size_t open = none;
    // Counts the assistant entries created so far; it is the index into the sums and into both
    // time lists.
    std::size_t turn = 0;
    bool continues = false; // the previous message announced that a broken stream goes on
    for (Message const& m : messages) {
        switch (m.role) {
            case Role::System:
                continues = false;
                break;
            case Role::User: {
                // The note is matched after leading whitespace, and only when an entry is open and
                // ends with text; otherwise the next answer starts a fresh segment.
                bool const stream_note = text::trim_start(m.text).starts_with(kStreamBreakNote) && open != none &&
                                         ends_with_text_item(std::get<DisplayAssistantMessage>(out[open]));
                if (is_injected_user_text(m)) {
                    // A hidden message adds nothing to the display; it closes the turn only when
                    // it counts as a prompt, as a goal continuation does.
                    if (counts_as_user_prompt(m)) open = none;
                } else {
                    // A shown user message without text or images gets no entry but still ends the
                    // turn.
                    if (has_content(m)) out.emplace_back(user_entry(m));
                    open = none;
                }
                // The glue flag lasts for exactly one message: every other role clears it.
                continues = stream_note;
                break;
            }
            case Role::Assistant: {
                // An assistant message with no open entry starts one, including at the very start
                // of a conversation that begins with an answer.
                if (open == none) {
                    DisplayAssistantMessage entry;
                    set_timing(entry, turn, sums, turn_completed_at, turn_started_at);
                    ++turn;
                    out.emplace_back(std::move(entry));
                    open = out.size() - 1;
                }
                auto& entry = std::get<DisplayAssistantMessage>(out[open]);
                if (m.meta) {
                    // This is overwritten on every request, so the entry shows the usage of its
                    // last request.
                    entry.token_usage = token_usage_of(*m.meta);
                    entry.llm_requests.push_back(llm_request_of(*m.meta));
                }
                add_text(entry, m, continues);
                add_tool_calls(entry, m);
                continues = false;
                break;
            }
            case Role::Tool:
                continues = false;
                // Tool results never end the turn; they only fill in calls that are already shown.
                add_tool_result(out, m);
                break;
        }
    }
    return out;
}

std::optional<std::size_t> message_index_at_position(std::vector<Message> const& messages, std::size_t position) {
    // Counts entries exactly as `to_display_messages` does: e.g. for U1 A1 T1 A2 U2(empty) U3 A3,
    // positions 0 to 3 map to indexes 0, 1, 5 and 6.
    std::size_t shown = 0;
    bool inside = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Message const& m = messages[i];
        if (m.role == Role::User) {
            if (is_injected_user_text(m)) {
                if (counts_as_user_prompt(m)) inside = false;
                continue;
            }
            if (has_content(m)) {
                if (shown == position) return i;
                ++shown;
            }
            // Even an empty user message closes the turn, matching the display, so the next
            // assistant message starts a new entry.
            inside = false;
        } else if (m.role == Role::Assistant) {
            if (!inside) {
                if (shown == position) return i;
                ++shown;
            }
            inside = true;
        }
    }
    return std::nullopt;
}

std::optional<std::string> user_text_at_position(std::vector<Message> const& messages, std::size_t position) {
    auto const index = message_index_at_position(messages, position);
    if (!index || *index >= messages.size()) return std::nullopt;
    Message const& m = messages[*index];
    // An assistant entry or a synthetic message yields none; an image-only prompt returns its
    // empty text.
    if (m.role != Role::User || m.synthetic) return std::nullopt;
    return m.text;
}

std::optional<std::pair<std::size_t, std::size_t>> turn_range_at_position(std::vector<Message> const& messages,
                                                                          std::size_t position) {
    auto const index = message_index_at_position(messages, position);
    if (!index || *index >= messages.size()) return std::nullopt;
    Message const& m = messages[*index];
    // Only a position that shows a user prompt starts a range; assistant positions yield none.
    if (m.role != Role::User || is_injected_user_text(m)) return std::nullopt;
    for (std::size_t j = *index + 1; j < messages.size(); ++j)
        if (is_shown_user(messages[j])) return std::pair(*index, j);
    // With no later shown prompt, the range runs to the end, including trailing system messages.
    return std::pair(*index, messages.size());
}

} // namespace korvane::messages
