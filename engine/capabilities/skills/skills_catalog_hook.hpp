// Keeps the skills catalogue message of a conversation current. A stored conversation may hold the
// catalogue of an earlier start, out of date by now; at session start this hook puts the current
// one in its place (or removes it when the session has no skills), and adds it after the leading
// system messages when the conversation has none yet.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace nimbrell {

class SkillsCatalogHook final : public Hook {
public:
    // `catalogue`: the available-skills section of the session (starting with its header), or none.
    explicit SkillsCatalogHook(std::optional<std::string> catalogue);

    korvane::async::Task<void> on_session_start(std::vector<Message>& conversation, bool resumed) override;

private:
    std::optional<std::string> catalogue_;
};

namespace skill {

// Whether `message` is a catalogue message: a system message whose text starts with the header.
[[nodiscard]] bool is_catalogue_message(Message const& message);

// The conversation edit of the hook: the first catalogue message replaced by `catalogue` (removed
// when none), else `catalogue` inserted after the leading run of system messages.
void refresh_catalogue_message(std::vector<Message>& conversation, std::optional<std::string> const& catalogue);

} // namespace skill
} // namespace nimbrell
