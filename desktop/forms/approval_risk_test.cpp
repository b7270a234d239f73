/*
 * Runs the segment tests of `approval_risk` over whole command lines split by `command_segments`.
 * The cases cover deletes that need approval, moves out of a workspace on a real temporary
 * directory with a symlink, deletes aimed at root-like targets, and the safe-command list. The
 * safe-command cases use the built-in list from `forms::builtin_safe_commands`. Each case table
 * pairs a command line with the expected answer and prints the command when that answer is wrong.
 */
#include "desktop/forms/approval_risk.hpp"
#include "desktop/forms/command_segments.hpp"
#include "desktop/forms/preference_records.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvane {
namespace {

// One row of a case table: a command line and the answer expected for it.
struct Case {
    char const* command;
    bool expected;
};

// Flags the whole line when any one of its segments removes something or moves it out, the same
// way the guards apply the segment test.
bool removes_or_moves_out(std::string_view command, std::vector<std::string> const& roots) {
    return command_segments::any(
        command, [&](std::string_view segment) { return approval_risk::segment_removes_or_moves_out(segment, roots); });
}

TEST(ApprovalRisk, DeletionsThatMatter) {
    // "/srv/app" need not exist. Canonicalising through the nearest existing ancestor still allows
    // a lexical comparison with it.
    std::vector<std::string> const roots{"/srv/app"};
    std::vector<Case> const cases{
        {"cd app && npm test | tee log; rm -rf dist", false},
        {"rm -rf build/ node_modules", false},
        {"rm -rf build src", true},
        {"rm -rf ./target __pycache__ .cache .tmp 'dist'", false},
        {"rm -rf /", true},
        {"rm", false},
        {"rm -rf", false},
        {"sudo rmdir old", true},
        {"rmdir", false},
        {"rmdir -p", false},
        {"RM -rf ~", false},
        {"shred secret.txt", true},
        {"unlink node_modules", false},
        {"echo rm -rf src", false},
        // A disposable name counts only inside the workspace.
        {"rm -rf ~/work/dist", true},
        {"rm -rf ../../target", true},
        {"rm -rf src/../../dist", true},
        {"rm -rf /srv/app/build", false},
        {"rm -rf /srv/app/../other/build", true},
        {"rm -rf /srv/app2/build", true},
        {"rm -rf /srv/App/build", true},
        {"rm -rf C:\\work\\dist", true},
    };
    // `{}` passes no roots. That makes every absolute target outside, even one under "/srv/app".
    for (Case const& c : cases) EXPECT_EQ(removes_or_moves_out(c.command, roots), c.expected) << c.command;
    // Without workspace roots every absolute target lies outside.
    EXPECT_TRUE(removes_or_moves_out("rm -rf /srv/app/build", {}));
}

TEST(ApprovalRisk, MovesOutOfTheWorkspace) {
    // A real directory tree is needed here, because moves are judged on canonical paths and
    // canonicalising reads the file system.
    testing::TempDir const dir;
    std::filesystem::create_directories(dir / "ws" / "src");
    // "link" points at "ws". A destination written through the link must canonicalise back into
    // the workspace.
    std::filesystem::create_directory_symlink(dir / "ws", dir / "link");
    // The root is stored in canonical form, so it matches the canonical destinations even when the
    // temporary directory path itself contains a symlink.
    std::string const ws = std::filesystem::canonical(dir / "ws").string();
    std::vector<std::string> const roots{ws};
    std::string const link = (dir / "link").string();
    std::vector<std::pair<std::string, bool>> const cases{
        {"mv a b", false},
        {"mv a ../b", true},
        {"mv a ~/b", true},
        {"mv a /etc/b", true},
        {"mv a " + ws + "/src/new/deeper", false},
        {"mv a '" + ws + "/src'", false},
        // Through a link into the workspace, and out of it by "..".
        {"mv a " + link + "/src", false},
        {"mv a " + ws + "/src/../../elsewhere", true},
        {"mv a " + ws + "x/src", true},
        {"move a D:\\b", true},
        {"git mv a /etc/b", false},
    };
    for (auto const& [command, expected] : cases) EXPECT_EQ(removes_or_moves_out(command, roots), expected) << command;
}

TEST(ApprovalRisk, RootDeletes) {
    // A case passes when any segment deletes a root-like target. In "echo 'a; rm -rf ~'" the
    // segments are split inside the quotes too, so the quoted delete counts.
    std::vector<Case> const cases{
        {"RM -rf ~", true},
        {"rm -rf /", true},
        {"rm -rf //", true},
        {"rm -rf /*", true},
        {"rm -rf ~/*", true},
        {"rm -rf \"$HOME\"", true},
        {"rm -rf ${HOME}/*", true},
        {"del /s C:\\", true},
        {"Remove-Item -Recurse C:", true},
        {"rd /s %UserProfile%", true},
        {"echo 'a; rm -rf ~'", true},
        {"sudo shred -u ~", true},
        {"rm -rf ~/project", false},
        {"rm -rf /tmp", false},
        {"rm -rf C:\\Work", false},
        {"cp -r ~ /backup", false},
        {"", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(command_segments::any(c.command, approval_risk::is_root_delete_segment), c.expected) << c.command;
}

TEST(ApprovalRisk, SafeCommandsRefuseRedirectionsAndWritingOptions) {
    // The list a new permission store holds.
    std::vector<std::string> const safe = forms::builtin_safe_commands();
    std::vector<Case> const cases{
        {"ls -la", true},
        {"  git status  ", true},
        {"git diff HEAD~1 -- src", true},
        {"git branch", true},
        {"git branch -a -vv", true},
        {"git log --oneline", true},
        {"whoami", true},
        {"git show HEAD:src/a.rs", true},
        {"git", false},
        {"git stash", false},
        {"lsblk", false},
        {"sudo ls", false},
        // Needs approval: writes a file, runs another command, or changes the repository.
        {"echo x > f", false},
        {"echo x >> f", false},
        {"cat a 2>/dev/null", false},
        {"cat < in", false},
        {"echo $(rm -rf ~)", false},
        {"echo `id`", false},
        {"ls & rm -rf src", false},
        {"git diff --output=f", false},
        {"git diff --output f", false},
        {"git log -p --output=patch.txt", false},
        {"git show --output=f HEAD", false},
        {"git branch -D main", false},
        {"git branch -d old", false},
        {"git branch --delete old", false},
        {"git branch -m new", false},
        {"git branch -f main HEAD~3", false},
        {"git branch new-feature", false},
        {"git branch --set-upstream-to=origin/main", false},
    };
    // A line may skip approval only when it has at least one segment and every segment matches the
    // list. One redirecting or unlisted segment makes the whole line need approval.
    for (Case const& c : cases) {
        std::vector<std::string_view> const segments = command_segments::trimmed(c.command);
        bool const all_safe = !segments.empty() && std::ranges::all_of(segments, [&](std::string_view segment) {
            return approval_risk::segment_matches_safe_command(segment, safe);
        });
        EXPECT_EQ(all_safe, c.expected) << c.command;
    }
    // An empty safe-command list matches nothing, not even "ls".
    EXPECT_FALSE(approval_risk::segment_matches_safe_command("ls", {}));
}

} // namespace
} // namespace korvane
