/*
 * Tests the PATH walk, the bash finder and the PATHEXT splitter against files built in a temporary
 * folder. The fallback case expects this machine to have bash in one of the two fixed places.
 */
#include "engine/capabilities/tools/bash/executable_lookup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace nimbrell::bash {
namespace {

namespace fs = std::filesystem;

TEST(ExecutableLookup, FirstExecutableFileOnThePath) {
    korvane::testing::TempDir dir;
    fs::path const a = dir / "a", b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    std::ofstream(a / "tool") << "not executable";
    std::ofstream(b / "tool") << "#!/bin/sh\n";
    ::chmod((b / "tool").c_str(), 0755);
    fs::create_directories(a / "dir-tool");
    // a/tool comes first but lacks execute permission, and "::" puts an empty entry between the
    // folders, so b/tool is the one found.
    std::string const path = a.string() + "::" + b.string();
    EXPECT_EQ(find_in_path("tool", path), b / "tool");
    // A folder is not a regular file, even though folders carry execute permission.
    EXPECT_EQ(find_in_path("dir-tool", path), std::nullopt);
    // The slash stops the lookup even though dir/b/tool exists and is executable.
    EXPECT_EQ(find_in_path("b/tool", dir.path().string()), std::nullopt);
    EXPECT_EQ(find_in_path("tool", ""), std::nullopt);
    // An empty entry is not the current folder.
    fs::path const before = fs::current_path();
    // With the current folder holding an executable tool, the leading empty entry still finds
    // nothing. EXPECT does not abort the test, so the old folder is restored even on failure.
    fs::current_path(b);
    EXPECT_EQ(find_in_path("tool", ":" + a.string()), std::nullopt);
    fs::current_path(before);
}

TEST(ExecutableLookup, BashFromThePathThenTheFixedPlaces) {
    korvane::testing::TempDir dir;
    std::ofstream(dir / "bash") << "#!/bin/sh\n";
    ::chmod((dir / "bash").c_str(), 0755);
    EXPECT_EQ(find_bash(dir.path().string()), dir / "bash");
    std::optional<fs::path> const fallback = find_bash("/nonexistent");
    ASSERT_TRUE(fallback.has_value()); // this machine has /bin/bash
    EXPECT_TRUE(*fallback == "/bin/bash" || *fallback == "/usr/bin/bash");
    // The same address on both calls shows that the answer is kept in one static.
    EXPECT_EQ(&discover_git_bash(), &discover_git_bash());
}

TEST(ExecutableLookup, PathextParts) {
    // BAT lacks a dot and ";;" leaves an empty part, so three of the five parts remain.
    EXPECT_EQ(tools::parse_pathext(".COM;.EXE;;BAT;.CMD"), (std::vector<std::string>{".COM", ".EXE", ".CMD"}));
    EXPECT_TRUE(tools::parse_pathext("").empty());
}

} // namespace
} // namespace nimbrell::bash
