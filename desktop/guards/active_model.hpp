// The active-model reminder: tells the model which model it is, so that it never answers with a
// name from earlier assistant messages after the user switched models. At every turn start one
// System message names the session's model (older ones are removed); before a request that
// answers the user's message, the same text is repeated at the tail as a reminder, where the model
// weighs it most.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace korvane::hooks {

// The start by which the active-model message is recognised.
inline constexpr std::string_view kActiveModelMarker = "<system-reminder>Active model:";

// The reminder naming `model` (its display name) in all three places.
[[nodiscard]] std::string active_model_reminder(std::string_view model);

// Removes every active-model System message and inserts a fresh one after the leading System
// messages.
void active_model_on_turn_start(std::vector<nimbrell::Message>& messages, std::string_view model);

// Appends the tail copy (role User, marked as a system reminder) when the last message that is not
// a system reminder is the user's.
void active_model_pre_request(std::vector<nimbrell::Message>& messages, std::string_view model);

// The hook, holding the model's display name.
class ActiveModelHook final : public nimbrell::Hook {
public:
    explicit ActiveModelHook(std::string model) : model_(std::move(model)) {}

    async::Task<void> refresh_on_turn_start(std::vector<nimbrell::Message>& conversation) override;
    async::Task<void> pre_request(std::vector<nimbrell::Message>& messages,
                                  nimbrell::TurnContext const& context) override;

private:
    std::string model_;
};

} // namespace korvane::hooks
