// Line-by-line search of file contents, behind the grep tool: a compiled pattern, a searcher that
// reports the matching lines of one file with the context lines around them, and the search
// worker that walks a tree and collects matches up to a limit, searching several files at once.
//
// Searcher settings, the same for every search of the engine:
//   - lines end at a line feed; each line is matched on its own (a match never spans lines, no
//     inverted or multi-line matching); line numbers count from 1;
//   - the caller's number of context lines before and after each match; overlapping context is
//     reported once, and a break separates two groups of lines of one file that do not touch
//     (only when there is context);
//   - a byte-order mark selects the encoding: UTF-16 (either order) is searched as its UTF-8
//     transcoding, a UTF-8 mark is dropped, everything else is searched as its raw bytes;
//   - binary files: the first NUL byte ends the file, as if it stopped there (lines before it are
//     searched, the line it interrupts included up to the NUL);
//   - the line buffer starts at 64 KiB and grows to at most 10 MiB; a line that together with the
//     context kept before it does not fit makes the file fail, after what was found before it;
//   - files are read with plain reads, no memory maps; no limit on matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace re2 {
class RE2;
}

namespace nimbrell::world {

// The first and the largest size of the line buffer.
inline constexpr std::size_t line_buffer_start_bytes = 64 * 1024;
inline constexpr std::size_t line_buffer_limit_bytes = 10 * 1024 * 1024;

// A pattern compiled for line search (RE2 syntax); cheap to copy and safe to share.
class LineMatcher {
public:
    struct Options {
        bool case_insensitive = false;
        bool literal = false; // every character of the pattern stands for itself
    };

    // Compiles `pattern`. Limits: nesting of groups, alternatives and repetitions up to 250 deep,
    // program and lazy-automaton memory together within 1,100 MiB. A pattern that asks for a line
    // feed ("\n" outside a class) is refused, since no line holds one. The error is the
    // compiler's message, for the grep tool to quote or to fall back to a literal search.
    [[nodiscard]] static std::expected<LineMatcher, std::string> compile(std::string_view pattern, Options options);

    // The RE2 program (multi-line anchors, never matching a line feed).
    [[nodiscard]] re2::RE2 const& program() const { return *program_; }

    // Whether `text` may hold a match. False only when it lacks the literal text that every
    // match contains: a scan far faster than the program, so that the program runs only where
    // a match is possible. Patterns without such text always answer true.
    [[nodiscard]] bool may_match(std::string_view text) const;

private:
    struct Prefilter;
    LineMatcher(std::shared_ptr<re2::RE2 const> program, std::shared_ptr<Prefilter const> prefilter);
    std::shared_ptr<re2::RE2 const> program_;
    std::shared_ptr<Prefilter const> prefilter_; // null: no literal text to look for
};

// Receives the collected lines of one file in file order. `line` is the line's bytes as searched,
// with its line feed when it has one. Each call answers whether the search of the file goes on.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual bool matched(std::uint64_t line_number, std::string_view line) = 0;
    virtual bool context(std::uint64_t line_number, std::string_view line) = 0;
    virtual bool context_break() = 0;
};

// Why the search of a file ended early.
struct LineSearchError {
    std::string message;  // for example "cannot open /p/a.txt: Permission denied"
    int error_number = 0; // the errno; 0 for a line too long for the buffer
};

// Searches files one at a time, reusing one line buffer; not for use from two threads at once.
class LineSearcher {
public:
    explicit LineSearcher(std::uint64_t context_lines);

    // Searches the file at `path` with `matcher`, handing lines to `sink` until the file ends or
    // the sink answers stop (a success). Lines handed over before a failure stay handed over.
    [[nodiscard]] std::expected<void, LineSearchError> search_file(LineMatcher const& matcher,
                                                                   std::filesystem::path const& path, LineSink& sink);

    // The number of context lines before and after each match.
    [[nodiscard]] std::uint64_t context_lines() const { return context_lines_; }

private:
    std::uint64_t context_lines_;
    std::vector<char> buffer_;
};

// A searcher with the settings above and `context_lines` lines of context on each side.
[[nodiscard]] LineSearcher build_line_searcher(std::uint64_t context_lines);

// Whether `path`, links resolved, lies at or below `folder` (a canonical path), component by
// component; false when it cannot be resolved.
[[nodiscard]] bool resolves_within(std::filesystem::path const& path, std::filesystem::path const& folder);

} // namespace nimbrell::world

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
    std::filesystem::path path;    // as the walk produced it; the root itself when it is a file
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
};

// The outcome of a run.
struct LineSearchRun {
    LineSearchResults results;
    std::uint64_t files_searched = 0; // files whose search was started, whatever its outcome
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
    std::filesystem::path path_;
    LineSearchResults& results_;
    std::uint64_t limit_;
};

// Walks `job.root` (the search walker's settings), searches every regular file (links followed)
// that `job.file_skip` keeps, and collects lines until `job.limit` matches. The files are searched
// on up to eight threads that the run starts from the calling thread (so they carry its
// credentials) and joins before it returns; they also ask `job.file_skip`, while the walk and
// `job.dir_skip` stay on the calling thread. The outcome is exactly that of searching the files
// one after another in walk order (files searched ahead of the limit are dropped, uncounted).
// Never fails: unreadable entries and failed file searches are skipped; the cancellation token is
// tested before every entry and before every file is started, and ends the run with the whole
// files found up to there. A run that stopped at the limit has match_count == limit. Blocking:
// run it on the blocking pool.
[[nodiscard]] LineSearchRun run_line_search(LineSearchJob job);

} // namespace nimbrell::grep
