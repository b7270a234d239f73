/*
 * Tests the memory store against real files in a temporary folder. The cases cover which lines
 * count as entries, the read window of large files, duplicate detection on remember, keyword
 * removal, the listing, the ".gitignore" written for the local scope, and concurrent writers. The
 * write and contents helpers handle raw bytes, so carriage returns and invalid UTF-8 reach the
 * store unchanged. The gitignore cases run the git program to check what git itself ignores.
 */
#include "engine/capabilities/memory/memory_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/process/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell {
namespace {

namespace fs = std::filesystem;
using memory_store::Remembered;

// Creates missing folders first and writes in binary mode, so "\r\n" is not translated.
void write(fs::path const& path, std::string const& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Reads back every byte, so tests can compare exact file contents including line endings.
std::string contents(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(MemoryStore, EntriesAreTheDashedLines) {
    korvane::testing::TempDir dir;
    MemoryStore const store = memory_store::with_file_in(dir.path());
    EXPECT_TRUE(memory_store::read_entries(store).empty());
    // The indented line counts after trimming, with its "\r" gone. "-use spaces" and a lone "-"
    // lack the dash and space, "prose - not one" does not start with a dash, and "- last" needs no
    // final line feed.
    write(store.memory_path, "# Notes\n   - use tabs\r\n-use spaces\n-\n-  two blanks\nprose - not one\n- last");
    EXPECT_EQ(memory_store::read_entries(store), (std::vector<std::string>{"use tabs", " two blanks", "last"}));
    // A single invalid byte makes a small file fail as UTF-8, which hides even the valid "- ok".
    write(store.memory_path, "- ok\n\xff\n");
    EXPECT_TRUE(memory_store::read_entries(store).empty());
}

TEST(MemoryStore, OnlyTheLastWindowOfALargeFileIsRead) {
    korvane::testing::TempDir dir;
    MemoryStore const store = memory_store::with_file_in(dir.path());
    // 70000 bytes whose window starts exactly at a line start: that line is skipped all the same.
    std::string text;
    while (text.size() < 70000 - memory_store::kReadWindow) text += "- early\n";
    // Padding with 'x' and ending on a line feed makes the head exactly 70000 - 65536 = 4464
    // bytes, so the window begins at the start of "- skipped first line".
    text.resize(70000 - memory_store::kReadWindow, 'x');
    text.back() = '\n';
    std::string tail = "- skipped first line\n";
    while (text.size() + tail.size() < 70000 - 10) tail += "- kept\n";
    // The '#' run pads the tail so that, with "\n- last\n" (8 bytes), the total is exactly 70000.
    tail += std::string(70000 - text.size() - tail.size() - 8, '#') + "\n- last\n";
    text += tail;
    ASSERT_EQ(text.size(), 70000u);
    write(store.memory_path, text);
    auto const entries = memory_store::read_entries(store);
    ASSERT_FALSE(entries.empty());
    // Even a whole first line in the window is dropped, so the first entry seen is "kept".
    EXPECT_EQ(entries.front(), "kept");
    EXPECT_EQ(entries.back(), "last");

    // An entry only in the first bytes is invisible to the duplicate check.
    std::string large = "- unique early note\n";
    while (large.size() < 100000) large += "- filler\n";
    // At about 100000 bytes, the first entry lies outside the window, so remembering it again
    // counts as new.
    write(store.memory_path, large);
    EXPECT_EQ(memory_store::remember_entry(store, "unique early note"), Remembered::Added);
}

TEST(MemoryStore, RememberAppendsUnlessPresent) {
    korvane::testing::TempDir dir;
    // Two missing folder levels, which remember_entry must create.
    MemoryStore const store = memory_store::with_file_in(dir / "a" / "b");
    EXPECT_EQ(memory_store::remember_entry(store, "  first  "), Remembered::Added);
    EXPECT_EQ(contents(store.memory_path), "- first\n");
    // The last line has no line feed, so the next append must add one before its entry.
    write(store.memory_path, "- use TABS \nheading without newline");
    struct Case {
        char const* note;
        Remembered result;
    };
    // Only the first case matches, differing from the entry only in ASCII case. The two German
    // words differ in a non-ASCII letter, and each is added once.
    Case const cases[] = {
        {"Use tabs", Remembered::AlreadyPresent},
        {"\xC3\x84rger", Remembered::Added}, // Ä
        {"\xC3\xA4rger", Remembered::Added}, // ä: only ASCII letters are folded
    };
    for (Case const& c : cases) EXPECT_EQ(memory_store::remember_entry(store, c.note), c.result) << c.note;
    // The separator is added once, after the heading; the later append finds the file already
    // ending in a line feed.
    EXPECT_EQ(contents(store.memory_path), "- use TABS \nheading without newline\n- \xC3\x84rger\n- \xC3\xA4rger\n");
}

TEST(MemoryStore, ForgetRemovesMatchingEntriesOnly) {
    korvane::testing::TempDir dir;
    MemoryStore const store = memory_store::with_file_in(dir.path());
    write(store.memory_path, "# Notes about tabs\r\n- Use tabs\r\n  - tabs width 4\n- keep me\n");
    // With no match, the file is not rewritten, so its CRLF endings survive.
    EXPECT_EQ(memory_store::forget_matching(store, "nothing"), std::vector<std::string>{});
    EXPECT_EQ(contents(store.memory_path), "# Notes about tabs\r\n- Use tabs\r\n  - tabs width 4\n- keep me\n");
    // The upper-case keyword still matches. The heading mentions tabs but is not an entry, so it
    // stays, though its CRLF becomes LF on the rewrite.
    EXPECT_EQ(memory_store::forget_matching(store, "TABS"), (std::vector<std::string>{"Use tabs", "tabs width 4"}));
    EXPECT_EQ(contents(store.memory_path), "# Notes about tabs\n- keep me\n");
    // The whole trimmed line is matched, its dash included; full Unicode lower-casing.
    write(store.memory_path, "- ÄRGER\n- b\n");
    // Full Unicode lowering lets "ärger" match "ÄRGER".
    EXPECT_EQ(memory_store::forget_matching(store, "ärger"), std::vector<std::string>{"ÄRGER"});
    EXPECT_EQ(memory_store::forget_matching(store, "-"), std::vector<std::string>{"b"});
    EXPECT_EQ(contents(store.memory_path), "");
    // Forgetting under a missing folder returns nothing and must not create the folder.
    EXPECT_EQ(memory_store::forget_matching(memory_store::with_file_in(dir / "none"), "x"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(MemoryStore, ListingShowsTheNonBlankFiles) {
    korvane::testing::TempDir dir;
    MemoryStore const global = memory_store::with_file_in(dir / "home");
    MemoryStore const project = memory_store::with_file_in(dir / "ws" / ".nimbrell");
    MemoryStore const local = memory_store::local_memory_path(dir / "ws" / ".nimbrell");
    write(global.memory_path, "- g\n");
    // A whitespace-only project file and a local file that does not exist both produce no section.
    write(project.memory_path, " \n\n");
    auto listing = memory_store::render_listing({{"Global", global}, {"Project", project}, {"Local", local}});
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, "## " + global.memory_path.string() + "\n\n[Global]\n- g\n");
    write(project.memory_path, "- p");
    listing = memory_store::render_listing({{"Global", global}, {"Project", project}});
    // Sections are joined by "\n\n" after the text's own line feed, hence three line feeds in a
    // row.
    EXPECT_EQ(*listing, "## " + global.memory_path.string() + "\n\n[Global]\n- g\n\n\n## " +
                            project.memory_path.string() + "\n\n[Project]\n- p");
    fs::remove(local.memory_path);
    // Replacing the file with a folder makes reading fail with EISDIR, which the listing reports
    // with the path in front.
    fs::create_directories(local.memory_path);
    auto failed = memory_store::render_listing({{"Local", local}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, local.memory_path.string() + ": Is a directory");
}

int git(fs::path const& dir, std::vector<std::string> args) {
    korvane::process::SpawnOptions options;
    // "-C" runs git in dir; a failed spawn gives -1, which no assertion accepts as success.
    options.argv = {"git", "-C", dir.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto ran = korvane::process::run_sync(options, {});
    return ran ? ran->status.code : -1;
}

TEST(MemoryStore, TheLocalFileEndsUpIgnoredByGit) {
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> files; // relative to the case folder
        bool repository;
        bool writes_gitignore;
    };
    // writes_gitignore says whether the existing rules left the file unignored, so the store had
    // to add its own "*". The case with rules above the repository puts a "*" in the parent of
    // repo, which is not read because the walk stops at the folder holding ".git".
    Case const cases[] = {
        {"repository without rules", {}, true, true},
        {"repository ignoring the engine folder", {{"repo/.gitignore", ".nimbrell/\n"}}, true, false},
        {"repository ignoring the local folder", {{"repo/.gitignore", "local\n"}}, true, false},
        {"whitelisted nearer",
         {{"repo/.gitignore", "*.md\n"}, {"repo/.nimbrell/.gitignore", "!memory.md\n"}},
         true,
         true},
        {"rules above the repository do not count", {{".gitignore", "*\n"}}, true, true},
        {"outside any repository", {}, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        korvane::testing::TempDir dir;
        fs::path const repo = dir / "repo";
        fs::create_directories(repo);
        for (auto const& [file, text] : c.files) write(dir / file, text);
        if (c.repository) {
            // git init creates repo/.git, the point where ignored_by_gitignores stops looking
            // upwards.
            ASSERT_EQ(git(repo, {"init", "-q"}), 0);
        }
        MemoryStore const local = memory_store::local_memory_path(repo / ".nimbrell");
        ASSERT_EQ(memory_store::remember_entry(local, "machine only"), Remembered::Added);
        fs::path const gitignore = local.memory_path.parent_path() / ".gitignore";
        EXPECT_EQ(fs::exists(gitignore), c.writes_gitignore);
        if (c.writes_gitignore) {
            EXPECT_EQ(contents(gitignore), "*\n");
        }
        if (c.repository) {
            // In every repository case, git itself must agree the memory file is ignored, whether
            // by the store's rules or the existing ones.
            EXPECT_EQ(git(repo, {"check-ignore", "-q", local.memory_path.string()}), 0);
        }
        // Written once: a later append leaves an existing file alone.
        if (c.writes_gitignore) write(gitignore, "*\n# mine\n");
        ASSERT_EQ(memory_store::remember_entry(local, "second"), Remembered::Added);
        if (c.writes_gitignore) {
            EXPECT_EQ(contents(gitignore), "*\n# mine\n");
        }
    }
}

TEST(MemoryStore, ConcurrentWritersLoseNothing) {
    korvane::testing::TempDir dir;
    MemoryStore const store = memory_store::with_file_in(dir.path());
    std::string seed;
    for (int i = 0; i < 50; ++i) seed += "- drop " + std::to_string(i) + "\n";
    write(store.memory_path, seed);
    constexpr int writers = 8;
    constexpr int notes = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int n = 0; n < notes; ++n)
                (void)memory_store::remember_entry(store, "note " + std::to_string(w) + "-" + std::to_string(n));
        });
    // Forgetting rewrites the whole file meanwhile, again and again.
    threads.emplace_back([&] {
        // Each forget that matches rewrites the whole file. An append made between two forgets
        // must survive, because both hold the folder lock across their read and write.
        for (int i = 0; i < 50; ++i) (void)memory_store::forget_matching(store, "drop " + std::to_string(i) + "\n");
        // The keyword "drop" removes the seeded entries without touching any "note" entry.
        for (int i = 0; i < 20; ++i) (void)memory_store::forget_matching(store, "drop");
    });
    for (auto& t : threads) t.join();
    auto entries = memory_store::read_entries(store);
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> expected;
    for (int w = 0; w < writers; ++w)
        for (int n = 0; n < notes; ++n) expected.push_back("note " + std::to_string(w) + "-" + std::to_string(n));
    std::sort(expected.begin(), expected.end());
    // After sorting, the file must hold exactly the 200 notes: none lost or doubled, and no seeded
    // entry left.
    EXPECT_EQ(entries, expected);
}

} // namespace
} // namespace nimbrell
