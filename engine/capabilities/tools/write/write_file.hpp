// The `write_file` tool: creates a file, or replaces a file's whole content, with the text the model
// gives, creating missing parent folders. It answers with a one-line summary: the size of a new
// file, or how an existing file's line count changed, with a warning when a long file lost more
// than half of its lines (the usual sign of a model that meant to edit and rewrote instead).
// The text is written as it is: no line-ending conversion, no encoding change, no byte-order mark.
// The write goes through the world, which replaces the file atomically, so a crash or a reader
// never sees half a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/task.hpp"
#include "engine/capabilities/world/world.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::write {

// The number of lines of `text`: split at line feeds, a final line feed starting no further line
// (so "a\nb" and "a\nb\n" count 2, and "" counts 0).
[[nodiscard]] std::uint64_t line_count(std::string_view text);

// The write_file tool. It holds only its world; calls share nothing else.
class WriteFileTool final : public Tool {
public:
    WriteFileTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    // Every call needs approval, whatever it writes.
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    // The approval shows nothing beyond the tool's own presentation of the call.
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<world::World> world_;
};

} // namespace nimbrell::write
