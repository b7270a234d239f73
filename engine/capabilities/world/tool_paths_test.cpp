/*
 * Tests the path helpers with table-driven cases. They cover home-marker splitting and expansion,
 * how resolve_path chooses between home expansion, an absolute form and a join, and the text forms
 * used in output: verbatim prefixes, slash conversion, lossy UTF-8 and base-relative display.
 * Canonical resolution is tested through a real symbolic link in a temporary folder. The
 * fingerprint tests check both that spellings of one folder agree and that the exact digits stay
 * the same, since they are stored keys.
 */
#include "engine/capabilities/world/tool_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.hpp"

namespace nimbrell::tool_paths {
namespace {

namespace fs = std::filesystem;

TEST(ToolPaths, HomeMarker) {
    EXPECT_EQ(split_home_prefix("~"), std::string_view());
    EXPECT_EQ(split_home_prefix("~/src"), std::string_view("src"));
    EXPECT_EQ(split_home_prefix("~\\src"), std::string_view("src"));
    // A name after "~" is not a home marker, so "~me" stays text for resolve_path to join.
    EXPECT_EQ(split_home_prefix("~me/src"), std::nullopt);
    EXPECT_EQ(split_home_prefix("src/~"), std::nullopt);

    std::optional<fs::path> const home = fs::path("/home/me");
    EXPECT_EQ(expand_home("~", home), fs::path("/home/me"));
    EXPECT_EQ(expand_home("~/src", home), fs::path("/home/me/src"));
    EXPECT_EQ(expand_home("~/src", std::nullopt), std::nullopt);
    // An empty home path is rejected just like a missing one.
    EXPECT_EQ(expand_home("~/src", fs::path()), std::nullopt);
    EXPECT_EQ(expand_home("~me", home), std::nullopt);
}

TEST(ToolPaths, ResolvePathForms) {
    fs::path const base = "/work/proj";
    std::optional<fs::path> const home = fs::path("/home/me");
    struct Case {
        char const* text;
        std::optional<fs::path> home;
        fs::path expected;
    };
    Case const cases[] = {
        {"~", home, "/home/me"},
        {"~/src", home, "/home/me/src"},
        {"~me/src", home, "/work/proj/~me/src"},
        {"~/x", std::nullopt, "/work/proj/~/x"},
        {"C:/work/a.txt", home, "C:/work/a.txt"},
        {"c:\\work", home, "c:\\work"},
        {"\\\\server\\share\\f", home, "\\\\server\\share\\f"},
        {"/abs/file", home, "/abs/file"},
        {"rel/file", home, "/work/proj/rel/file"},
        {"C:", home, "/work/proj/C:"},
    };
    for (Case const& c : cases) EXPECT_EQ(resolve_path(c.text, base, c.home), c.expected) << c.text;

    EXPECT_TRUE(is_absolute_path("/x"));
    EXPECT_TRUE(is_absolute_path("Z:\\"));
    // Two backslashes alone already count as absolute.
    EXPECT_TRUE(is_absolute_path("\\\\"));
    EXPECT_FALSE(is_absolute_path("1:/x"));
    EXPECT_FALSE(is_absolute_path("C:x"));
    EXPECT_FALSE(is_absolute_path("\\x"));
}

TEST(ToolPaths, OutputTextForms) {
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\a\\b"), "C:\\a\\b");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share\\f"), "\\\\srv\\share\\f");
    EXPECT_EQ(strip_verbatim_prefix("C:\\a"), "C:\\a");
    EXPECT_EQ(to_slash_path("\\\\?\\C:\\a\\b"), "C:/a/b");
    // Stripping the UNC verbatim prefix leaves two leading backslashes, which make the text a
    // Windows path, so every backslash becomes a slash.
    EXPECT_EQ(to_slash_path("\\\\?\\UNC\\srv\\share\\f"), "//srv/share/f");
    // Only a Windows path has backslashes for separators; here they are part of the names.
    EXPECT_EQ(to_slash_path("C:\\a\\b"), "C:/a/b");
    EXPECT_EQ(to_slash_path("c:/a\\b"), "c:/a/b");
    EXPECT_EQ(to_slash_path("\\\\srv\\share"), "//srv/share");
    EXPECT_EQ(to_slash_path("/work/back\\slash.txt"), "/work/back\\slash.txt");
    EXPECT_EQ(to_slash_path("dir\\name/x"), "dir\\name/x");
    // A colon in second place with no separator after it is not a drive, so the backslash stays
    // part of the name.
    EXPECT_EQ(to_slash_path("a:b\\c"), "a:b\\c");
    EXPECT_EQ(to_slash_path("\\single"), "\\single");
    // Bytes that are not UTF-8: one U+FFFD for each maximal ill-formed part.
    EXPECT_EQ(path_text_plain("/p/bad\xFF\xFEname"), "/p/bad\xEF\xBF\xBD\xEF\xBF\xBDname");
    EXPECT_EQ(path_text_plain("/p/cut\xE2\x82"), "/p/cut\xEF\xBF\xBD");
    EXPECT_EQ(path_text_plain("/p/\xF0\x80x"), "/p/\xEF\xBF\xBD\xEF\xBF\xBDx");

    EXPECT_EQ(display_relative("/work/proj/src/main.rs", "/work/proj"), "src/main.rs");
    EXPECT_EQ(display_relative("/work/proj/src/main.rs", "/work/proj/"), "src/main.rs");
    EXPECT_EQ(display_relative("/work/project/x", "/work/proj"), "/work/project/x");
    // The "." and the doubled separator are dropped before comparing, so neither shows in the
    // relative result.
    EXPECT_EQ(display_relative("/work/proj/./src//a", "/work/proj"), "src/a");
    EXPECT_EQ(display_relative("/other/x", "/work/proj"), "/other/x");
    EXPECT_EQ(display_relative("/work/proj", "/work/proj"), "");
}

TEST(ToolPaths, CanonicalText) {
    korvane::testing::TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // Through the link, "." and ".." resolve to the temporary folder itself. The expected text is
    // canonicalised too, since that folder's own path may contain links.
    auto const resolved = canonical_text(dir / "link" / "." / "..");
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, fs::canonical(dir.path()).string());
    auto const missing = canonical_text(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    // A missing path comes back as an error value, not an exception, and keeps its not-found
    // cause.
    EXPECT_TRUE(missing.error().not_found());
}

TEST(ToolPaths, FingerprintIgnoresSpelling) {
    std::string const reference = path_fingerprint("C:\\Work\\Proj\\");
    EXPECT_EQ(reference.size(), 16u);
    // Letter case, slash direction, the trailing separator, the verbatim prefix and a "."
    // component all hash alike.
    EXPECT_EQ(path_fingerprint("c:/work/proj"), reference);
    EXPECT_EQ(path_fingerprint("\\\\?\\C:\\WORK\\PROJ"), reference);
    EXPECT_EQ(path_fingerprint("C:/work/./proj"), reference);
    EXPECT_NE(path_fingerprint("C:/work/proj2"), reference);
    // The drive letter is hashed in the prefix, so another drive gives different digits.
    EXPECT_NE(path_fingerprint("D:/work/proj"), reference);
    EXPECT_NE(path_fingerprint("C:/workproj"), reference); // the component split is part of the hash
}

// Values computed independently: the byte stream written out by hand and hashed with CPython's
// SipHash-1-3 (its bytes hash with PYTHONHASHSEED=0, which uses zero keys).
TEST(ToolPaths, FingerprintBytesAreFixed) {
    // The digits are pinned: any change to the hashed bytes or their order changes these values
    // and every key already stored.
    EXPECT_EQ(path_fingerprint("C:\\Work\\Proj\\"), "7f7002298788ce43");
    EXPECT_EQ(path_fingerprint("\\\\SRV\\Share\\Dir"), "3ad166831bffd1bb");
    // Unicode lower-casing with the final-sigma rule: "ΣΑΣ" becomes "σας".
    EXPECT_EQ(path_fingerprint("/home/u/\xCE\xA3\xCE\x91\xCE\xA3"), "3e0b4e2b1a39e6a8");
}

} // namespace
} // namespace nimbrell::tool_paths
