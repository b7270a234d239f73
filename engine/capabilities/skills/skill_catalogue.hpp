// The skill catalogue: reusable instruction files the agent invokes by name. A skill is a folder
// holding a "SKILL.md"; a command is a Markdown file directly inside a "commands" root. The
// catalogue is built in one pass over a list of root folders (later roots win on equal names, so
// a project's skill replaces the user's of the same name) and then only read: name lookups for the
// use_skill tool and the host's skill commands, and the listing.
//
// A skill file that does not read (a name that is not a valid skill name, not UTF-8) is skipped on
// its own: it never takes the place of a skill read before it.
//
// Inline shell lines of a skill body run only for skills read from a root the user vouches for:
// the user's own folders, or a project the user trusted. Every record says whether its root did.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell {

// One skill or command as read from its file; shared and immutable once read.
struct SkillRecord {
    std::string name;                       // the catalogue key
    std::string description;                // from the front matter, else the body's first paragraph
    std::filesystem::path location;         // the skill's folder (a command's: the file's folder)
    std::filesystem::path file;             // the SKILL.md or command file
    std::string body;                       // the text after the front matter
    std::vector<std::string> allowed_tools; // "allowed-tools:" of the front matter
    bool user_invocable = true;             // off only for "user-invocable: false"
    bool shell_allowed = false;             // its inline shell lines run (a root the user vouches for)
};

// A root folder of the scan and whether the shell lines of its skills may run.
struct SkillRoot {
    std::filesystem::path path;
    bool shell_allowed = false;
};

using SkillMap = std::map<std::string, std::shared_ptr<SkillRecord const>, std::less<>>;

// The catalogue; readers may use it from any thread.
class SkillCatalogue {
public:
    // Stores a skill (`command`: a command file of a commands root), replacing one of the same name.
    void store(std::shared_ptr<SkillRecord const> record, bool command);

    // Copies of the maps, in name order.
    [[nodiscard]] SkillMap skills() const;
    [[nodiscard]] SkillMap commands() const;
    // The skill of exactly that name, if any.
    [[nodiscard]] std::shared_ptr<SkillRecord const> find(std::string_view name) const;

    // The preferred folders whose skills the available-skills section lists first; empty at first.
    void set_folders(std::vector<std::filesystem::path> folders);
    [[nodiscard]] std::vector<std::filesystem::path> folders() const;

private:
    mutable std::shared_mutex lock_; // guards both maps
    SkillMap skills_;
    SkillMap commands_;
    mutable std::shared_mutex folders_lock_; // guards `folders_`
    std::vector<std::filesystem::path> folders_;
};

namespace skill {

// The deepest folder below a root that is listed (the root is depth 0).
inline constexpr std::size_t max_scan_depth = 8;

// The engine folder of the roots: its path and its name inside a project.
struct EngineFolder {
    std::filesystem::path path; // <engine home>/.nimbrell
    std::string name;           // ".nimbrell"
};

// The ten default roots, in order: H/.claude/commands, E/commands, H/.claude/skills,
// H/.agents/skills, E/skills, P/.claude/commands, P/N/commands, P/.claude/skills, P/.agents/skills,
// P/N/skills.
[[nodiscard]] std::vector<std::filesystem::path> default_skill_roots(std::filesystem::path const& base,
                                                                     EngineFolder const& engine,
                                                                     std::filesystem::path const& project);

// The same ten roots, the first five (the user's own) allowed to run shell lines, the project's
// five only when `project_trusted`.
[[nodiscard]] std::vector<SkillRoot> session_skill_roots(std::filesystem::path const& base, EngineFolder const& engine,
                                                         std::filesystem::path const& project, bool project_trusted);

// Reads a skill file's text: an optional front matter between "---" lines ("name:",
// "description:", "allowed-tools:", "user-invocable:"), then the body. The name is the front
// matter's (when it has a "name:" line) or `default_name`, checked, lower-cased, "/" read as "-",
// and put after "<prefix>:" when a prefix is given. The error says why the name is refused.
[[nodiscard]] std::expected<SkillRecord, std::string> parse_skill(std::string_view text, std::string default_name,
                                                                  std::optional<std::string_view> prefix = {});

// The skill of a folder holding `skill_file` (named after the folder), or why it does not read.
[[nodiscard]] std::expected<SkillRecord, std::string> read_skill_folder(std::filesystem::path const& folder,
                                                                        std::filesystem::path const& skill_file,
                                                                        std::optional<std::string_view> prefix = {});
// A command file (named after the file without extension).
[[nodiscard]] std::expected<SkillRecord, std::string> read_command_file(std::filesystem::path const& file,
                                                                        std::optional<std::string_view> prefix = {});

// Scans `folder` at `depth` into the catalogue (see the header comment); the records get
// `shell_allowed`.
void scan_skill_dir(SkillCatalogue& catalogue, std::filesystem::path const& folder, std::size_t depth,
                    bool command_mode, bool shell_allowed = false);
// Scans one root; a root named "commands" holds commands.
void scan_root(SkillCatalogue& catalogue, SkillRoot const& root);
// A catalogue of the roots, scanned in order. Blocking.
[[nodiscard]] std::shared_ptr<SkillCatalogue> load_skill_roots(std::vector<SkillRoot> const& roots);
// The same for bare folders, none of whose skills may run shell lines.
[[nodiscard]] std::shared_ptr<SkillCatalogue> load_skill_roots(std::vector<std::filesystem::path> const& roots);
// The session's catalogue: the ten roots, the project's trusted when the MCP trust store in
// `trust_store_dir` holds the project folder. Blocking.
[[nodiscard]] std::shared_ptr<SkillCatalogue> load_session_skills(std::filesystem::path const& base,
                                                                  EngineFolder const& engine,
                                                                  std::filesystem::path const& project,
                                                                  std::filesystem::path const& trust_store_dir);

// The number of skills (commands not counted).
[[nodiscard]] std::size_t skill_count(SkillCatalogue const& catalogue);

// The pieces of an "allowed-tools:" value split at blanks and commas, trimmed, empty ones dropped.
[[nodiscard]] std::vector<std::string> list_items(std::string_view value);
// The first paragraph ("\n\n"-separated, trimmed) that is not empty.
[[nodiscard]] std::optional<std::string_view> first_paragraph(std::string_view body);

} // namespace skill

namespace use_skill {

// The skill a requested name means: the exact name; else, after a "skills:" prefix, the rest
// exactly; else (for a name without ":") the one skill whose name ends in ":" and the lower-cased
// request, or the one user-invocable skill among several. None when nothing or several match.
[[nodiscard]] std::shared_ptr<SkillRecord const> resolve_skill(SkillCatalogue const& catalogue,
                                                               std::string_view requested);
// The skills (commands not listed), in name order.
[[nodiscard]] std::vector<std::shared_ptr<SkillRecord const>> list_skills_snapshot(SkillCatalogue const& catalogue);

} // namespace use_skill

namespace skills_registry {

// Whether `name` occurs in `query` as a whole word (ASCII case ignored); word characters are ASCII
// letters and digits, "-", ":" and "_", anything else (non-ASCII included) is a boundary.
[[nodiscard]] bool name_matches_query(std::string_view query, std::string_view name);

} // namespace skills_registry
} // namespace nimbrell
