/*
 * Locates and places the marked System messages that session hooks keep. leading_system_end gives
 * the insertion point, find_marked finds the first marked message, and upsert_marked combines the
 * two so that each marker keeps one message, refreshed in place.
 */
#include "desktop/guards/context_messages.hpp"

#include <algorithm>

namespace korvane::context_messages {

std::size_t leading_system_end(std::span<nimbrell::Message const> conversation) {
    auto const first = std::find_if(conversation.begin(), conversation.end(),
                                    [](nimbrell::Message const& m) { return m.role != nimbrell::Role::System; });
    // When every message is System this is the size, so an insert appends at the end.
    return static_cast<std::size_t>(first - conversation.begin());
}

void insert_after_leading_system(std::vector<nimbrell::Message>& conversation, std::string text) {
    auto const at = static_cast<std::ptrdiff_t>(leading_system_end(conversation));
    conversation.insert(conversation.begin() + at, nimbrell::message::system_message(std::move(text)));
}

bool is_marked(nimbrell::Message const& message, std::string_view marker) {
    return message.role == nimbrell::Role::System && message.text.starts_with(marker);
}

std::size_t find_marked(std::span<nimbrell::Message const> conversation, std::string_view marker, std::size_t limit) {
    // A limit larger than the conversation is clamped, so a miss returns the clamped value, not
    // the limit that was passed.
    limit = std::min(limit, conversation.size());
    for (std::size_t i = 0; i < limit; ++i)
        if (is_marked(conversation[i], marker)) return i;
    return limit;
}

void upsert_marked(std::vector<nimbrell::Message>& conversation, std::string_view marker, std::string text) {
    std::size_t const at = find_marked(conversation, marker, conversation.size());
    // With the limit equal to the size, a result equal to the size means no marked message was
    // found.
    if (at == conversation.size()) {
        insert_after_leading_system(conversation, std::move(text));
        return;
    }
    // Identical text leaves the vector untouched; only the first marked message is considered, and
    // any later duplicates stay as they are.
    if (conversation[at].text == text) return;
    // The replacement is a fresh System message, so any other fields of the old message are not
    // kept.
    conversation[at] = nimbrell::message::system_message(std::move(text));
}

} // namespace korvane::context_messages
