/*
 * Builds the date reminder from a std::tm and keeps one copy in the conversation through
 * upsert_marked, recognised by kDateMarker. The hook reads the clock through now_ at session start
 * and at each turn start, and both paths build the same reminder. The text holds only the date and
 * weekday, so turns on one day find identical text and change nothing, while a new day replaces
 * the message in place.
 */
#include "desktop/guards/current_date.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include "desktop/guards/context_messages.hpp"

namespace korvane::hooks {
namespace {

// Spelled out rather than taken from strftime("%A"): the window's toolkit sets the process locale
// from the user's, and the model must read the English name.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

} // namespace

std::tm local_now() {
    std::time_t const now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // localtime_r is the POSIX re-entrant form: it fills this local struct instead of a shared
    // static one, and the zero-initialisation leaves all fields zero if the conversion fails.
    localtime_r(&now, &local);
    return local;
}

std::string current_date_reminder(std::tm const& local) {
    char date[32];
    // tm_year counts years from 1900 and tm_mon counts months from 0, hence the two offsets;
    // snprintf truncates to the buffer rather than writing past it.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // tm_wday counts from Sunday as 0, matching the order of kWeekdays.
    std::string_view const weekday = kWeekdays[static_cast<std::size_t>(local.tm_wday % 7)];
    return "<system-reminder>Current date: " + std::string(date) + " (" + std::string(weekday) +
           "). Treat this as the authoritative current date when forming searches or answering any time-relative "
           "question (today, this year, latest, etc.); do not rely on training-cutoff assumptions.</system-reminder>";
}

void upsert_date_reminder(std::vector<nimbrell::Message>& conversation, std::string text) {
    context_messages::upsert_marked(conversation, kDateMarker, std::move(text));
}

void date_on_session_start(std::vector<nimbrell::Message>& conversation, std::tm const& local) {
    upsert_date_reminder(conversation, current_date_reminder(local));
}

void date_on_turn_start(std::vector<nimbrell::Message>& conversation, std::tm const& local) {
    upsert_date_reminder(conversation, current_date_reminder(local));
}

async::Task<void> CurrentDateHook::on_session_start(std::vector<nimbrell::Message>& conversation, bool) {
    // The reuse_existing flag is ignored, so the reminder is placed in either case.
    date_on_session_start(conversation, now_());
    co_return;
}

async::Task<void> CurrentDateHook::refresh_on_turn_start(std::vector<nimbrell::Message>& conversation) {
    date_on_turn_start(conversation, now_());
    co_return;
}

} // namespace korvane::hooks
