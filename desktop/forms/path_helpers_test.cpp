/*
 * Checks the path helpers. Containment compares whole, case-sensitive components after folding
 * repeated slashes and ".". Canonicalizing resolves symlinks through the deepest existing
 * ancestor. Normalizing trims surrounding whitespace and a trailing slash.
 */
#include "desktop/forms/path_helpers.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace korvane {
namespace {

TEST(Paths, SameOrInsideComparesComponentsCaseSensitively) {
    struct Case {
        char const* folder;
        char const* path;
        bool expected;
    };
    // Matching is by whole component, not by characters: "/work/Apple" is not inside "/work/App".
    // An empty folder holds nothing, while "/" holds "/work".
    std::vector<Case> const cases{
        {"/work/App", "/work/App", true},
        {"/work/App", "/work/App/src/main.rs", true},
        {"/work/App/", "/work/App//src/./main.rs", true},
        {"/work/App", "/work/app/src/main.rs", false},
        {"/work/App", "/work/APP", false},
        {"/work/App", "/work/Apple", false},
        {"/work/App/src", "/work/App", false},
        {"relative", "relative/x", true},
        {"", "/work", false},
        {"/", "/work", true},
        // Backslashes are no separators here, so a Windows path is one name.
        {"C:\\Work\\App", "c:\\work\\app\\src\\main.rs", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(paths::is_same_or_inside(c.folder, c.path), c.expected) << c.folder << " " << c.path;
    // A trailing slash does not make a folder strictly inside itself.
    EXPECT_FALSE(paths::is_strictly_inside("/work/App", "/work/App/"));
}

TEST(Paths, CanonicalThroughExistingAncestorAndNormalize) {
    testing::TempDir const dir;
    std::filesystem::create_directories(dir / "real" / "sub");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    std::string const real = std::filesystem::canonical(dir / "real").string();
    EXPECT_EQ(paths::canonical_through_existing((dir / "link" / "sub" / "new" / "file").string()),
              real + "/sub/new/file");
    // "missing/.." cancels, and the next ".." drops "link", leaving the canonical temporary folder
    // plus "x".
    EXPECT_EQ(paths::canonical_through_existing((dir / "link" / "missing" / ".." / ".." / "x").string()),
              std::filesystem::canonical(dir.path()).string() + "/x");
    EXPECT_EQ(workspace::normalize_path("  " + (dir / "link").string() + "/ \n"), real);
    // A path that does not exist is only trimmed and keeps its case.
    EXPECT_EQ(workspace::normalize_path(" /no/such/Folder "), "/no/such/Folder");
    EXPECT_EQ(workspace::normalize_path(" \t"), "");
}

} // namespace
} // namespace korvane
