/*
 * Drives the skill catalogue end to end: skill and command files are written into temporary
 * folders, or read from fixture folders, then loaded through the root loaders and checked for
 * names, descriptions, shell permission and which root wins. Front matter and name rules are
 * checked directly on strings through parse_skill. Resolution of requested names and whole-word
 * query matching are checked on a catalogue filled by hand with store. The helpers create parent
 * folders, build a front matter holding only a description, and list a map's keys.
 */
#include "engine/capabilities/skills/skill_catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capabilities/world/tool_paths.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Creates the parent folders first, so a deeply nested file is made in one call; binary mode
// writes the line ends exactly as given.
void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Has no "name:" line, so the stored name always comes from the skill's folder.
std::string skill_text(std::string const& description) {
    return "---\ndescription: " + description + "\n---\nBody of the skill.\n";
}

// Keys come out in name order because SkillMap is an ordered std::map.
Strings names(SkillMap const& map) {
    Strings out;
    for (auto const& [name, record] : map) out.push_back(name);
    return out;
}

// "review" exists in H/.claude/skills (root 2) and P/.nimbrell/skills (root 9); root 9 is scanned
// later, so the project's description and location win.
TEST(SkillCatalogue, TheTenRootsAndWhichRootWins) {
    korvane::testing::TempDir dir;
    fs::path const home = dir / "home", project = dir / "project";
    skill::EngineFolder const engine{home / ".nimbrell", ".nimbrell"};
    std::vector<fs::path> const roots = skill::default_skill_roots(home, engine, project);
    ASSERT_EQ(roots.size(), 10u);
    EXPECT_EQ(roots[1], home / ".nimbrell/commands");
    EXPECT_EQ(roots[9], project / ".nimbrell/skills");

    write(home / ".claude/skills/review/SKILL.md", skill_text("the user's review"));
    write(project / ".nimbrell/skills/review/SKILL.md", skill_text("the project's review"));
    write(home / ".claude/skills/lint/SKILL.md", skill_text("the user's lint"));
    // A project skill that does not read loses only itself: the user's lint stays.
    write(project / ".claude/skills/lint/SKILL.md", "---\nname: not valid\n---\n");
    // The name check refuses this name, so no skill from this folder is stored.
    write(project / ".agents/skills/Bad--Name/SKILL.md", skill_text("bad name"));
    write(home / ".claude/commands/deploy.md", "Deploy the app.\n");
    // Only files directly inside a commands root are commands, so a file one folder deeper is not
    // read.
    write(home / ".claude/commands/deeper/ignored.md", "Not a command.\n");
    // A loose Markdown file in a skills root is read as a skill named after the file; its
    // description is the body's first paragraph with the line feed trimmed.
    write(home / ".agents/skills/notes.md", "A note kept as a skill.\n");

    auto const catalogue = skill::load_skill_roots(roots);
    EXPECT_EQ(names(catalogue->skills()), (Strings{"lint", "notes", "review"}));
    EXPECT_EQ(names(catalogue->commands()), (Strings{"deploy"}));
    EXPECT_EQ(catalogue->find("review")->description, "the project's review");
    EXPECT_EQ(catalogue->find("lint")->description, "the user's lint");
    EXPECT_EQ(catalogue->find("notes")->description, "A note kept as a skill.");
    EXPECT_EQ(catalogue->find("review")->location, project / ".nimbrell/skills/review");
    // Counts lint, notes and review; the deploy command is not counted.
    EXPECT_EQ(skill::skill_count(*catalogue), 3u);
}

// The root is depth 0. "deep" sits in d7, at depth 8, the deepest folder listed, so it is found.
// Under "other", d6 is at depth 8, so d7 is never listed and "deeper" is never reached.
TEST(SkillCatalogue, DepthAndNestedSkillFolders) {
    korvane::testing::TempDir dir;
    fs::path nine = dir.path(), ten = dir / "other";
    for (int i = 0; i < 8; ++i) nine /= "d" + std::to_string(i);
    for (int i = 0; i < 9; ++i) ten /= "d" + std::to_string(i);
    write(nine / "deep/SKILL.md", skill_text("nine levels down"));
    write(ten / "deeper/SKILL.md", skill_text("ten levels down"));
    write(dir / "outer/SKILL.md", skill_text("outer"));
    write(dir / "outer/inner/SKILL.md", skill_text("inner"));
    auto const catalogue = skill::load_skill_roots({dir.path()});
    // "outer" holds a SKILL.md, so it is taken as a skill and "inner" below it is not listed.
    EXPECT_EQ(names(catalogue->skills()), (Strings{"deep", "outer"}));
}

// Quotes are stripped from the name, and allowed-tools splits at commas and runs of blanks. The
// leading blank and whitespace-only lines are skipped, and the first paragraph's lines are joined
// with one space.
TEST(SkillCatalogue, FrontMatter) {
    auto const record = skill::parse_skill(
        "---\nname: \"tidy\"\nallowed-tools: read_file, grep  bash\nuser-invocable: false\n---\n\n\n  \n\nFirst "
        "line\n  second line\n\nMore",
        "folder");
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->name, "tidy");
    EXPECT_EQ(record->allowed_tools, (Strings{"read_file", "grep", "bash"}));
    EXPECT_FALSE(record->user_invocable);
    EXPECT_EQ(record->description, "First line second line");
    EXPECT_EQ(skill::list_items(", ,"), Strings{});
    EXPECT_EQ(skill::list_items("a,b"), (Strings{"a", "b"}));
    EXPECT_EQ(skill::first_paragraph("\n\n  \n"), std::nullopt);
    // Only "\n\n" separates paragraphs; "\r\n\r\n" holds no such pair, so the whole text is one
    // paragraph.
    EXPECT_EQ(skill::first_paragraph("a\r\n\r\nb"), "a\r\n\r\nb");
}

TEST(SkillCatalogue, NamesFencesAndBodies) {
    struct Case {
        std::string text;
        std::string default_name;
        std::optional<std::string_view> prefix;
        std::string name_or_error; // the stored name, or the refusal
        std::string body;
        std::string description;
    };
    std::string const long_name(65, 'a');
    // Each row is traced through parse_skill. "Review" is lower-cased to "review". In 'ops/deploy'
    // the quotes are dropped and "/" becomes "-". The prefix "MyPlugin" is lower-cased with the
    // name, giving "myplugin:deploy". A 65-character name is one past the 64 limit.
    Case const cases[] = {
        {"Review the diff.\n", "Review", {}, "review", "Review the diff.\n", "Review the diff."},
        {"---\nname: 'ops/deploy'\n---\nx", "folder", {}, "ops-deploy", "x", "x"},
        {"---\nname: Deploy\n---\n", "folder", "MyPlugin", "myplugin:deploy", "", ""},
        {"---\nname: two words\n---\n", "f", {}, "skill name 'two words' has invalid characters", "", ""},
        {"---\nname: -lead\n---\n", "f", {}, "skill name '-lead' has a bad slash/hyphen position", "", ""},
        {"---\nname: a//b\n---\n", "f", {}, "skill name 'a//b' has a bad slash/hyphen position", "", ""},
        // An empty name line is the file's own choice: the folder's name does not stand in.
        {"---\nname:\n---\nbody", "folder", {}, "skill name '' must be 1-64 characters", "", ""},
        {"---\nname: " + long_name + "\n---\n",
         "f",
         {},
         "skill name '" + long_name + "' must be 1-64 characters",
         "",
         ""},
        // Fences with CRLF; a closing fence as the last line without a line feed.
        {"---\r\ndescription: crlf\r\n---\r\nBody\r\n", "f", {}, "f", "Body\r\n", "crlf"},
        {"---\ndescription: last\n---", "f", {}, "f", "", "last"},
        {"---\n---\nafter empty", "f", {}, "f", "after empty", "after empty"},
        // Never closed, or only an opening line: the fences are text of the body.
        {"---\ndescription: open\nBody", "f", {}, "f", "---\ndescription: open\nBody", "--- description: open Body"},
        {"---\n", "f", {}, "f", "---\n", "---"},
        // Keys only at the start of a line; the later of two wins; quotes: double, then single.
        {"---\n name: indented\ndescription: one\ndescription: \"'two'\"\n---\n", "f", {}, "f", "", "two"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const record = skill::parse_skill(c.text, c.default_name, c.prefix);
        // A refused name yields only the error string; body and description are then not checked.
        if (!record) {
            EXPECT_EQ(record.error(), c.name_or_error);
            continue;
        }
        EXPECT_EQ(record->name, c.name_or_error);
        EXPECT_EQ(record->body, c.body);
        EXPECT_EQ(record->description, c.description);
    }
    struct Invocable {
        std::string value;
        bool invocable;
    };
    // Only the exact word "false", after trimming blanks, turns invocation off; "False" and "no"
    // leave it on.
    for (Invocable const& c :
         {Invocable{"false", false}, Invocable{" false ", false}, Invocable{"False", true}, Invocable{"no", true}}) {
        auto const record = skill::parse_skill("---\nuser-invocable:" + c.value + "\n---\n", "f");
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->user_invocable, c.invocable) << c.value;
    }
}

TEST(SkillCatalogue, ProjectSkillsRunShellLinesOnlyInATrustedProject) {
    fs::path const fixtures = korvane::testing::testdata_dir(__FILE__);
    fs::path const home = fixtures / "home", project = fixtures / "project";
    skill::EngineFolder const engine{home / ".nimbrell", ".nimbrell"};
    korvane::testing::TempDir store;
    // The store folder starts empty, so the first pass is untrusted. The second pass writes a
    // trust entry keyed by the project's path fingerprint, and the project's skills then gain
    // shell permission.
    for (bool const trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        if (trusted)
            write(store / "mcp_trust.json",
                  R"({"version":1,"projects":{")" + tool_paths::path_fingerprint(project) + R"(":{"path":"p"}}})");
        auto const catalogue = skill::load_session_skills(home, engine, project, store.path());
        EXPECT_EQ(names(catalogue->skills()), (Strings{"greet", "lint", "notes"}));
        EXPECT_EQ(names(catalogue->commands()), (Strings{"deploy"}));
        // greet is allowed in both passes, so it comes from one of the user's roots; lint follows
        // the project's trust.
        EXPECT_TRUE(catalogue->find("greet")->shell_allowed);
        EXPECT_EQ(catalogue->find("lint")->shell_allowed, trusted);
        EXPECT_EQ(catalogue->find("lint")->allowed_tools, (Strings{"bash", "read_file"}));
        EXPECT_EQ(catalogue->find("greet")->description, "Say hello to the user. Keep it short.");
        EXPECT_EQ(catalogue->commands().at("deploy")->description, "Deploy the app");
    }
    // Bare folders vouch for nothing.
    auto const bare = skill::load_skill_roots(std::vector<fs::path>{home / ".claude/skills"});
    EXPECT_FALSE(bare->find("greet")->shell_allowed);
}

// "Review" fails because the exact step is case-sensitive and no name ends in ":review". "Deploy"
// is lower-cased and matches only team:deploy. "lint" matches two names, but only a:lint is
// user-invocable. "fmt" has two invocable matches, so it is ambiguous. "x:deploy" contains ":", so
// the suffix step is skipped.
TEST(SkillCatalogue, ResolvingRequestedNames) {
    SkillCatalogue catalogue;
    auto add = [&](std::string name, bool invocable = true) {
        SkillRecord record;
        record.name = std::move(name);
        record.user_invocable = invocable;
        catalogue.store(std::make_shared<SkillRecord const>(std::move(record)), false);
    };
    add("review");
    add("team:deploy");
    add("a:lint");
    add("b:lint", false);
    add("a:fmt");
    add("b:fmt");
    auto resolved = [&](std::string_view request) -> std::string {
        auto const record = use_skill::resolve_skill(catalogue, request);
        return record ? record->name : "(none)";
    };
    EXPECT_EQ(resolved("review"), "review");
    EXPECT_EQ(resolved("skills:review"), "review");
    EXPECT_EQ(resolved("Review"), "(none)");
    EXPECT_EQ(resolved("Deploy"), "team:deploy");
    EXPECT_EQ(resolved("lint"), "a:lint"); // the one user-invocable match
    EXPECT_EQ(resolved("fmt"), "(none)");  // ambiguous
    EXPECT_EQ(resolved("x:deploy"), "(none)");
    auto const listed = use_skill::list_skills_snapshot(catalogue);
    ASSERT_EQ(listed.size(), 6u);
    // Name order puts "a:fmt" before "a:lint", "b:…", "review" and "team:deploy".
    EXPECT_EQ(listed.front()->name, "a:fmt");
}

TEST(SkillCatalogue, NamesAsWholeWordsOfAQuery) {
    EXPECT_TRUE(skills_registry::name_matches_query("please run the deploy step", "deploy"));
    // "-" is a word character, so "deploy-prod" is one word and does not contain "deploy" as a
    // whole word.
    EXPECT_FALSE(skills_registry::name_matches_query("please run deploy-prod", "deploy"));
    // The non-ASCII characters on both sides count as boundaries.
    EXPECT_TRUE(skills_registry::name_matches_query("请用deploy部署", "deploy"));
    EXPECT_TRUE(skills_registry::name_matches_query("DEPLOY now", "deploy"));
    EXPECT_FALSE(skills_registry::name_matches_query("", "deploy"));
    // "redeploy" and "deploy_x" each embed the name in a longer word, because letters and "_" are
    // word characters.
    EXPECT_FALSE(skills_registry::name_matches_query("redeploy, deploy_x", "deploy"));
}

} // namespace
} // namespace nimbrell
