// The `memory` tool: short, durable notes the model keeps across sessions, in three Markdown files
// (see memory_store.hpp): the project file inside the working directory's engine folder (meant to
// be committed), the local file beside it (kept out of version control) and the global file in
// the engine home for all projects. It remembers a note, forgets notes by keyword in all three
// files, and lists what is stored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/capabilities/memory/memory_store.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace nimbrell {

class MemoryTool final : public Tool {
public:
    // `home`: the engine home, where the global file lives; `project_dir_name`: the engine's folder
    // inside a project (".nimbrell"). `runtime` (which must outlive the tool) runs the file work.
    MemoryTool(korvane::async::Runtime& runtime, std::filesystem::path const& home, std::string project_dir_name);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    // Asked only when NIMBRELL_MEMORY_APPROVAL is on ("1", "true", "yes", "on"), and then for every
    // call but a list.
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    // "memory", so that the approval layer sees every memory call alike.
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

    // The file of a scope name: "local", "global", or the project file for anything else.
    [[nodiscard]] MemoryStore store_for_scope(std::string_view scope, std::filesystem::path const& working_dir) const;

    // Runs one call on the calling thread (the blocking pool).
    [[nodiscard]] ToolResult run(std::string_view arguments, std::filesystem::path const& working_dir) const;

private:
    korvane::async::Runtime& runtime_;
    MemoryStore global_;
    std::string project_dir_name_;
};

namespace memory_tool {

// Whether a value of NIMBRELL_MEMORY_APPROVAL turns approval on.
[[nodiscard]] bool approval_switch_on(char const* value);

} // namespace memory_tool
} // namespace nimbrell
