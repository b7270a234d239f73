/*
 * Builds the system-prompt section that lists skills. available_skills_section turns each
 * catalogue record into an entry ranked by listing_rank and collects the names matching the query
 * as preferred. render_available_skills sorts the entries with compare_for_listing, cuts long
 * descriptions and adds lines until the byte budget is spent, counting what it skips. The result
 * is the header, preamble and lines, or none without entries.
 */
#include "engine/capabilities/skills/skill_listing.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include "base/text/utf8.hpp"

namespace nimbrell::skill {

namespace {

namespace fs = std::filesystem;

// Counted in Unicode scalars; longer descriptions keep this many and end with "…".
constexpr std::size_t max_description_chars = 1024;
// Counted in bytes over all skill lines, including one separator byte per line.
constexpr std::size_t line_budget_bytes = 8000;

constexpr std::string_view preamble =
    "Skills are reusable instruction templates for specific tasks. The names listed below are the only skill "
    "names you may pass directly to `use_skill`; never invent or guess a skill name from memory, task type, or "
    "common workflows. Match a task only against descriptions actually shown below. If a task clearly matches a "
    "shown skill's description — not only when the user names the skill — you MUST load that exact skill with "
    "`use_skill` and follow it BEFORE doing the work, INCLUDING before asking clarifying questions, exploring, or "
    "planning. If this catalog says skills were omitted, call `list_skills` before using an omitted or otherwise "
    "unlisted name, and use only an exact name it returns. If no available skill matches, proceed normally. If "
    "`use_skill` reports a missing skill, do not guess another name; briefly note it and continue with the best "
    "fallback. Announce in one line which skill you're using; if you skip an obviously matching shown skill, say "
    "why. If several shown skills match, use the minimal set that covers the request.";

// Compares whole components, so "/work/team" does not contain "/work/teamx/...".
bool lies_under(fs::path const& file, fs::path const& folder) {
    auto f = file.begin();
    for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
        // A trailing separator leaves an empty last component that every path matches.
        if (d->empty() && std::next(d) == folder.end()) return true;
        // A file with fewer components than the folder, or with any differing one, is not under
        // it.
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

bool is_preferred(std::span<std::string const> preferred, std::string const& name) {
    return std::find(preferred.begin(), preferred.end(), name) != preferred.end();
}

} // namespace

std::uint8_t listing_rank(fs::path const& skill_file, std::span<fs::path const> folders) {
    for (fs::path const& folder : folders)
        if (!folder.empty() && lies_under(skill_file, folder)) return 0;
    std::string const text = skill_file.string();
    // These are plain substring tests on the whole path text, in this order, so a path containing
    // both names ranks 1.
    if (text.find(".claude") != std::string::npos) return 1;
    if (text.find(".agents") != std::string::npos) return 2;
    return 3;
}

bool compare_for_listing(std::span<std::string const> preferred, SkillListingEntry const& a,
                         SkillListingEntry const& b) {
    bool const a_preferred = is_preferred(preferred, a.name);
    bool const b_preferred = is_preferred(preferred, b.name);
    // A preferred name wins whatever its rank. Rank, then byte-wise name order, decide only
    // between two preferred or two unpreferred entries.
    if (a_preferred != b_preferred) return a_preferred;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;
}

std::optional<std::string> render_available_skills(std::vector<SkillListingEntry> entries,
                                                   std::span<std::string const> preferred) {
    if (entries.empty()) return std::nullopt;
    std::stable_sort(entries.begin(), entries.end(), [&](SkillListingEntry const& a, SkillListingEntry const& b) {
        return compare_for_listing(preferred, a, b);
    });
    std::string lines;
    std::size_t total = 0;
    std::size_t omitted = 0;
    bool first = true;
    for (SkillListingEntry const& entry : entries) {
        std::string line = "- " + entry.name + ": ";
        if (korvane::text::count_scalars(entry.description) > max_description_chars) {
            line.append(korvane::text::cut_chars(entry.description, max_description_chars)).append("…");
        } else {
            line += entry.description;
        }
        // Each line costs its bytes plus one separator, so seven 1000-byte lines total 7007 and an
        // eighth would reach 8008, past 8000.
        std::size_t const next = total + line.size() + 1;
        // The first line always shows; a later one that does not fit is skipped, not the end.
        if (!first && next > line_budget_bytes) {
            ++omitted;
            continue;
        }
        if (!first) lines += '\n';
        lines += line;
        total = next;
        first = false;
    }
    std::string section;
    section.append(available_skills_header).append("\n").append(preamble).append("\n").append(lines);
    // Skipped lines are reported by count only, and the section never ends with a newline.
    if (omitted > 0) section += "\n... and " + std::to_string(omitted) + " more lower-priority skills not shown.";
    return section;
}

std::optional<std::string> available_skills_section(SkillCatalogue const& catalogue, std::string_view query) {
    std::vector<fs::path> const folders = catalogue.folders();
    std::vector<SkillListingEntry> entries;
    std::vector<std::string> preferred;
    for (auto const& [name, record] : catalogue.skills()) {
        SkillListingEntry entry;
        entry.name = name;
        entry.description = record->description;
        entry.rank = listing_rank(record->file, folders);
        entries.push_back(std::move(entry));
        // Only membership in `preferred` matters, so the order in which names are found has no
        // effect.
        if (skills_registry::name_matches_query(query, name)) preferred.push_back(name);
    }
    return render_available_skills(std::move(entries), preferred);
}

} // namespace nimbrell::skill
