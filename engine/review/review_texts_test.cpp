// The three texts of a review task (rule focus, impact plan, numbered diff) for a real `git diff`
// of a fixture repository that holds every kind of change git prints differently.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/review/diff.hpp"
#include "engine/review/impact_plan.hpp"
#include "engine/review/review_git.hpp"
#include "engine/review/review_test_support.hpp"
#include "engine/review/rules.hpp"
#include "testing/source_path.hpp"

namespace nimbrell::review {
namespace {

// Binary mode keeps carriage returns and a missing final newline exactly as they are in the golden
// file.
std::string slurp(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Compares with the golden file; KORVANE_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(std::string const& actual, std::string const& name) {
    std::filesystem::path const path = korvane::testing::testdata_dir(__FILE__) / name;
    // Any value of the variable, even 0, switches to rewriting; the file is written before the
    // comparison below, so that comparison then passes against the fresh copy.
    if (std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << actual;
    EXPECT_EQ(actual, slurp(path)) << name;
}

// Builds a base commit, then stages a second state without committing it, so a cached diff against
// HEAD shows one change of each kind.
void build_fixture(review_testing::FixtureRepo const& repo) {
    repo.write("src/turn.rs", "pub struct TurnState {\n    rounds: u32,\n}\n\nimpl TurnState {\n"
                              "    pub fn finish_turn(&mut self) {\n        self.emit(TurnComplete);\n"
                              "        self.rounds += 1;\n    }\n}\n");
    // Differs from the new file below only in the `open` call of `save`, so `-M` can pair the two
    // as a rename with edits.
    repo.write("tools/old_name.py", "def load(path):\n    with open(path) as f:\n        return f.read()\n\n\n"
                                    "def save(path, text):\n    with open(path, 'w') as f:\n        f.write(text)\n");
    repo.write("cmd/gone.go", "package main\n\nfunc main() {}\n");
    repo.write("scripts/run.sh", "#!/bin/sh\necho run\n");
    // CRLF line endings; the fixture's `core.autocrlf false` keeps the carriage returns in the
    // diff.
    repo.write("web/app.ts", "export function start(): void {\r\n  console.log('a');\r\n}\r\n");
    // No final newline, so the hunk carries git's no-newline marker.
    repo.write("native/tail.c", "int tail(void) {\n    return 1;\n}");
    // The explicit length keeps the embedded zero byte that a C string would stop at; git shows
    // such content as a binary change.
    repo.write("assets/logo.bin", std::string("\x89PNG\0\x01\x02\x03", 8));
    repo.write("README.md", "# Fixture\n\nOld text.\n");
    repo.write("conf/old.yaml", "name: fixture\nlevel: 3\n");
    repo.commit_all("base");

    // Moves the `rounds` line above the emits and adds one emit, giving a hunk with both removed
    // and added lines.
    repo.write("src/turn.rs", "pub struct TurnState {\n    rounds: u32,\n}\n\nimpl TurnState {\n"
                              "    pub fn finish_turn(&mut self) {\n        self.rounds += 1;\n"
                              "        self.emit(GoalUpdate);\n        self.emit(TurnComplete);\n    }\n}\n");
    std::filesystem::remove(repo.root() / "tools/old_name.py");
    repo.write("tools/new_name.py", "def load(path):\n    with open(path) as f:\n        return f.read()\n\n\n"
                                    "def save(path, text):\n    with open(path, 'w', encoding='utf-8') as f:\n"
                                    "        f.write(text)\n");
    std::filesystem::remove(repo.root() / "cmd/gone.go");
    // Only the executable bit changes, so git reports a mode change with no content hunk.
    std::filesystem::permissions(repo.root() / "scripts/run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    repo.write("web/app.ts", "export function start(): void {\r\n  console.log('b');\r\n}\r\n");
    repo.write("native/tail.c", "int tail(void) {\n    return 2;\n}");
    repo.write("assets/logo.bin", std::string("\x89PNG\0\x04\x05\x06", 8));
    repo.write("README.md", "# Fixture\n\nNew text.\n");
    // Content is unchanged, so the rename is exact.
    std::filesystem::rename(repo.root() / "conf/old.yaml", repo.root() / "conf/new.yaml");
    // Exists only in the second state, so it appears as a new file.
    repo.write("deploy/Dockerfile", "FROM debian:12\nCOPY . /app\n");
    // Stages everything, deletions included, but makes no commit.
    repo.git({"add", "-A"});
}

TEST(ReviewTexts, GoldenTextsForARealDiff) {
    review_testing::FixtureRepo repo;
    build_fixture(repo);
    // `--cached` compares the staged state with HEAD; `-M` turns the delete-plus-add pairs into
    // renames.
    auto const diff = review_git::diff(repo.root(), {"--cached", "-M"});
    ASSERT_TRUE(diff) << diff.error();

    // The raw diff is pinned too, so that a change in git's output shows up as such.
    expect_golden(*diff, "fixture.diff");
    expect_golden(diff::number_diff_lines(*diff), "fixture.numbered.diff");
    expect_golden(impact_plan::build_impact_plan(*diff), "fixture.plan.md");
    std::vector<std::string> const files = diff::changed_files(*diff);
    expect_golden(rules::render_review_focus(files), "fixture.focus.md");
}

} // namespace
} // namespace nimbrell::review
