// Building the repository code index of a working directory, and the cache that keeps it between
// tool calls. Every call walks the tree (ignore files honoured, the skip predicate's folders left
// out), takes the path, size and modification time of every source file and hashes them into a
// fingerprint: an unchanged tree gets the cached index back without a file being read. When the
// fingerprint differs, only the files whose size or time changed (and new files) are read and
// parsed again, on a thread per usable core (each with a parser of its own, the largest files
// first so that none is left to the end); the parse results of the others are reused. A file read again
// with the same symbols and calls changes nothing. When few files changed, the cached index is
// brought up to date: their symbols replaced, and the calls resolved again that are theirs or
// whose called name gained or lost candidates (in place when no one else holds the index, else on
// a copy); when many did, the tables and the call graph are joined anew (the calls resolved on
// several threads, the edges added in file order). Either way the index is
// exactly what a full rebuild would give. Trees beyond the caller's budget of files or bytes are
// refused.
//
// Calls are resolved by name: among the symbols named like the called name, the one in the same
// file wins (score 4), then one in the same folder (2), then one under the same top folder of the
// root (1), then any (0); ties go to the smaller (path, start line).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/capabilities/codeintel/code_index.hpp"
#include "engine/capabilities/codeintel/symbols.hpp"
#include "engine/capabilities/world/gitignore.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::index {

// The most a build takes on.
struct IndexBudget {
    std::uint64_t max_files = 0; // source files accepted
    std::uint64_t max_bytes = 0; // sum of their sizes
};

// The budget of every index tool: 20000 files, 256 MiB.
inline constexpr IndexBudget tool_budget{20'000, 268'435'456};

// What the last build of a cache did, for benchmarks and logs.
struct BuildStats {
    std::uint64_t files = 0;        // source files taken by the walk
    std::uint64_t files_parsed = 0; // of them, read and parsed by this build
    bool cache_hit = false;         // the fingerprint matched: nothing was read
};

// The index of one tree between calls, shared by the index tools of one registration.
class CodeIndexCache {
public:
    // `skip`: folders the walk never enters. `helpers`: whose blocking pool parses beside the
    // building thread (null: the building thread parses alone). `user_folders`: where the walk
    // finds the user's git configuration.
    explicit CodeIndexCache(walk_skip::SkipPredicate skip, korvane::async::Runtime* helpers = nullptr,
                            world::GitEnvironment user_folders = world::GitEnvironment::from_process());
    ~CodeIndexCache();
    CodeIndexCache(CodeIndexCache const&) = delete;
    CodeIndexCache& operator=(CodeIndexCache const&) = delete;

    // What the last finished build did.
    [[nodiscard]] BuildStats last_build() const;

    struct State;
    [[nodiscard]] State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// The index of `working_dir`, from the cache when nothing changed, or the refusal text when the
// tree is over budget. A folder that cannot be walked gives an empty index. Blocking.
[[nodiscard]] std::expected<std::shared_ptr<CodeIndex const>, std::string>
build_index(CodeIndexCache& cache, std::filesystem::path const& working_dir, IndexBudget budget);

// The canonical form of a path, or the path itself when it cannot be canonicalised.
[[nodiscard]] std::filesystem::path canonicalize_or_self(std::filesystem::path const& path);

// How the tools show a file: the rest below `root` when it lies there (separators kept), else
// ".../" and its last three components joined with "/" when it has more, else the whole path.
[[nodiscard]] std::string relative_display_path(std::filesystem::path const& file, std::filesystem::path const& root);

// The first component of `file` below `root`, or none when it does not lie below it.
[[nodiscard]] std::optional<std::string> first_component_under(std::filesystem::path const& file,
                                                               std::filesystem::path const& root);

// The function or method among `symbols` that encloses `line`: the one that starts last, the later
// one of those starting on the same line; null when none does.
[[nodiscard]] symbols::ExtractedSymbol const* enclosing_symbol(std::span<symbols::ExtractedSymbol const> symbols,
                                                               std::uint64_t line);

// The same for many lines of one file at once: each of `lines` with its enclosing function or
// method (null when none), found in one sweep however many symbols and lines there are.
[[nodiscard]] std::unordered_map<std::uint64_t, symbols::ExtractedSymbol const*>
enclosing_callables(std::span<symbols::ExtractedSymbol const> symbols, std::vector<std::uint64_t> lines);

} // namespace nimbrell::index
