// The edit_file tool: the model's way of changing part of an existing file. A call replaces the
// fragment `old_string` by `new_string`; the fragment must occur exactly once unless `replace_all`
// is set. When it does not occur literally the tool adapts its line endings to the file's, then
// tries the whitespace-tolerant matches of fallback_match.hpp; when all fail, the answer shows the
// closest current text (mismatch_hint.hpp) so the next attempt is built from the file as it is. A
// successful edit answers with a diff of the change (change_diff.hpp).
//
// The file keeps its encoding: UTF-8, or GB18030 for legacy Chinese text. Edits of one file from
// anywhere in the process (sub-agents, other sessions) are serialised by a per-file lock, and an
// edit is refused when the file's bytes changed between its read and its write; writers that do not
// take the lock (write_file, shell commands, other programs) are caught that way. The write goes
// through the world, which replaces the file atomically.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/semaphore.hpp"
#include "base/async/task.hpp"
#include "engine/capabilities/tools/text_encoding.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::world {
class World;
}

namespace nimbrell::edit {

// The lock of one file: a single permit. Callers hold a strong reference while editing or waiting.
using FileLock = korvane::async::Semaphore;

// The lock for `key` (a file's canonical path, or its resolved path when it has none) from the
// process-wide registry: the same object for every caller while any of them holds it, a fresh one
// once all have let go. Never waits; the caller then waits for the permit itself.
[[nodiscard]] std::shared_ptr<FileLock> lock_for_path(std::filesystem::path const& key);

// Writes `new_text` in `encoding` to `resolved` when the file still holds exactly `original`;
// otherwise, or when re-reading, encoding or writing fails, the result text that says so.
[[nodiscard]] korvane::async::Task<std::optional<std::string>> commit_edit(world::World const& world,
                                                                           std::filesystem::path resolved,
                                                                           std::string original, std::string new_text,
                                                                           text_encoding::TextEncoding encoding);

// One call of the tool: reads the arguments, edits the file through `world` and answers; every
// problem becomes a result with the error flag set. Relative paths resolve against `working_dir`.
[[nodiscard]] korvane::async::Task<ToolResult> execute(std::shared_ptr<world::World const> world, std::string arguments,
                                                       std::filesystem::path working_dir);

// The tool. Created once; calls share it and only read it.
class EditFileTool final : public Tool {
public:
    EditFileTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    [[nodiscard]] bool is_read_only() const override;
    [[nodiscard]] bool is_file_reader() const override;
    [[nodiscard]] bool parallel_safe(std::string_view arguments) const override;
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<world::World> world_;
};

} // namespace nimbrell::edit
