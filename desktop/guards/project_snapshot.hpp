// The project snapshot: one System message, written when the session starts, that shows the model
// what the project looks like before it reads anything: the kind of project its top-level files
// suggest, the top-level entries, what the first folders hold and the head of the README. It is a
// snapshot, and says so; the model reads files for the live state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/hook.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::hooks {

// The start by which the snapshot message is recognised.
inline constexpr std::string_view kSnapshotMarker = "=== PROJECT SNAPSHOT";

// The snapshot of `root` (blocking reads); none when the root cannot be listed.
[[nodiscard]] std::optional<std::string> snapshot_text(std::filesystem::path const& root);

// Keeps one snapshot message holding `text` (left alone when it already says the same).
void place_snapshot(std::vector<nimbrell::Message>& conversation, std::string text);

// The hook, holding the project root. The root is read on the blocking pool.
class ProjectSnapshotHook final : public nimbrell::Hook {
public:
    ProjectSnapshotHook(async::Runtime& runtime, std::filesystem::path root)
        : runtime_(&runtime), root_(std::move(root)) {}

    async::Task<void> on_session_start(std::vector<nimbrell::Message>& conversation, bool reuse_existing) override;

private:
    async::Runtime* runtime_;
    std::filesystem::path root_;
};

} // namespace korvane::hooks
