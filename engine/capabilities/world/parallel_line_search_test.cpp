#include "engine/capabilities/world/parallel_line_search.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/world/run_program_test_util.hpp"
#include "engine/capabilities/world/search_walker.hpp"
#include "engine/capabilities/world/walk_skip.hpp"
#include "testing/credentials.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::grep {
namespace {

using world::test_util::write_file;
namespace fs = std::filesystem;

// The runtime whose blocking pool runs the helper searches of every run here.
korvane::async::Runtime& helper_pool() {
    static korvane::async::Runtime runtime;
    return runtime;
}

LineSearchJob job_for(fs::path root, std::uint64_t limit, std::uint64_t context = 0) {
    return LineSearchJob{
        .root = std::move(root),
        .matcher = *world::LineMatcher::compile("hit", {}),
        .dir_skip = walk_skip::make_skip_filter(".nimbrell"),
        .file_skip = std::make_shared<std::function<bool(fs::path const&)> const>([](fs::path const& p) {
            std::string ext = p.extension().string();
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return ext == ".log";
        }),
        .cancel = {},
        .context_lines = context,
        .limit = limit,
        .confine_to = {},
        .user_folders = {},
        .helpers = &helper_pool(),
    };
}

std::vector<std::string> summary(LineSearchResults const& results, fs::path const& root) {
    std::vector<std::string> out;
    for (LineRecord const& r : results.records) {
        if (r.kind == LineRecordKind::Break) {
            out.emplace_back("--");
            continue;
        }
        out.push_back(r.path.lexically_relative(root).string() + (r.kind == LineRecordKind::Match ? ":" : "-") +
                      std::to_string(r.line_number) + ":" + r.bytes);
    }
    return out;
}

TEST(LineSearchWorker, StopsAtTheLimitWithoutAfterContext) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "a.txt", "x\nhit 1\ny\nhit 2\nz\n");
    write_file(dir.path(), "sub/b.txt", "hit 3\nhit 4\n");
    LineSearchRun const run = run_line_search(job_for(dir.path() / "a.txt", 1, 2));
    EXPECT_EQ(summary(run.results, dir.path()), (std::vector<std::string>{"a.txt-1:x\n", "a.txt:2:hit 1\n"}));
    EXPECT_EQ(run.results.match_count, 1u);
    EXPECT_EQ(run.files_searched, 1u);

    // Exactly as many matches as the limit in the whole tree looks the same as stopping early.
    LineSearchRun const exact = run_line_search(job_for(dir.path(), 4));
    EXPECT_EQ(exact.results.match_count, 4u);
    EXPECT_EQ(exact.files_searched, 2u);

    // Once the limit is reached no further file is opened (each file alone reaches it).
    LineSearchRun const early = run_line_search(job_for(dir.path(), 2));
    EXPECT_EQ(early.results.match_count, 2u);
    EXPECT_EQ(early.files_searched, 1u);
}

TEST(LineSearchWorker, SkipsWhatTheToolLeavesOut) {
    korvane::testing::TempDir dir;
    for (char const* f : {"keep.txt", "server.log", "BUILD.LOG", "node_modules/x.js", ".github/ci.yml", "ignored.txt",
                          ".nimbrell/auth.json"})
        write_file(dir.path(), f, "hit\n");
    write_file(dir.path(), ".gitignore", "ignored.txt\n"); // not a repository: does not apply
    fs::create_symlink("keep.txt", dir / "link.txt");
    LineSearchRun const run = run_line_search(job_for(dir.path(), 50));
    std::vector<std::string> found = summary(run.results, dir.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"ignored.txt:1:hit\n", "keep.txt:1:hit\n", "link.txt:1:hit\n"}));
    EXPECT_EQ(run.files_searched, 3u);

    // A root that is a file is searched even when hidden; the log rule still holds.
    write_file(dir.path(), ".hidden.txt", "hit\n");
    LineSearchRun const hidden = run_line_search(job_for(dir / ".hidden.txt", 50));
    ASSERT_EQ(hidden.results.records.size(), 1u);
    EXPECT_EQ(hidden.results.records[0].path, dir / ".hidden.txt");
    LineSearchRun const log = run_line_search(job_for(dir / "server.log", 50));
    EXPECT_EQ(log.files_searched, 0u);
    EXPECT_TRUE(log.results.records.empty());
}

TEST(LineSearchWorker, CancelledBeforeTheStartSearchesNothing) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "a.txt", "hit\n");
    LineSearchJob job = job_for(dir.path(), 50);
    job.cancel.cancel();
    LineSearchRun const run = run_line_search(std::move(job));
    EXPECT_EQ(run.files_searched, 0u);
    EXPECT_TRUE(run.results.records.empty());
}

// The run as a single thread collects it: the files one after another in walk order, each into
// the shared results, stopping at the limit; what the parallel run must reproduce exactly.
LineSearchRun sequential_reference(LineSearchJob const& job) {
    LineSearchRun run;
    world::LineSearcher searcher = world::build_line_searcher(job.context_lines);
    world::SearchWalker walker = world::build_search_walker(job.root, job.dir_skip);
    while (std::optional<world::WalkEntry> entry = walker.next()) {
        if (run.results.match_count >= job.limit) break;
        if (entry->kind != world::EntryKind::File) continue;
        fs::path const path = entry->fs_path();
        if (job.file_skip && (*job.file_skip)(path)) continue;
        ++run.files_searched;
        LineCollector collector(path, run.results, job.limit);
        (void)searcher.search_file(job.matcher, path, collector);
    }
    return run;
}

// Searches by helpers reproduce the sequential outcome, so the test here is only when they are
// asked for: the cost of waking a pool thread is worth it for large files and for batches, not for
// a few small files.
TEST(LineSearchWorker, AsksForHelpersOnlyForWorkWorthThem) {
    struct Case {
        char const* what;
        int files;
        int lines; // of about 10 bytes each
        bool helpers;
    };
    for (Case const& c : {Case{"a few small files", 8, 40, false}, Case{"one small file", 1, 40, false},
                          Case{"a few large files", 4, 40'000, true}, Case{"many small files", 300, 3, true}}) {
        korvane::testing::TempDir dir;
        for (int i = 0; i < c.files; ++i) {
            std::string text;
            for (int line = 0; line < c.lines; ++line)
                text += (line % 10 == 0 ? "hit " : "miss ") + std::to_string(line) + "\n";
            write_file(dir.path(), "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", text);
        }
        LineSearchJob const job = job_for(dir.path(), 1'000'000);
        LineSearchRun const run = run_line_search(job);
        LineSearchRun const expected = sequential_reference(job);
        EXPECT_EQ(run.files_searched, expected.files_searched) << c.what;
        EXPECT_TRUE(run.results.records == expected.results.records) << c.what;
        EXPECT_EQ(run.helpers_asked > 0, c.helpers) << c.what;
    }
}

TEST(LineSearchWorker, ManyFilesGiveTheSequentialOutcome) {
    korvane::testing::TempDir dir;
    // 1,200 files in nested folders; file i has i % 7 hits spread over its lines, some files are
    // skipped logs, some are large enough to take a while, so that workers finish out of order.
    for (int i = 0; i < 1200; ++i) {
        std::string text;
        int const lines = i % 50 == 0 ? 20000 : 12;
        for (int line = 0; line < lines; ++line)
            text += (line % 3 == 1 && line / 3 < i % 7 ? "hit " : "miss ") + std::to_string(line) + "\n";
        std::string const name = "d" + std::to_string(i % 9) + "/e" + std::to_string(i % 4) + "/f" + std::to_string(i) +
                                 (i % 13 == 0 ? ".log" : ".txt");
        write_file(dir.path(), name, text);
    }

    // Where a limit falls in the middle of a file: a file past the first fifth of the walk with
    // several hits, the limit two matches into it.
    LineSearchRun const all = sequential_reference(job_for(dir.path(), 1'000'000));
    ASSERT_GT(all.results.match_count, 1000u);
    std::uint64_t before = 0;
    std::uint64_t mid_file_limit = 0;
    std::uint64_t file_matches = 0;
    fs::path current;
    for (LineRecord const& r : all.results.records) {
        if (r.path != current) {
            if (file_matches >= 4 && before > all.results.match_count / 5) break;
            before += file_matches;
            file_matches = 0;
            current = r.path;
        }
        ++file_matches;
    }
    mid_file_limit = before + 2;

    for (std::uint64_t const context : {0u, 2u}) {
        for (std::uint64_t const limit :
             {std::uint64_t{1}, std::uint64_t{37}, mid_file_limit, all.results.match_count, std::uint64_t{1'000'000}}) {
            LineSearchJob const job = job_for(dir.path(), limit, context);
            LineSearchRun const expected = sequential_reference(job);
            for (int repeat = 0; repeat < 3; ++repeat) {
                LineSearchRun const got = run_line_search(job);
                ASSERT_EQ(got.results.match_count, expected.results.match_count) << limit << " " << context;
                EXPECT_EQ(got.files_searched, expected.files_searched) << limit << " " << context;
                EXPECT_TRUE(got.results.records == expected.results.records) << limit << " " << context;
            }
        }
    }
    // The limit really fell inside a file: its next line holds a match that was not taken.
    LineSearchRun const cut = run_line_search(job_for(dir.path(), mid_file_limit));
    ASSERT_FALSE(cut.results.records.empty());
    fs::path const last = cut.results.records.back().path;
    EXPECT_GT(std::count_if(all.results.records.begin(), all.results.records.end(),
                            [&](LineRecord const& r) { return r.path == last; }),
              std::count_if(cut.results.records.begin(), cut.results.records.end(),
                            [&](LineRecord const& r) { return r.path == last; }));
}

TEST(LineSearchWorker, CancellingMidWayKeepsWholeFilesInWalkOrder) {
    korvane::testing::TempDir dir;
    for (int i = 0; i < 400; ++i)
        write_file(dir.path(), "d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt", "hit\nmiss\nhit\n");
    LineSearchJob job = job_for(dir.path(), 1'000'000);
    LineSearchRun const all = sequential_reference(job);

    // The walk asks the folder predicate about "d5" when it meets it: cancel there.
    korvane::async::CancellationToken cancel;
    job.dir_skip = std::make_shared<std::function<bool(std::string_view)> const>([cancel](std::string_view name) {
        if (name == "d5") cancel.cancel();
        return false;
    });
    job.cancel = cancel;
    LineSearchRun const run = run_line_search(job);
    ASSERT_TRUE(cancel.is_cancelled());
    EXPECT_LT(run.files_searched, 400u);
    ASSERT_LE(run.results.records.size(), all.results.records.size());
    EXPECT_EQ(run.results.records.size(), 2 * run.files_searched);
    EXPECT_TRUE(std::equal(run.results.records.begin(), run.results.records.end(), all.results.records.begin()));
}

TEST(LineSearchWorker, UnreadableFileCountsAndGivesNothing) {
    korvane::testing::TempDir dir;
    write_file(dir.path(), "locked.txt", "hit\n");
    write_file(dir.path(), "open.txt", "hit\n");
    ASSERT_EQ(::chmod((dir / "locked.txt").c_str(), 0), 0);
    bool readable = false;
    LineSearchRun run;
    // Credentials are per thread: only this one loses root's override.
    std::thread([&] {
        if (::geteuid() == 0) (void)korvane::testing::drop_read_override_of_this_thread();
        int const fd = ::open((dir / "locked.txt").c_str(), O_RDONLY);
        readable = fd >= 0;
        if (fd >= 0) {
            ::close(fd);
        } else {
            // Helpers run with the pool's credentials: this thread searches alone.
            LineSearchJob job = job_for(dir.path(), 50);
            job.helpers = nullptr;
            run = run_line_search(std::move(job));
        }
    }).join();
    if (readable) GTEST_SKIP() << "the file cannot be made unreadable here";
    EXPECT_EQ(run.files_searched, 2u);
    EXPECT_EQ(summary(run.results, dir.path()), std::vector<std::string>{"open.txt:1:hit\n"});
}

} // namespace
} // namespace nimbrell::grep
