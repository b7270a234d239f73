/*
 * Keeps written request text per conversation position, plus the text of one tool list. A lookup
 * hits only when the stored entry was written in the same form and every kept field compares equal
 * to the message now at that position. Because of that full comparison, a changed message simply
 * misses and is written again; `truncate` only drops the tail.
 */
#include "engine/capabilities/provider/openai/sent_messages.hpp"

#include <algorithm>

namespace nimbrell::openai_compat {

std::string const* SentMessageCache::find(std::size_t index, Message const& message, std::uint8_t form) const {
    if (index >= entries_.size()) return nullptr;
    Entry const& entry = entries_[index];
    // Slots created by a resize but never stored keep `used` false, so a lookup in a gap misses.
    if (!entry.used || entry.form != form || entry.role != message.role || entry.text != message.text ||
        entry.tool_call_id != message.tool_call_id || entry.reasoning != message.reasoning ||
        entry.tool_calls != message.tool_calls)
        return nullptr;
    return &entry.json;
}

void SentMessageCache::store(std::size_t index, Message const& message, std::uint8_t form, std::string_view text) {
    // Storing past the end grows the vector: with 2 entries, storing at 5 adds slots 2 to 5, and 2
    // to 4 stay unused.
    if (index >= entries_.size()) entries_.resize(index + 1);
    Entry& entry = entries_[index];
    entry.used = true;
    entry.form = form;
    entry.role = message.role;
    entry.text = message.text;
    entry.tool_call_id = message.tool_call_id;
    entry.reasoning = message.reasoning;
    entry.tool_calls = message.tool_calls;
    entry.json.assign(text);
}

void SentMessageCache::truncate(std::size_t count) {
    // It only shrinks; a count at or above the current size leaves every entry in place.
    if (count < entries_.size()) entries_.resize(count);
}

std::string const* SentMessageCache::find_tools(std::span<ToolDefinition const> tools) const {
    // The lists are compared element by element, so a different order or length misses; a stored
    // empty list matches an empty list.
    if (!tools_used_ || !std::ranges::equal(tools_, tools)) return nullptr;
    return &tools_json_;
}

void SentMessageCache::store_tools(std::span<ToolDefinition const> tools, std::string_view text) {
    tools_used_ = true;
    tools_.assign(tools.begin(), tools.end());
    tools_json_.assign(text);
}

} // namespace nimbrell::openai_compat
