/*
 * Checks expansion against fixed bodies: placeholders, argument splitting, inline command output
 * with its error and time-out text, shell permission, cancellation and the folder reminder.
 * skill_with builds every record, so each case sees the folder "/skills/demo" and, unless told
 * otherwise, a "SKILL.md" allowed to run commands. A command that must not run is detected by the
 * file it would create.
 */
#include "engine/capabilities/skills/skill_expansion.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace nimbrell::skill {
namespace {

namespace fs = std::filesystem;

// The expected texts below rely on this folder and file name.
SkillRecord skill_with(std::string body, bool shell_allowed = true) {
    SkillRecord record;
    record.name = "demo";
    record.body = std::move(body);
    record.location = "/skills/demo";
    record.file = "/skills/demo/SKILL.md";
    record.shell_allowed = shell_allowed;
    return record;
}

TEST(SkillExpansion, Placeholders) {
    // Three words, separated by two blanks and a tab.
    std::string const arguments = "alpha  beta\tgamma";
    struct Case {
        std::string body;
        std::string expanded;
    };
    // The first and fourth bodies name no "$ARGUMENTS", so only they expect the trailer. The
    // session id is empty throughout, hence the empty quotes.
    Case const cases[] = {
        {"$0|$2|$3", "alpha|gamma|$3\n\nARGUMENTS: alpha  beta\tgamma"},
        {"[$ARGUMENTS[1]] [$ARGUMENTS[7]] [$ARGUMENTS[x]] [$ARGUMENTS[]] $ARGUMENTS[1",
         "[beta] [$ARGUMENTS[7]] [$ARGUMENTS[x]] [$ARGUMENTS[]] $ARGUMENTS[1"},
        {"all: $ARGUMENTS.", "all: alpha  beta\tgamma."},
        {"dir ${CLAUDE_SKILL_DIR}, session '${CLAUDE_SESSION_ID}', $ cost $",
         "dir /skills/demo, session '', $ cost $\n\nARGUMENTS: alpha  beta\tgamma"},
        // Text put in is not scanned again.
        {"$ARGUMENTS $1", "alpha  beta\tgamma beta"},
    };
    for (Case const& c : cases) EXPECT_EQ(render_skill_body(skill_with(c.body), arguments, ""), c.expanded) << c.body;
    // Blank arguments add no trailer; missing words stay as written.
    EXPECT_EQ(render_skill_body(skill_with("Run $1."), " \t", ""), "Run $1.");
    // Ideographic, no-break and em spaces all separate words, and the trailing space adds no empty
    // word.
    EXPECT_EQ(split_arguments("\u3000a\u00a0b\u2003c "), (std::vector<std::string_view>{"a", "b", "c"}));
}

TEST(SkillExpansion, InlineCommandsOfAllowedSkills) {
    struct Case {
        std::string body;
        std::string expanded;
    };
    // Arguments are empty, so no case gets a trailer. The last case prints a byte that is not
    // valid UTF-8 and expects the replacement character in its place.
    Case const cases[] = {
        {"v=!`echo word`.", "v=word."},
        {"!`echo out; echo '  bad thing  ' >&2; exit 1`", "out\n\nbad thing"},
        {"!`printf out; echo '  bad thing  ' >&2; exit 1`", "out\nbad thing"},
        // Standard error of a command that succeeds is not shown.
        {"[!`echo fine; echo noise >&2`]", "[fine]"},
        // One without a closing backtick stays.
        {"a !`echo b` c !`never closed", "a b c !`never closed"},
        // Placeholders that a command prints are filled too.
        {"!`echo '${CLAUDE_SKILL_DIR}'`", "/skills/demo"},
        {"!`printf 'x\\377y'`", "x\xEF\xBF\xBDy"},
    };
    for (Case const& c : cases) EXPECT_EQ(render_skill_body(skill_with(c.body), "", ""), c.expanded) << c.body;
}

TEST(SkillExpansion, CommandsOfOtherSkillsStayText) {
    korvane::testing::TempDir dir;
    std::string const marker = (dir / "ran").string();
    std::string const body = "Version: !`touch " + marker + "; echo ran` for $0";
    // With shell_allowed false the command text stays as written, while "$0" is still filled and
    // the trailer is added.
    EXPECT_EQ(render_skill_body(skill_with(body, false), "x", ""),
              "Version: !`touch " + marker + "; echo ran` for x\n\nARGUMENTS: x");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(render_skill_body(skill_with(body, true), "x", ""), "Version: ran for x\n\nARGUMENTS: x");
    EXPECT_TRUE(fs::exists(marker));
}

TEST(SkillExpansion, CommandsEndWithinTheirLimits) {
    ExpansionOptions options;
    // 1500 ms has no whole seconds, so the note reads "1500 ms". Output printed before the limit
    // is kept.
    options.command_timeout = std::chrono::milliseconds(1500);
    EXPECT_EQ(render_skill_body(skill_with("[!`echo started; exec sleep 30`]"), "", "", options),
              "[started\n[error: the command did not finish within 1500 ms and was stopped]]");

    // What a command prints is never run, even when it looks like an inline command.
    korvane::testing::TempDir dir;
    std::string const marker = (dir / "injected").string();
    // The octal escapes print the backticks, so the skill text has no backtick that would close
    // the outer command early. The later "!`echo after`" still runs.
    EXPECT_EQ(render_skill_body(skill_with("log: !`printf '!\\140touch " + marker + "\\140'` !`echo after`"), "", ""),
              "log: !`touch " + marker + "` after");
    EXPECT_FALSE(fs::exists(marker));

    // A cancelled expansion starts no command.
    options.cancel.cancel();
    EXPECT_EQ(render_skill_body(skill_with("!`echo no`"), "", "", options), "!`echo no`");
}

TEST(SkillExpansion, ReminderForSkillFolders) {
    SkillRecord folder_skill = skill_with("Run ${CLAUDE_SKILL_DIR}\\x");
    // A backslash location shows separators converted in the reminder but kept in the body.
    folder_skill.location = "C:\\skills\\demo";
    std::string const used = render_skill_for_use(folder_skill, "", "");
    EXPECT_TRUE(used.starts_with("<system-reminder>\nThis skill is installed at: C:/skills/demo\nAny files it "
                                 "references (e.g. `scripts/…`, `references/…`, templates) live UNDER that directory"));
    EXPECT_TRUE(used.ends_with("working directory for these files.\n</system-reminder>\n\nRun C:\\skills\\demo\\x"));
    SkillRecord command = skill_with("Deploy.");
    command.file = "/commands/deploy.md";
    EXPECT_EQ(render_skill_for_use(command, "", ""), "Deploy.");
}

} // namespace
} // namespace nimbrell::skill
