// The rewind store's operations for the desktop host: capture a checkpoint tree of the work tree,
// restore the work tree (or chosen files) to a checkpoint, list per-file line changes between two
// checkpoints, and keep the refs of the checkpoints that still matter so that garbage collection
// prunes only the rest. Each entry point takes the store's locks itself; all of them block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/capabilities/session/rewind/rewind_error.hpp"
#include "engine/capabilities/session/rewind/rewind_store.hpp"

namespace nimbrell::rewind {

// A capture that wrote nothing: the disk is nearly full, or the store stays over its budget.
struct CaptureSkipped {
    friend bool operator==(CaptureSkipped const&, CaptureSkipped const&) = default;
};
// A tree id, or skipped.
using CaptureOutcome = std::variant<std::string, CaptureSkipped>;

// What a full restore did.
struct RestoreOutcome {
    std::string pre_restore_tree;            // the work tree as found, written by the restore
    std::vector<std::string> restored_paths; // where the target and expected trees differ, in git's order
};

// One changed file between two checkpoints.
struct CheckpointFileStat {
    std::string path; // as git prints it
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool binary = false;
    friend bool operator==(CheckpointFileStat const&, CheckpointFileStat const&) = default;
};

// One rewind point as the host keeps it.
struct RewindPoint {
    std::uint64_t turn_id = 0;
    std::optional<std::string> before_tree;
    std::optional<std::string> after_tree;
};

// Records the work tree as one tree of the store and returns its id; skipped below the disk floor
// or when garbage collection cannot bring the store under its budget.
[[nodiscard]] std::expected<CaptureOutcome, RewindError> capture_checkpoint(RewindStore& store);

// Sets the files on which `target` and `expected` differ back to `target`; refuses with `Conflict`
// when the work tree no longer matches `expected` on any of them. A failed apply is undone from
// the tree of the work tree as found.
[[nodiscard]] std::expected<RestoreOutcome, RewindError>
restore_checkpoint(RewindStore& store, std::string const& target, std::string const& expected);

// Sets each of `paths` to its content in `tree`, or removes it when the tree lacks it.
[[nodiscard]] std::expected<void, RewindError> restore_files(RewindStore& store, std::string const& tree,
                                                             std::span<std::string const> paths);
// The same without taking the locks (the caller holds them).
[[nodiscard]] std::expected<void, RewindError>
restore_paths_from_tree(RewindStore const& store, std::string const& tree, std::span<std::string const> paths);

// Per-file line statistics between two trees, in git's order.
[[nodiscard]] std::expected<std::vector<CheckpointFileStat>, RewindError>
diff_numstat(RewindStore& store, std::string const& from, std::string const& to);

// Makes the trees of `points` that have both sides reachable from refs, and drops the refs of
// every other point; collects garbage when it dropped any.
[[nodiscard]] std::expected<void, RewindError> sync_checkpoint_refs(RewindStore& store,
                                                                    std::span<RewindPoint const> points);

// Prunes what no ref (or the private index) keeps; never fails.
void gc_store(RewindStore const& store);
// The total size of the files below `dir` (links counted as themselves); unreadable parts skipped.
[[nodiscard]] std::uint64_t dir_size(std::filesystem::path const& dir);

// Reads one statistics line of "diff --numstat"; none for a line to skip.
[[nodiscard]] std::optional<CheckpointFileStat> parse_numstat_line(std::string_view line);

} // namespace nimbrell::rewind
