#include "engine/capabilities/tools/missing_path_hint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::tools {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempDir;

void touch(fs::path const& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// The folder as the hint writes it.
std::string shown(fs::path const& folder) {
    return tool_paths::to_slash_path(fs::canonical(folder));
}

TEST(NearestDirectoryHint, ListsTheNearestExistingFolderInsideTheWorkingDirectory) {
    TempDir dir;
    fs::create_directories(dir / "src" / "utils");
    fs::create_directories(dir / "src" / "Zeta");
    touch(dir / "src" / "main.rs");
    touch(dir / "src" / "Cargo.toml");
    // Skipped names are left out, files of such names too.
    fs::create_directories(dir / "src" / "node_modules");
    touch(dir / "src" / "build");
    // A link to a folder is listed as a file.
    fs::create_directory_symlink(dir / "src" / "utils", dir / "src" / "linked");

    std::string const expected = "\nNearest existing directory: " + shown(dir / "src") +
                                 " — contains: Zeta/, utils/, Cargo.toml, linked, main.rs";
    EXPECT_EQ(nearest_directory_hint(dir / "src" / "utilz" / "x.rs", dir.path()), expected);
    // The parent itself, however many missing levels lie below it.
    EXPECT_EQ(nearest_directory_hint(dir / "src" / "a" / "b" / "c" / "d.rs", dir.path()), expected);
    EXPECT_EQ(nearest_directory_hint(dir / "src" / "nope.rs", dir / "src"), expected);
}

TEST(NearestDirectoryHint, EmptyOnlySkippedAndOverflowingFolders) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    EXPECT_EQ(nearest_directory_hint(dir / "empty" / "x", dir.path()),
              "\nNearest existing directory: " + shown(dir / "empty") + " (it is empty).");

    fs::create_directories(dir / "deps" / "node_modules");
    EXPECT_EQ(nearest_directory_hint(dir / "deps" / "x", dir.path()),
              "\nNearest existing directory: " + shown(dir / "deps") + " (it is empty).");

    fs::create_directories(dir / "many");
    std::string names;
    for (int i = 0; i < 45; ++i) {
        std::string const name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        touch(dir / "many" / name);
        if (i < 40) names += (i > 0 ? ", " : "") + name;
    }
    EXPECT_EQ(nearest_directory_hint(dir / "many" / "x", dir.path()),
              "\nNearest existing directory: " + shown(dir / "many") + " — contains: " + names + ", … (+5 more)");
}

TEST(NearestDirectoryHint, NoHintOutsideTheWorkingDirectoryOrWhenNothingFits) {
    TempDir dir;
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "other");
    touch(dir / "work" / "file.txt");

    EXPECT_EQ(nearest_directory_hint(dir / "other" / "x", dir / "work"), "");
    // A sibling whose name merely starts like the working directory is outside it too.
    fs::create_directories(dir / "workshop");
    EXPECT_EQ(nearest_directory_hint(dir / "workshop" / "x", dir / "work"), "");
    // The nearest existing ancestor is a file.
    EXPECT_EQ(nearest_directory_hint(dir / "work" / "file.txt" / "x", dir.path()), "");
    // A working directory that does not exist.
    EXPECT_EQ(nearest_directory_hint(dir / "work" / "x", dir / "gone"), "");
    // The working directory reached through a link still contains its folders.
    fs::create_directory_symlink(dir / "work", dir / "alias");
    EXPECT_EQ(nearest_directory_hint(dir / "work" / "x", dir / "alias"),
              "\nNearest existing directory: " + shown(dir / "work") + " — contains: file.txt");
}

TEST(NearestDirectoryHint, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
    TempDir dir;
    touch(dir / "a\xFFz");
    EXPECT_EQ(nearest_directory_hint(dir / "x", dir.path()),
              "\nNearest existing directory: " + shown(dir.path()) + " — contains: a\uFFFDz");
}

TEST(MissingPathHint, RunsTheListingOnTheBlockingPool) {
    TempDir dir;
    touch(dir / "src" / "lib.rs");
    korvane::async::Runtime runtime;
    auto hint = runtime.block_on(missing_path_hint(runtime, dir / "src" / "x.rs", dir.path()));
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, "\nNearest existing directory: " + shown(dir / "src") + " — contains: lib.rs");
}

TEST(MissingPathHint, GivesUpAfterThreeSecondsOfTheRuntimeClock) {
    TempDir dir;
    touch(dir / "src" / "lib.rs");
    auto clock = std::make_shared<korvane::async::ManualClock>();
    korvane::async::Runtime runtime{{.task_threads = 2, .blocking_threads = 1, .clock = clock}};

    // Occupy the only blocking thread, so the listing cannot start before the limit passes: it
    // stands for a listing held up by a slow disk.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto occupier = runtime.spawn(runtime.run_blocking([released] { released.wait(); }));

    auto waiting = runtime.spawn(missing_path_hint(runtime, dir / "src" / "x.rs", dir.path()));
    ASSERT_TRUE(clock->wait_for_timers(1, std::chrono::seconds(10)));
    clock->advance(kMissingPathHintLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(clock->pending_timers(), 1u);
    clock->advance(std::chrono::milliseconds(1));
    auto hint = waiting.wait();
    ASSERT_TRUE(hint);
    EXPECT_EQ(*hint, "");

    // Freed, the pool runs the abandoned listing too; its result is dropped.
    release.set_value();
    EXPECT_TRUE(occupier.wait());
}

} // namespace
} // namespace nimbrell::tools
