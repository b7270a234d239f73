/*
 * Checks command_name and command_text on argument texts that are valid, malformed or not objects,
 * or whose command is not a string.
 */
#include "desktop/forms/command_words.hpp"

#include <gtest/gtest.h>

namespace korvane::command_words {
namespace {

TEST(CommandName, TakesTheFirstWordAfterAssignmentsWithoutSkippingWrappers) {
    struct Case {
        std::string_view arguments;
        std::optional<std::string> name;
    };
    // "=x" and "1A=2" are not assignments, so they come back as words. "/usr/bin/" has an empty
    // base name and "A=1" leaves no word, so both give none.
    Case const cases[] = {
        {R"({"command":"FOO=1 BAR=2 /usr/bin/Git status"})", "git"},
        {R"({"command":"=x y"})", "=x"},
        {R"({"command":"sudo rm x"})", "sudo"},
        {R"({"command":"  'RM' -rf a"})", "rm"},
        {R"({"command":"1A=2 ls"})", "1a=2"},
        {R"({"command":"/usr/bin/"})", std::nullopt},
        {R"({"command":"A=1"})", std::nullopt},
        {R"({"command":"  "})", std::nullopt},
        {R"({"command":7})", std::nullopt},
        {R"({"command":"ls"} trailing)", std::nullopt},
        {R"(["ls"])", std::nullopt},
        {R"({"path":"a"})", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(command_name(c.arguments), c.name) << c.arguments;
}

TEST(CommandName, CommandTextReadsOnlyAWholeObjectWithAStringCommand) {
    EXPECT_EQ(tool_args::command_text(R"( {"command":"ls -la","x":1} )"), "ls -la");
    EXPECT_EQ(tool_args::command_text(R"({"command":null})"), std::nullopt);
    // Backslashes do not cut here, so only the quotes go and the case is lowered.
    EXPECT_EQ(word_basename_lower(R"("C:\tools\RM.exe")"), R"(c:\tools\rm.exe)");
    EXPECT_EQ(word_basename_lower("/usr/Bin/RM"), "rm");
}

} // namespace
} // namespace korvane::command_words
