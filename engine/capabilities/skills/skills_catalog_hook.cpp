/*
 * Implements the hook that, at each session start, runs refresh_catalogue_message. It swaps the
 * stored catalogue message for the current section, removes it, or inserts the section after the
 * leading system messages.
 */
#include "engine/capabilities/skills/skills_catalog_hook.hpp"

#include <algorithm>
#include <utility>

#include "engine/capabilities/skills/skill_listing.hpp"

namespace nimbrell {

SkillsCatalogHook::SkillsCatalogHook(std::optional<std::string> catalogue) : catalogue_(std::move(catalogue)) {}

korvane::async::Task<void> SkillsCatalogHook::on_session_start(std::vector<Message>& conversation, bool) {
    // The resumed flag is ignored, so new and resumed conversations get the same edit.
    skill::refresh_catalogue_message(conversation, catalogue_);
    co_return;
}

namespace skill {

bool is_catalogue_message(Message const& message) {
    return message.role == Role::System && message.text.starts_with(available_skills_header);
}

void refresh_catalogue_message(std::vector<Message>& conversation, std::optional<std::string> const& catalogue) {
    // Only the first catalogue message is replaced or removed; any later one stays.
    auto const old = std::find_if(conversation.begin(), conversation.end(), is_catalogue_message);
    if (old != conversation.end()) {
        if (catalogue) {
            *old = message::system_message(*catalogue);
        } else {
            conversation.erase(old);
        }
        return;
    }
    if (!catalogue) return;
    // When every message is a system message, or there are none, the new message goes at the end.
    auto const after_system =
        std::find_if(conversation.begin(), conversation.end(), [](Message const& m) { return m.role != Role::System; });
    conversation.insert(after_system, message::system_message(*catalogue));
}

} // namespace skill
} // namespace nimbrell
