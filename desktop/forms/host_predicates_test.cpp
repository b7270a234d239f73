/*
 * Exercises each predicate with gtest, mostly on literal JSON parsed with Value::parse and on
 * small word or path lists. The cases pin edge behaviour: non-string members, empty strings,
 * trailing slashes, case folding, and cuts by bytes versus characters. Two tests touch the outside
 * world: one sets and unsets a process environment variable, the other builds directories, a file
 * and a directory symlink inside a temporary folder.
 */
#include "desktop/forms/host_predicates.hpp"

#include "base/text/utf8.hpp"
#include "testing/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvane {
namespace {

using json::Value;
using ::testing::ElementsAre;

TEST(HostPredicates, JsonMembers) {
    EXPECT_EQ(session_handoff::text_member(Value::parse(R"({"text":""})")), "");
    EXPECT_EQ(session_handoff::text_member(Value::parse(R"({"text":"a","x":1})")), "a");
    // Null, a number, a wrong key, an array and a bare string each lack a string "text" member, so
    // all yield nothing.
    for (char const* other : {R"({"text":null})", R"({"text":5})", R"({"t":"a"})", R"(["text"])", R"("text")"})
        EXPECT_EQ(session_handoff::text_member(Value::parse(other)), std::nullopt) << other;
    EXPECT_EQ(telemetry::path_member(Value::parse(R"({"path":"a/b"})")), "a/b");
    EXPECT_EQ(present_files_tool::path_member(Value::parse(R"({"path":"a/b"})")), std::optional<std::string>("a/b"));
    EXPECT_EQ(present_files_tool::path_member(Value::parse(R"({"path":["a"]})")), std::nullopt);
    // The numeric path and the bare string element are skipped without ending the scan, and the
    // remaining paths keep their order.
    EXPECT_THAT(telemetry::edited_paths(Value::parse(R"({"files":[{"path":"a"},{"path":1},"b",{"path":"c"}]})")),
                ElementsAre("a", "c"));
    // "files" given as an object rather than an array yields no paths at all.
    EXPECT_TRUE(telemetry::edited_paths(Value::parse(R"({"files":{"path":"a"}})")).empty());
}

TEST(HostPredicates, PromptAndRolloutTexts) {
    Value const event = Value::parse(R"({"type":"turn.prompt","origin":{"kind":"user"},"input":[
        {"type":"text","text":"fix"},{"type":"image","url":"x"},{"type":"text","text":7},
        {"type":"text","text":"tests"},{"type":"input_text","text":"no"}]})");
    // The image part, the numeric text and the "input_text" part are dropped, leaving "fix" and
    // "tests" joined by one space.
    EXPECT_EQ(session_handoff::prompt_text(event), "fix tests");
    EXPECT_EQ(session_handoff::prompt_text(Value::parse(R"({"type":"turn.prompt"})")), "");
    // Rollout parts need no particular type: both typed parts give text and the part without
    // "text" is skipped.
    EXPECT_EQ(
        session_handoff::rollout_text(Value::parse(
            R"({"payload":{"content":[{"type":"input_text","text":"a"},{"type":"x"},{"type":"output_text","text":"b"}]}})")),
        "a b");
    EXPECT_EQ(session_handoff::rollout_text(Value::parse(R"({"payload":{"content":"a"}})")), "");
}

TEST(HostPredicates, SubagentSummary) {
    // Digest and reply lose their surrounding spaces, tabs and newlines before going under their
    // headings.
    EXPECT_EQ(session_handoff::compose_subagent_summary(12, "  fix it \n", "\tdone "),
              "行数：12\n用户 prompt 摘要：\nfix it\n尾部助手回应：\ndone");
    std::string const summary = session_handoff::compose_subagent_summary(3, std::string(5000, 'x'), "tail");
    // A 5000-character digest pushes the summary past the cap, and the count is in scalars, so
    // exactly 4000 remain.
    EXPECT_EQ(text::count_scalars(summary), 4000u);
    EXPECT_TRUE(summary.starts_with("行数：3\n"));
    std::string cjk;
    for (int i = 0; i < 5000; ++i) cjk += "汉";
    // Each CJK character takes three bytes; the cut must still land on 4000 scalars and leave
    // valid UTF-8.
    std::string const cut = session_handoff::compose_subagent_summary(1, cjk, "");
    EXPECT_EQ(text::count_scalars(cut), 4000u);
    EXPECT_TRUE(text::is_valid_utf8(cut));
}

TEST(HostPredicates, ProjectKeysAndFolderNames) {
    EXPECT_TRUE(agent_assets::last_component_is("app", "app"));
    EXPECT_TRUE(agent_assets::last_component_is("app", "work/app"));
    EXPECT_FALSE(agent_assets::last_component_is("app", "work/app/"));
    // A backslash is not a separator for project keys.
    EXPECT_FALSE(agent_assets::last_component_is("app", "work\\app"));
    EXPECT_TRUE(agent_assets::last_component_is("", "work/"));
    // The drive colon and both backslashes become dashes, and ASCII case is ignored on both sides.
    EXPECT_TRUE(agent_assets::same_folder_name("c--work-app", "C:\\Work\\App"));
    EXPECT_TRUE(agent_assets::same_folder_name("-home-u-App", "/home/u/app"));
    EXPECT_FALSE(agent_assets::same_folder_name("C--Work-App2", "C:\\Work\\App"));
    // Non-ASCII letters compare byte for byte, so ü and Ü differ.
    EXPECT_FALSE(agent_assets::same_folder_name("-home-ü", "/home/Ü"));

    std::set<std::string> seen;
    std::vector<std::string> distinct;
    // The repeated "a" is dropped; "A" is kept because the set is case-sensitive.
    for (char const* key : {"a", "b", "a", "A"})
        if (auto const first = agent_assets::first_sighting(seen, key)) distinct.push_back(*first);
    EXPECT_THAT(distinct, ElementsAre("a", "b", "A"));
}

TEST(HostPredicates, CheckFlagAfterTheProgram) {
    using Words = std::vector<std::string_view>;
    // A skip of 1 steps over the program name; the flag may appear anywhere after it.
    EXPECT_TRUE(goal_evidence::has_check_flag(Words{"prettier", "--check", "src"}, 1));
    EXPECT_TRUE(goal_evidence::has_check_flag(Words{"prettier", "src", "--check"}, 1));
    EXPECT_FALSE(goal_evidence::has_check_flag(Words{"prettier", "--write", "src"}, 1));
    EXPECT_FALSE(goal_evidence::has_check_flag(Words{"--check"}, 1));
    EXPECT_FALSE(goal_evidence::has_check_flag(Words{"prettier", "--check=true"}, 1));
    // A skip larger than the word count must return false rather than take an out-of-range
    // subspan.
    EXPECT_FALSE(goal_evidence::has_check_flag(Words{}, 3));
}

TEST(HostPredicates, NonBlankEnvironmentValues) {
    // A test-only variable name is used and unset at the end so other tests do not see it.
    char const* const name = "KORVANE_TEST_WEBVIEW2_USER_DATA_FOLDER";
    ::unsetenv(name);
    EXPECT_EQ(lib::non_blank_env(name), std::nullopt);
    ::setenv(name, " ", 1);
    EXPECT_EQ(lib::non_blank_env(name), std::nullopt);
    ::setenv(name, "\xff\xfe", 1);
    // Bytes that are not valid UTF-8 are rejected.
    EXPECT_EQ(lib::non_blank_env(name), std::nullopt);
    ::setenv(name, " C:\\Data ", 1);
    auto const found = lib::non_blank_env(name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, name);
    // The leading and trailing spaces survive; trimming only decides blankness.
    EXPECT_EQ(found->second, " C:\\Data ");
    ::unsetenv(name);
}

TEST(HostPredicates, ContinuityTitles) {
    std::optional<std::string> const none;
    EXPECT_TRUE(session_continuity::title_matches_query(std::nullopt, none));
    // An untitled candidate fails even an empty query.
    EXPECT_FALSE(session_continuity::title_matches_query("", none));
    EXPECT_TRUE(session_continuity::title_matches_query("", std::string("x")));
    EXPECT_TRUE(session_continuity::title_matches_query("fix", std::string("Fix Login")));
    EXPECT_TRUE(session_continuity::title_matches_query("fix", std::string("FIX")));
    // Matching is a substring search, so inserted spaces break it.
    EXPECT_FALSE(session_continuity::title_matches_query("fix", std::string("F I X")));
    // Full Unicode lower-casing, not ASCII only.
    EXPECT_TRUE(session_continuity::title_matches_query("straße", std::string("STRAßE Umbau")));
    EXPECT_TRUE(session_continuity::title_matches_query("ärger", std::string("ÄRGER")));
    EXPECT_EQ(session_continuity::unicode_lower("ΣΑΣ İ"), "σας i̇");
}

TEST(HostPredicates, DevServerSearchFolders) {
    testing::TempDir const dir;
    for (char const* name : {"Node_Modules", "node_modules", ".git", "web", "target"})
        std::filesystem::create_directory(dir / name);
    std::ofstream(dir / "file").put('x');
    // The symlink checks that links to directories are followed.
    std::filesystem::create_directory_symlink(dir / "web", dir / "link");
    // Skipped names are matched case-sensitively, so this differently cased folder is still
    // searched.
    EXPECT_TRUE(devserver::is_search_subdir(dir / "Node_Modules"));
    EXPECT_TRUE(devserver::is_search_subdir(dir / "web"));
    EXPECT_TRUE(devserver::is_search_subdir(dir / "link"));
    // A skipped name, a regular file and a missing path all give false.
    for (char const* name : {"node_modules", ".git", "target", "file", "missing"})
        EXPECT_FALSE(devserver::is_search_subdir(dir / name)) << name;
}

TEST(HostPredicates, ShortCommitIds) {
    std::string const id = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(git_ops::prefix_at_boundary(id, 7), "0123456");
    EXPECT_EQ(git_ops::prefix_at_boundary("ab", 2), "ab");
    // Position 4 falls inside the second three-byte character, so the prefix falls back to 3
    // bytes.
    EXPECT_EQ(git_ops::prefix_at_boundary("汉字", 4), "汉");
}

} // namespace
} // namespace korvane
