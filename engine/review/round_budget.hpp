// The round budget of a review turn: the turn is cut off at the engine's round limit, and findings
// not yet reported through `report_finding` are lost then. From a fraction of the limit on, every
// request carries a reminder to report now and close; the last round carries a final one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace nimbrell::review {

class RoundBudgetHook final : public Hook {
public:
    // `warn_fraction` of the limit starts the soft reminders; `log` writes one standard-error line
    // per reminder.
    RoundBudgetHook(float warn_fraction, bool log);

    // The reminder for `round` of `limit`, or none; the same decision `pre_request` makes.
    [[nodiscard]] std::optional<std::string> reminder(std::uint32_t round, std::optional<std::uint32_t> limit) const;

    korvane::async::Task<void> pre_request(std::vector<Message>& messages, TurnContext const& context) override;

private:
    float warn_fraction_;
    bool log_;
};

} // namespace nimbrell::review
