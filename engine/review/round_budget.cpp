/*
 * Decides, for each model request of a review turn, whether to append a budget reminder: none
 * below the warning threshold, a soft one from there up to the limit, a final one at or past it.
 * `pre_request` asks `reminder` and adds its text as a synthetic user message, logging one line
 * when enabled.
 */
#include "engine/review/round_budget.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace nimbrell::review {

RoundBudgetHook::RoundBudgetHook(float warn_fraction, bool log) : warn_fraction_(warn_fraction), log_(log) {}

std::optional<std::string> RoundBudgetHook::reminder(std::uint32_t round, std::optional<std::uint32_t> limit) const {
    // With no limit, or a limit of zero, there is nothing to count against, so no reminder is
    // given.
    if (!limit || *limit == 0) return std::nullopt;
    std::uint32_t const max = *limit;
    if (round < max) {
        // Compared in single precision, as the threshold is defined: limit 10 warns from round 7.
        float const threshold = static_cast<float>(max) * warn_fraction_;
        if (static_cast<float>(round) < threshold) return std::nullopt;
        return fmt::format(
            "[review budget] You have used round {0} of {1}. Stop broad exploration. For every issue you are ALREADY "
            "confident about, call `report_finding` immediately, then write your closing summary. Only open a new "
            "file when it directly confirms a specific suspected issue — the review is cut off at round {1} and "
            "unreported findings are lost.",
            round, max);
    }
    // Reached for any round at or beyond the limit, so round 30 of 24 still gets the final text.
    return fmt::format(
        "[review budget] FINAL round ({} of {}). This is your last chance to report. Call `report_finding` for every "
        "issue you have not yet reported NOW, then write your closing summary. After this round the review is cut off "
        "and any unreported finding is lost — do not start new exploration.",
        round, max);
}

korvane::async::Task<void> RoundBudgetHook::pre_request(std::vector<Message>& messages, TurnContext const& context) {
    std::optional<std::string> text = reminder(context.round, context.max_rounds);
    if (!text) co_return;
    if (log_) {
        // The limit is set here, since `reminder` returns text only for a set, non-zero limit.
        bool const final_round = context.round >= *context.max_rounds;
        std::string const line = fmt::format("[budget] round {}/{}: injected {} landing reminder\n", context.round,
                                             *context.max_rounds, final_round ? "FINAL" : "soft");
        std::fputs(line.c_str(), stderr);
    }
    // Appended after the existing messages, so it follows everything already in the request.
    messages.push_back(message::synthetic_user_message(std::move(*text)));
}

} // namespace nimbrell::review
