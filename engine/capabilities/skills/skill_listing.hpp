// The available-skills section of the system prompt: one line per skill ("- name: description"),
// the skills the session's instructions name first, then those under the catalogue's preferred
// folders, then the ".claude" and ".agents" ones, then the rest, each group by name. The lines
// share a byte budget; skills beyond it are announced by a closing line and stay reachable through
// `list_skills`. The section starts with `available_skills_header`, by which the skills catalogue
// hook recognises it in a stored conversation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/skills/skill_catalogue.hpp"

namespace nimbrell {

inline constexpr std::string_view available_skills_header = "=== AVAILABLE SKILLS ===";

// One skill as the section lists it.
struct SkillListingEntry {
    std::string name;
    std::string description;
    std::uint8_t rank = 3; // 0 (a preferred folder) to 3 (anywhere else)
};

namespace skill {

// 0 when `skill_file` lies under one of `folders` (whole components; empty entries skipped), else
// 1 when its path contains ".claude", 2 when it contains ".agents", else 3.
[[nodiscard]] std::uint8_t listing_rank(std::filesystem::path const& skill_file,
                                        std::span<std::filesystem::path const> folders);

// Whether `a` is listed before `b`: a preferred name first, then the lower rank, then by name.
[[nodiscard]] bool compare_for_listing(std::span<std::string const> preferred, SkillListingEntry const& a,
                                       SkillListingEntry const& b);

// The section for `entries` (see the header comment); none without entries.
[[nodiscard]] std::optional<std::string> render_available_skills(std::vector<SkillListingEntry> entries,
                                                                 std::span<std::string const> preferred);

// The section of a catalogue: every skill ranked against the catalogue's folders, the names that
// occur as whole words in `query` (the session's instruction text) preferred.
[[nodiscard]] std::optional<std::string> available_skills_section(SkillCatalogue const& catalogue,
                                                                  std::string_view query);

} // namespace skill
} // namespace nimbrell
