// The tool set of a session engine: the engine's built-in tools that have landed, then the host's
// own `present_files` tool. `builtin_tools` is the one place that constructs the built-in tools, so
// that it turns into one call of the engine's tool registration once that is in. The result also
// lists the names added, in order, which the engine assembly publishes as the session's tools.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
} // namespace korvane::async

namespace korvane::session_tools {

// What a session's tools are made for.
struct ToolSetSettings {
    std::filesystem::path working_dir;
    std::filesystem::path engine_home;
    std::string project_dir_name = ".nimbrell"; // the engine's folder inside a project
};

// The session's tools: every tool registered (`registry`) and the names added, in order.
struct SessionToolSet {
    std::vector<std::string> tool_names;
    std::shared_ptr<nimbrell::ToolMap> registry;
};

// The engine's built-in tools for a session working in `settings.working_dir`.
[[nodiscard]] std::vector<std::shared_ptr<nimbrell::Tool>> builtin_tools(async::Runtime& runtime,
                                                                         ToolSetSettings const& settings);

// The built-in tools, then `present_files`. Cannot fail.
[[nodiscard]] SessionToolSet build_tool_registry(async::Runtime& runtime, ToolSetSettings const& settings);

// "present_files": names the files that are the turn's deliverables; the front end shows them from
// the call and its result. It touches no file.
class PresentFilesTool final : public nimbrell::Tool {
public:
    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] json::Value parameters() const override;
    [[nodiscard]] async::Task<nimbrell::ToolResult> execute(std::string arguments,
                                                            nimbrell::ToolContext context) override;
};

} // namespace korvane::session_tools
