/*
 * Checks written_paths against a table of commands and their expected results. Then checks
 * split_commands, split_words, command_word_index, strip_matching_quotes and path_last_component
 * directly on small inputs.
 */
#include "engine/capabilities/tools/bash_workspace_gate/workspace_gate.hpp"

#include <gtest/gtest.h>

namespace nimbrell::bash_workspace_gate {
namespace {

// Builds the Paths alternative from a brace list, which keeps the table rows short.
WritePaths paths(std::vector<std::string> list) {
    return Paths{std::move(list)};
}

// Listed paths follow collection order: all redirect targets of the line come first, then command
// operands piece by piece.
TEST(WorkspaceGate, WrittenPaths) {
    struct {
        char const* command;
        WritePaths expected;
    } const cases[] = {
        {"", Nothing{}},
        {" \\\n  \\\r\n ", Nothing{}},
        {"ls -la", Nothing{}},
        {"rm -rf build/ out.txt", paths({"build/", "out.txt"})},
        {"rm -rf 'my dir'", paths({"my dir"})},
        {"mv a b", paths({"a", "b"})},
        {"mv -t dest a b", paths({"a", "b", "dest"})},
        {"cp a b c", paths({"c"})},
        {"cp -t dest a b", paths({"dest"})},
        {"cp --target-directory=dest a b", paths({"dest"})},
        {"cp -tdest a b", paths({"dest"})},
        {"dd if=in.img of=out.img", paths({"out.img"})},
        {"dd if=in.img of=", Nothing{}},
        {"echo hi > out.txt", paths({"out.txt"})},
        {"echo hi >> log.txt 2>&1", paths({"log.txt"})},
        {"echo hi >/dev/null", Nothing{}},
        {"echo hi >| out.txt", paths({"out.txt"})},
        {"2>err.txt cat x", paths({"err.txt"})},
        {"[[ $a > $b ]] && echo ok", Nothing{}},
        {"(( a > b ))", Nothing{}},
        {"rm $TARGET", Undetermined{}},
        {"rm $(pwd)/x", Undetermined{}},
        {"echo hi > $f", Undetermined{}},
        {"cp a $DEST", Undetermined{}},
        {"cd sub && rm x", Undetermined{}},
        {"cd /tmp && rm /tmp/x", paths({"/tmp/x"})},
        {"cd sub && ls", Nothing{}},
        {"cd ~ && rm ~/x", paths({"~/x"})},
        {"sudo rm x", paths({"x"})},
        {"env A=1 rm x", paths({"x"})},
        {"timeout 5 rm x", paths({"x"})},
        {"rm -rf a \\\nb", paths({"a", "b"})},
        {"rm 'a;b'", paths({"a;b"})},
        {"rm a; rm b", paths({"a", "b"})},
        {"echo x > out.txt; rm a", paths({"out.txt", "a"})},
    };
    // Streaming the command names the failing row, since every row shares this one assertion.
    for (auto const& c : cases) EXPECT_EQ(written_paths(c.command), c.expected) << c.command;
}

TEST(WorkspaceGate, Primitives) {
    // f joins the e piece because >| is read as a redirection, and the quoted ; and | do not
    // split.
    EXPECT_EQ(split_commands("a; b && c || d | e >| f \"x;y\" 'p|q'"),
              (std::vector<std::string>{"a", " b ", " c ", " d ", " e > f \"x;y\" 'p|q'"}));
    EXPECT_EQ(split_commands(";;"), (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(split_words("cat a\\ b \"c d\" 2>e >>f <g"),
              (std::vector<std::string>{"cat", "a b", "\"c d\"", ">", "e", ">>", "f", "<", "g"}));
    // sudo's -u is skipped as an option, so its argument x, at index 2, is taken as the command
    // word.
    EXPECT_EQ(command_word_index({"sudo", "-u", "x", "timeout", "-s", "KILL", "5", "rm", "y"}), 2u);
    EXPECT_EQ(command_word_index({"timeout", "--signal=KILL", "-v", "5", "rm", "y"}), 4u);
    EXPECT_EQ(command_word_index({"A=1", "env"}), std::nullopt);
    EXPECT_EQ(strip_matching_quotes("'a'"), "a");
    EXPECT_EQ(strip_matching_quotes("'a\""), "'a\"");
    EXPECT_EQ(strip_matching_quotes("'"), "'");
    // The quotes and both kinds of separator are removed in turn: C:\bin/x\rm ends in rm.
    EXPECT_EQ(path_last_component("\"C:\\bin/x\\rm\""), "rm");
}

} // namespace
} // namespace nimbrell::bash_workspace_gate
