// The search of a whole tree behind the grep tool: walks it (search_walker.hpp), searches its files
// line by line (line_searcher.hpp) on several threads at once, and collects matches up to a limit
// in the order a one-by-one search would have found them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/line_matcher.hpp"
#include "engine/capabilities/world/line_searcher.hpp"
#include "engine/capabilities/world/shared_path.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::world {
class IgnoreFileCache;
}

namespace nimbrell::grep {

// What a collected line is.
enum class LineRecordKind : std::uint8_t {
    Match,   // a line that matches
    Context, // a line within the context of a match
    Break,   // a gap between two groups of lines of one file
};

// One collected line; a Break carries nothing but its kind.
struct LineRecord {
    LineRecordKind kind = LineRecordKind::Match;
    std::uint64_t line_number = 0; // 1-based
    world::SharedPath path;        // as the walk produced it; the root itself when it is a file
    std::string bytes;             // the line as searched, with its line feed when it has one
    friend bool operator==(LineRecord const&, LineRecord const&) = default;
};

// The records of one run, file after file in walk order.
struct LineSearchResults {
    std::vector<LineRecord> records;
    std::uint64_t match_count = 0; // the number of Match records
};

// Answers whether a file is left out of the search (yes means skipped). Shared and immutable: the
// search asks it from several threads at once.
using FileSkipPredicate = std::shared_ptr<std::function<bool(std::filesystem::path const& path)> const>;

// One search run, owned by the worker.
struct LineSearchJob {
    std::filesystem::path root;        // a folder or a single file, already resolved
    world::LineMatcher matcher;        // the compiled pattern
    walk_skip::SkipPredicate dir_skip; // folders not entered (null: none)
    FileSkipPredicate file_skip;       // files not searched (null: none)
    korvane::async::CancellationToken cancel;
    std::uint64_t context_lines = 0; // before and after each match
    std::uint64_t limit = 0;         // the most Match records collected
    // When set (a canonical folder), a link is searched only when its target lies inside it.
    std::optional<std::filesystem::path> confine_to;
    world::GitEnvironment user_folders; // where the walk finds the user's git configuration
    // Whose blocking pool runs the helper searches; none: the calling thread searches alone.
    korvane::async::Runtime* helpers = nullptr;
    // Serves the walk's ignore files that stay the same from walk to walk; null: read afresh.
    std::shared_ptr<world::IgnoreFileCache> ignore_files = nullptr;
};

// The outcome of a run.
struct LineSearchRun {
    LineSearchResults results;
    std::uint64_t files_searched = 0; // files whose search was started, whatever its outcome
    std::uint64_t helpers_asked = 0;  // helper searches asked of the pool
};

// Collects one file's lines into the run's results and stops the file at the limit.
class LineCollector final : public world::LineSink {
public:
    LineCollector(std::filesystem::path path, LineSearchResults& results, std::uint64_t limit);
    // Appends a Match record; goes on while fewer than `limit` matches were collected.
    bool matched(std::uint64_t line_number, std::string_view line) override;
    // Appends a Context record and goes on.
    bool context(std::uint64_t line_number, std::string_view line) override;
    // Appends a Break record and goes on.
    bool context_break() override;

private:
    world::SharedPath path_; // one for all the file's records
    LineSearchResults& results_;
    std::uint64_t limit_;
};

// Walks `job.root` (the search walker's settings), searches every regular file (links followed)
// that `job.file_skip` keeps, and collects lines until `job.limit` matches. The calling thread
// walks and searches; up to eight helpers on `job.helpers`' blocking pool search files too, as
// work waits for them (a helper that never gets a thread of the pool leaves its files to the
// others). Helpers also ask `job.file_skip`, while the walk and `job.dir_skip` stay on the
// calling thread; they run with the pool's credentials, not the caller's. The outcome is exactly
// that of searching the files one after another in walk order (files searched ahead of the limit
// are dropped, uncounted). Never fails: unreadable entries and failed file searches are skipped;
// the cancellation token is tested before every entry and before every file is started, and ends
// the run with the whole files found up to there. A run that stopped at the limit has
// match_count == limit; no helper is searching once it returns. Blocking: run it on the blocking
// pool.
[[nodiscard]] LineSearchRun run_line_search(LineSearchJob job);

} // namespace nimbrell::grep
