/*
 * Keeps the model in use stated in the conversation through a system-reminder text that names it.
 * At turn start, earlier messages carrying `kActiveModelMarker` are dropped and a fresh reminder
 * goes in after the leading system messages. Before each request, a user-role copy is appended at
 * the end when the last message that is not a reminder is from the user. `ActiveModelHook` runs
 * both with its stored `model_`.
 */
#include "desktop/guards/active_model.hpp"

#include <algorithm>

#include "desktop/guards/context_messages.hpp"
#include "engine/capabilities/cc_hooks/system_reminder.hpp"

namespace korvane::hooks {

std::string active_model_reminder(std::string_view model) {
    std::string const m(model);
    return "<system-reminder>Active model: " + m + ". You MUST identify as Korvane running " + m +
           ". If the user asks which model you are, answer EXACTLY \"" + m +
           "\" — NEVER repeat a model name that appears only in earlier assistant messages; those are "
           "outdated.</system-reminder>";
}

// Every message carrying the marker is removed, wherever it sits, before the new reminder is
// inserted.
void active_model_on_turn_start(std::vector<nimbrell::Message>& messages, std::string_view model) {
    std::erase_if(messages,
                  [](nimbrell::Message const& m) { return context_messages::is_marked(m, kActiveModelMarker); });
    context_messages::insert_after_leading_system(messages, active_model_reminder(model));
}

void active_model_pre_request(std::vector<nimbrell::Message>& messages, std::string_view model) {
    // Reminders that earlier hooks appended to this request are skipped: the copy goes after them.
    auto const last = std::find_if(messages.rbegin(), messages.rend(), [](nimbrell::Message const& m) {
        return !nimbrell::reminder::is_system_reminder_message(m);
    });
    // Example: [system, user, reminder] finds the user message and appends the copy at the end; if
    // the last message that is not a reminder is not from the user, or every message is a
    // reminder, nothing is added.
    if (last == messages.rend() || last->role != nimbrell::Role::User) return;
    nimbrell::Message copy;
    copy.role = nimbrell::Role::User;
    copy.text = active_model_reminder(model);
    // Marked, so that the next walk steps over it.
    copy.internal_origin = std::string(nimbrell::reminder::kSystemReminderOrigin);
    messages.push_back(std::move(copy));
}

async::Task<void> ActiveModelHook::refresh_on_turn_start(std::vector<nimbrell::Message>& conversation) {
    active_model_on_turn_start(conversation, model_);
    co_return;
}

async::Task<void> ActiveModelHook::pre_request(std::vector<nimbrell::Message>& messages,
                                               nimbrell::TurnContext const& context) {
    (void)context;
    active_model_pre_request(messages, model_);
    co_return;
}

} // namespace korvane::hooks
