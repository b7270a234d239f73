// The system message every session engine and every chat-bot turn starts with: the fixed base
// prompt with the session's model name, then, for desktop sessions, the chosen expert's persona and
// the anchored capability. Nothing here has state or fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/forms/plugin_records.hpp"

namespace korvane::system_prompt {

// The address of the commit trailer's co-author line.
inline constexpr std::string_view kCommitTrailerAddress = "noreply@korvane.dev";

// What the session's anchored capability contributes; a present text counts even when empty.
struct AnchoredCapabilityPrompt {
    std::string name;
    std::optional<std::string> primary_skill;
    std::optional<std::string> persona;
};

// The expert catalogue, loaded afresh on every call that names an expert.
using ExpertCatalogue = std::function<std::vector<forms::ExpertEntry>()>;

// The base prompt; the task-tracking section follows `NIMBRELL_TODO`, read on every call.
[[nodiscard]] std::string build_base_prompt(std::string_view model, bool include_preview);
// The same with the to-do switch given.
[[nodiscard]] std::string build_base_prompt(std::string_view model, bool include_preview, bool todo);

// The base prompt, then the expert's section (the first catalogue entry whose id equals
// `expert_id` byte for byte; a blank id looks nothing up) and the anchored capability's section.
[[nodiscard]] std::string build_session_prompt(std::string_view model, bool include_preview,
                                               std::optional<std::string_view> expert_id,
                                               std::optional<AnchoredCapabilityPrompt> const& anchored,
                                               ExpertCatalogue const& experts);

} // namespace korvane::system_prompt
