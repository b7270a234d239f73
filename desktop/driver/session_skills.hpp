// The skills of a desktop session: the catalogue read from the user's skill folders in the engine
// home and the project's own, the `use_skill` and `list_skills` tools over it, and the
// available-skills section the catalogue hook puts into the conversation. A project's skills
// arrive with the project: their inline shell lines run only once the user trusts the project
// (the MCP trust store); until then they stay text. The user's own skills run as written.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/skills/skill_catalogue.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::session_skills {

// The engine's own folder inside the engine home and inside a project.
inline constexpr std::string_view kEngineFolderName = ".nimbrell";
// How many bytes of the conversation's newest user messages rank the catalogue.
inline constexpr std::size_t kRecentContextBytes = 32'768;

// The session's catalogue: the engine home's and the working folder's skill folders, the project's
// shell lines allowed only when the trust store in `engine_home` lists the working folder. Blocking.
[[nodiscard]] std::shared_ptr<nimbrell::SkillCatalogue const> load_catalogue(std::filesystem::path const& engine_home,
                                                                             std::filesystem::path const& working_dir);

// Registers `use_skill` and `list_skills` over the catalogue (replacing tools of those names).
void register_host_tools(nimbrell::ToolMap& registry, async::Runtime& runtime,
                         std::shared_ptr<nimbrell::SkillCatalogue const> catalogue);

// The instruction block, then the texts of the conversation's user messages from the newest back,
// joined by line feeds; the walk stops once the texts taken reach the byte limit (the last one may
// pass it). Without a conversation, the block alone.
[[nodiscard]] std::string recent_context_text(std::string const& block,
                                              std::optional<std::vector<nimbrell::Message>> const& conversation);

// The available-skills section of the catalogue, the skills that the session's instructions, its
// persona and its recent user messages name listed first; none without skills. Reads the
// instruction files (blocking).
[[nodiscard]] std::optional<std::string>
catalogue_section(nimbrell::SkillCatalogue const& catalogue, std::filesystem::path const& engine_home,
                  std::filesystem::path const& working_dir, std::optional<std::string> const& persona,
                  std::optional<std::vector<nimbrell::Message>> const& conversation);

} // namespace korvane::session_skills
