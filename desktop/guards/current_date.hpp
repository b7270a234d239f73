// The current-date reminder: one System message that tells the model today's local date and
// weekday, so that searches and time-relative answers do not fall back on its training cut-off.
// Written at session start and refreshed at every turn start, so a session left open overnight
// learns the new day; a turn on the same day leaves the message untouched.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace korvane::hooks {

// The start by which the date message is recognised.
inline constexpr std::string_view kDateMarker = "<system-reminder>Current date:";

// The local time now.
using LocalNow = std::function<std::tm()>;
[[nodiscard]] std::tm local_now();

// The reminder for the local date and time `local`: its date as "%Y-%m-%d" and its English weekday.
[[nodiscard]] std::string current_date_reminder(std::tm const& local);

// Keeps one date message holding `text` (left alone when it already says the same).
void upsert_date_reminder(std::vector<nimbrell::Message>& conversation, std::string text);

// Places today's reminder at session start and at every turn start.
void date_on_session_start(std::vector<nimbrell::Message>& conversation, std::tm const& local);
void date_on_turn_start(std::vector<nimbrell::Message>& conversation, std::tm const& local);

// The hook; `now` gives the local time (the system's by default).
class CurrentDateHook final : public nimbrell::Hook {
public:
    explicit CurrentDateHook(LocalNow now = local_now) : now_(std::move(now)) {}

    async::Task<void> on_session_start(std::vector<nimbrell::Message>& conversation, bool reuse_existing) override;
    async::Task<void> refresh_on_turn_start(std::vector<nimbrell::Message>& conversation) override;

private:
    LocalNow now_;
};

} // namespace korvane::hooks
