/*
 * Builds a repository whose configuration and attributes would make git start its programs, and
 * shows that plain git starts some of them. It then checks that the review_git runs start none of
 * them while still returning the real diff text. The file also checks the code-graph gate's count
 * of indexed source files against a threshold.
 */
#include "engine/review/review_git.hpp"

#include <gtest/gtest.h>

#include "engine/review/code_graph_gate.hpp"
#include "engine/review/review_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::review {
namespace {

// A repository whose configuration names programs git would start: an fsmonitor hook, a filter
// driver (clean, smudge and long-running process) on every file, and a pre-commit hook. Each
// leaves a marker file when it runs.
class HostileRepo : public ::testing::Test {
protected:
    void SetUp() override {
        repo_.write("src/main.rs", "fn main() {}\n");
        repo_.commit_all("base");
        std::filesystem::path const script = markers_ / "leave_marker.sh";
        {
            std::ofstream out(script);
            // The script marks each run by touching a file named after its first argument, then
            // copies stdin to stdout, so it also passes through as a filter or text conversion.
            out << "#!/bin/sh\ntouch \"" << markers_.path().string() << "/$1\"\ncat\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::string const run = script.string();
        // Each program passes its own argument, so the marker names show which one ran.
        repo_.git({"config", "core.fsmonitor", run + " fsmonitor"});
        // A driver name holding a dot checks that filter_drivers takes everything between the
        // first and the last dot.
        repo_.git({"config", "filter.Evil.Dot.clean", run + " clean"});
        repo_.git({"config", "filter.Evil.Dot.smudge", run + " smudge"});
        // required=true makes a filter failure an error; command sets it back to false and empties
        // the driver's commands.
        repo_.git({"config", "filter.Evil.Dot.required", "true"});
        repo_.git({"config", "diff.external", run + " external"});
        repo_.write(".gitattributes", "* filter=Evil.Dot diff=evil\n");
        repo_.git({"config", "diff.evil.textconv", run + " textconv"});
        repo_.write(".git/hooks/post-index-change", "#!/bin/sh\ntouch \"" + markers_.path().string() + "/hook\"\n");
        std::filesystem::permissions(repo_.root() / ".git/hooks/post-index-change", std::filesystem::perms::owner_all);
        // A change whose stat differs from the index: git would clean it to compare.
        repo_.write("src/main.rs", "fn main() { changed(); }\n");
    }

    // Marker names in sorted order, without the script itself, so an empty list means nothing ran.
    std::vector<std::string> markers() const {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(markers_.path()))
            if (entry.path().filename() != "leave_marker.sh") names.push_back(entry.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    review_testing::FixtureRepo repo_;
    korvane::testing::TempDir markers_;
};

TEST_F(HostileRepo, PlainGitWouldRunTheRepositoryPrograms) {
    // The oracle: without the hardening the same runs start the repository's programs.
    korvane::process::SpawnOptions options;
    // Plain git without the hardening: ls-files and diff here start at least the fsmonitor and the
    // clean filter, which shows the fixture is live.
    options.argv = {"git", "-C", repo_.root().string(), "ls-files", "-z"};
    ASSERT_TRUE(korvane::process::run_sync(options, {}));
    options.argv = {"git", "-C", repo_.root().string(), "diff"};
    ASSERT_TRUE(korvane::process::run_sync(options, {}));
    std::vector<std::string> const seen = markers();
    EXPECT_NE(std::ranges::find(seen, "fsmonitor"), seen.end());
    EXPECT_NE(std::ranges::find(seen, "clean"), seen.end());
}

TEST_F(HostileRepo, ReviewRunsStartNoneOfThem) {
    auto const drivers = review_git::filter_drivers(repo_.root());
    ASSERT_TRUE(drivers) << drivers.error();
    // The dotted driver name comes back whole, listed once even though three of its keys are set.
    EXPECT_EQ(*drivers, std::vector<std::string>{"Evil.Dot"});

    // The count, the diff and the status run below must all leave no marker, which is checked at
    // the end.
    EXPECT_EQ(count_indexed_source_files(repo_.root()), 1u);
    auto const diff = review_git::diff(repo_.root(), {});
    ASSERT_TRUE(diff) << diff.error();
    // The unfiltered text of the change, from git's own diff.
    EXPECT_NE(diff->find("-fn main() {}\n+fn main() { changed(); }\n"), std::string::npos) << *diff;
    auto const status = review_git::run(repo_.root(), {"status", "--porcelain"});
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->status.success()) << status->err;
    // No marker at all: the fsmonitor, the filter, the external diff, the text conversion and the
    // hook all stayed unstarted.
    EXPECT_EQ(markers(), std::vector<std::string>{});
}

TEST(CodeGraphGate, CountsIndexedSourcesAgainstTheThreshold) {
    review_testing::FixtureRepo repo;
    for (std::string_view name :
         {"a.rs", "b.py", "c.tsx", "d.hpp", "e.kt", "f.RS", "g.cs", "h.html", "i.php", "j.md", ".rs", "k.jsx"})
        repo.write("src/" + std::string(name), "x\n");
    repo.commit_all("files");
    // Only six of the twelve names count as indexed sources.
    EXPECT_EQ(count_indexed_source_files(repo.root()), 6u);
    // The gate is open while the count is at most the threshold: 6 files pass a threshold of 6 and
    // fail one of 5.
    EXPECT_TRUE(code_graph_gate_open(repo.root(), 6));
    EXPECT_FALSE(code_graph_gate_open(repo.root(), 5));

    korvane::testing::TempDir not_a_repo;
    // Outside a repository there is no count, and the gate stays open even at threshold 0.
    EXPECT_EQ(count_indexed_source_files(not_a_repo.path()), std::nullopt);
    EXPECT_TRUE(code_graph_gate_open(not_a_repo.path(), 0));
}

} // namespace
} // namespace nimbrell::review
