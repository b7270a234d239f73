/*
 * Tests the skills section part by part: ranks for folder, ".claude" and ".agents" paths; ordering
 * with preferred names; the header; the description cut; the byte budget and its closing line; and
 * a section built from a catalogue. lines_of drops the header and the one-line preamble, so each
 * test compares only skill lines.
 */
#include "engine/capabilities/skills/skill_listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrell::skill {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

SkillListingEntry entry(std::string name, std::string description, std::uint8_t rank = 3) {
    SkillListingEntry e;
    e.name = std::move(name);
    e.description = std::move(description);
    e.rank = rank;
    return e;
}

// The skill lines of a section (after the header and the preamble).
Strings lines_of(std::string const& section) {
    Strings lines;
    std::size_t at = 0;
    // Using <= makes a section ending in a newline yield a final empty line, so a stray trailing
    // newline would show up in the result.
    while (at <= section.size()) {
        std::size_t const end = section.find('\n', at);
        lines.push_back(section.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return Strings(lines.begin() + 2, lines.end());
}

TEST(SkillListing, Ranks) {
    // The empty folder must not match every file, and the trailing separator must not stop a
    // match.
    std::vector<fs::path> const folders{"", "/work/team/"};
    struct Case {
        fs::path file;
        std::uint8_t rank;
    };
    Case const cases[] = {
        {"/work/team/x/SKILL.md", 0},        {"/work/teamx/.claude/s/SKILL.md", 1}, {"/h/.claude/skills/a/SKILL.md", 1},
        {"/h/.agents/skills/a/SKILL.md", 2}, {"/h/.nimbrell/skills/a/SKILL.md", 3},
    };
    for (Case const& c : cases) EXPECT_EQ(listing_rank(c.file, folders), c.rank) << c.file;
    // With no folders, the team path falls to 3, as it has neither ".claude" nor ".agents".
    EXPECT_EQ(listing_rank("/work/team/x/SKILL.md", {}), 3);
}

TEST(SkillListing, OrderAndHeader) {
    std::vector<SkillListingEntry> const entries{
        entry("zeta", "z", 3),   entry("alpha", "a", 3), entry("agents", "g", 2),
        entry("claude", "c", 1), entry("team", "t", 0),  entry("deploy", "d", 3),
    };
    // deploy and zeta lead despite rank 3, ordered by name between themselves; the rest follow
    // ranks 0 to 3.
    Strings const preferred{"deploy", "zeta"};
    auto const section = render_available_skills(entries, preferred);
    ASSERT_TRUE(section.has_value());
    EXPECT_TRUE(section->starts_with("=== AVAILABLE SKILLS ===\nSkills are reusable instruction templates for "
                                     "specific tasks."));
    EXPECT_EQ(lines_of(*section),
              (Strings{"- deploy: d", "- zeta: z", "- team: t", "- claude: c", "- agents: g", "- alpha: a"}));
    EXPECT_EQ(render_available_skills({}, preferred), std::nullopt);
    // A name that is a prefix of another sorts first.
    EXPECT_TRUE(compare_for_listing({}, entry("ab", ""), entry("abc", "")));
}

TEST(SkillListing, DescriptionCutAndBudget) {
    std::string const long_description(3000, 'x');
    auto const single = render_available_skills({entry("big", long_description)}, {});
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(lines_of(*single), (Strings{"- big: " + std::string(1024, 'x') + "…"}));

    // Seven lines of 1,000 characters fill the budget; the eighth and ninth do not fit, a short tenth does.
    std::vector<SkillListingEntry> entries;
    // Each line is "- c: " (5 bytes) plus 995 characters, 1001 bytes with its separator. Seven
    // lines give 7007; an eighth would give 8008.
    for (char c = 'a'; c < 'j'; ++c) entries.push_back(entry(std::string(1, c), std::string(1000 - 5, c)));
    entries.push_back(entry("short", "s"));
    // Characters of several bytes count by bytes in the budget.
    entries.push_back(entry("zh", "文"));
    // "- short: s" brings the total to 7018, and the nine-byte "- zh: 文" brings it to 7028, both
    // within 8000.
    auto const section = render_available_skills(entries, {});
    ASSERT_TRUE(section.has_value());
    Strings const lines = lines_of(*section);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[7], "- short: s");
    EXPECT_EQ(lines[8], "- zh: 文");
    EXPECT_EQ(lines[9], "... and 2 more lower-priority skills not shown.");
    EXPECT_FALSE(section->ends_with("\n"));
}

TEST(SkillListing, SectionOfACatalogue) {
    SkillCatalogue catalogue;
    auto add = [&](std::string name, fs::path file) {
        SkillRecord record;
        record.name = std::move(name);
        record.description = "about " + record.name;
        record.file = std::move(file);
        catalogue.store(std::make_shared<SkillRecord const>(std::move(record)), false);
    };
    add("commit", "/h/.claude/skills/commit/SKILL.md");
    add("deploy", "/p/.nimbrell/skills/deploy/SKILL.md");
    // Only lint lies under the folder set below, so the ranks are lint 0, commit 1 and deploy 3.
    add("lint", "/p/team/lint/SKILL.md");
    catalogue.set_folders({"/p/team"});
    // "DEPLOY" in the query makes deploy preferred despite the difference in case, so it leads
    // despite its rank.
    auto const section = available_skills_section(catalogue, "Before you finish, run the DEPLOY skill.");
    ASSERT_TRUE(section.has_value());
    EXPECT_EQ(lines_of(*section), (Strings{"- deploy: about deploy", "- lint: about lint", "- commit: about commit"}));
    EXPECT_EQ(available_skills_section(SkillCatalogue{}, "deploy"), std::nullopt);
}

} // namespace
} // namespace nimbrell::skill
