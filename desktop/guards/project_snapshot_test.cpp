// The project snapshot over real folders: the whole text of a small project, the cut at 50
// top-level entries and 12 described folders, the README head, and one message kept through
// resumed sessions.
#include "desktop/guards/project_snapshot.hpp"

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace korvane::hooks {
namespace {

// This must match snapshot_text's header byte for byte.
constexpr std::string_view kHeader = "=== PROJECT SNAPSHOT — auto-scanned once at session start; this is a snapshot, "
                                     "read files for live/full detail ===\n";

// Parent folders are created so nested paths work. The default content "x" keeps files non-empty.
void touch(std::filesystem::path const& file, std::string const& text = "x") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Expected order: folders first, then files, each sorted. The listing leaves out .env and
// node_modules. "Python" appears once for two files. The README head loses its leading blanks and
// trailing empty lines.
TEST(ProjectSnapshot, TextOfASmallProject) {
    testing::TempDir root;
    touch(root / "package.json");
    touch(root / "requirements.txt");
    touch(root / "pyproject.toml");
    touch(root / "README.md", "  # Demo\n\nA demo project.\n\n");
    touch(root / "src" / "main.ts");
    touch(root / "src" / "util.ts");
    std::filesystem::create_directories(root / "docs");
    std::filesystem::create_directories(root / "node_modules" / "left-out");
    touch(root / ".env");
    EXPECT_EQ(snapshot_text(root.path()),
              std::string(kHeader) +
                  "Project type: Node/JS, Python\nTop-level entries: docs/, src/, README.md, package.json, "
                  "pyproject.toml, requirements.txt\nInside top-level directories:\n  docs/: (empty)\n  src/: "
                  "main.ts, util.ts\nREADME (head):\n# Demo\n\nA demo project.");
}

TEST(ProjectSnapshot, EdgeCases) {
    struct Case {
        char const* what;
        std::function<void(std::filesystem::path const&)> make;
        std::function<void(std::string const&)> check;
    };
    std::vector<Case> const cases = {
        {"only a .git folder: empty",
         [](auto const& r) { std::filesystem::create_directories(r / ".git" / "objects"); },
         [](std::string const& t) { EXPECT_EQ(t, std::string(kHeader) + "Top-level entries: (empty)"); }},
        {"60 entries: 50 shown and the rest counted",
         [](auto const& r) {
             // The names f100 to f159 sort in numeric order, so the 50 shown end at f149 and "+10
             // more" counts the rest.
             for (int i = 0; i < 60; ++i) touch(r / ("f" + std::to_string(100 + i)));
         },
         [](std::string const& t) {
             EXPECT_TRUE(t.ends_with(", f149, … (+10 more)")) << t;
             std::string const line = t.substr(t.find("Top-level entries: "));
             // 49 commas separate the 50 names, and one more precedes the "…", making 50.
             EXPECT_EQ(std::count(line.begin(), line.end(), ','), 50);
         }},
        {"only the first 12 folders are described",
         [](auto const& r) {
             // The folders d10 to d23 exceed the limit of 12 described ones by two, so d21 is the
             // last described.
             for (int i = 0; i < 14; ++i) std::filesystem::create_directories(r / ("d" + std::to_string(10 + i)));
         },
         [](std::string const& t) {
             EXPECT_NE(t.find("  d21/: (empty)"), std::string::npos);
             EXPECT_EQ(t.find("  d22/:"), std::string::npos);
         }},
        {"a README folder is no README; a readme file of any case is",
         [](auto const& r) {
             std::filesystem::create_directories(r / "README");
             // The lower-case file is found even though a README folder comes first in the
             // listing.
             touch(r / "readme.txt", "lower-case name");
         },
         [](std::string const& t) { EXPECT_TRUE(t.ends_with("\nREADME (head):\nlower-case name")) << t; }},
        {"a long README: its first 1,200 characters, invalid bytes replaced",
         [](auto const& r) { touch(r / "README.md", "\xff" + std::string(5000, 'a')); },
         [](std::string const& t) {
             // The 0xFF byte becomes U+FFFD, three bytes but one character. That leaves 1,199 'a's
             // within the 1,200-character cut.
             EXPECT_TRUE(t.ends_with("\nREADME (head):\n\xEF\xBF\xBD" + std::string(1199, 'a'))) << t.size();
         }},
        {"a blank README adds nothing", [](auto const& r) { touch(r / "README", "  \n\n"); },
         [](std::string const& t) { EXPECT_EQ(t.find("README (head)"), std::string::npos); }},
        {"a label named by two files is listed once, in table order",
         [](auto const& r) {
             touch(r / "requirements.txt");
             touch(r / "CMakeLists.txt");
             touch(r / "pyproject.toml");
             // Creation order does not matter; labels follow table order.
             touch(r / "Dockerfile");
         },
         [](std::string const& t) {
             EXPECT_NE(t.find("Project type: Python, C/C++/CMake, Docker\n"), std::string::npos);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir root;
        c.make(root.path());
        auto text = snapshot_text(root.path());
        ASSERT_TRUE(text);
        c.check(*text);
    }
    testing::TempDir gone;
    // The missing folder is never created, so listing fails and there is no snapshot.
    EXPECT_EQ(snapshot_text(gone / "missing"), std::nullopt);
}

TEST(ProjectSnapshot, OneMessageThroughResumedSessions) {
    async::Runtime runtime;
    testing::TempDir root;
    touch(root / "go.mod");
    ProjectSnapshotHook hook(runtime, root.path());
    std::vector<nimbrell::Message> conversation = {nimbrell::message::system_message("You are Korvane"),
                                                   nimbrell::message::user_message("hi")};
    // Three starts: new, resumed with the same text, and resumed after Gemfile appears. The
    // message count stays at three, and the snapshot at index 1 is replaced in place.
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, false)));
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    touch(root / "Gemfile");
    ASSERT_TRUE(runtime.block_on(hook.on_session_start(conversation, true)));
    ASSERT_EQ(conversation.size(), 3u);
    EXPECT_TRUE(conversation[1].text.starts_with(kSnapshotMarker));
    EXPECT_NE(conversation[1].text.find("Project type: Go, Ruby\n"), std::string::npos) << "replaced in its place";

    // A root that cannot be listed adds nothing.
    ProjectSnapshotHook missing(runtime, root / "missing");
    std::vector<nimbrell::Message> empty;
    // Even an empty conversation gains nothing when the root is missing.
    ASSERT_TRUE(runtime.block_on(missing.on_session_start(empty, false)));
    EXPECT_TRUE(empty.empty());
}

} // namespace
} // namespace korvane::hooks
