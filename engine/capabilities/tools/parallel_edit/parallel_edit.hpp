// The `parallel_edit_files` tool: edits 2 to 12 independent files at once, one sub-agent per file.
// A sub-agent is a complete engine turn of its own (fresh conversation, a fixed system prompt, the
// four file-editing tools, no view of the parent conversation) whose prompt names its file, the
// instruction for it and the cross-file contract. All sub-agents run at the same time; the tool
// waits for every one, then runs a build probe in the working directory (the build or type-check
// command the project's marker file suggests) and answers with one report: a line per file, the
// failure reasons, and the build outcome.
//
// A sub-agent writes only where its parent may write: its engine runs behind the parent session's
// own approval layer (the same gates, so the same workspace and the same "always" grants), and a
// question that layer would put to the user is answered "deny" by the runner, since nobody watches
// a sub-agent. Writes inside the workspace pass unasked, as they do for the parent; anything the
// parent could only do after asking, the sub-agent cannot do.
//
// The session engine assembly builds this tool with the session's provider and approval layer and
// registers it in that session's registry; it is not one of the built-in tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::parallel_edit {

// The system prompt of every sub-agent.
inline constexpr std::string_view kSubAgentSystemPrompt =
    "You are a focused file editor working on ONE file as part of a parallel batch. Read the file if needed, make "
    "exactly the change described in the instruction, and honor the cross-file contract. Do not edit any other "
    "file. When the edit is complete, stop with a one-line summary of what you changed.";

// The tools a sub-agent is given.
inline constexpr std::string_view kSubAgentToolNames[] = {"read_file", "edit_file", "write_file", "search_replace"};

// What the tool is built with; fixed for its life and shared by every call.
struct ParallelEditSettings {
    std::string system_prompt{kSubAgentSystemPrompt};
    std::optional<std::uint32_t> max_rounds = 200;
    std::function<std::shared_ptr<Provider>()> provider_factory;  // the session's provider, shared
    std::function<std::shared_ptr<ToolRegistry>()> tools_factory; // a new registry per sub-agent
    std::size_t max_files = 12;
    std::optional<ToolLoopThresholds> loop_thresholds = ToolLoopThresholds{3, 5};
    tools::ApprovalLayer approval_layer; // the parent session's; every gate must be set
    // How long the build probe may run before its process group is killed.
    std::chrono::milliseconds build_timeout = std::chrono::minutes(5);
};

// A `tools_factory` over the built-in tools in `builtin`: each call gives a new registry holding the
// four sub-agent tools of that map (the same tool objects every time).
[[nodiscard]] std::function<std::shared_ptr<ToolRegistry>()> sub_agent_tools(std::shared_ptr<ToolMap const> builtin);

// How one sub-agent ended, in the report's terms.
struct SubAgentResult {
    std::string path;                 // the path as sent, or "<unknown>" when its task failed
    std::string summary;              // the first line of its final text, or "(edited)"
    std::vector<std::string> reasons; // why it failed
    std::size_t tool_calls = 0;       // tool results its turn produced
    bool ok = false;
    friend bool operator==(SubAgentResult const&, SubAgentResult const&) = default;
};

// A build command and the folder to run it in.
struct BuildCommand {
    std::string command;
    std::filesystem::path dir;
    friend bool operator==(BuildCommand const&, BuildCommand const&) = default;
};

// The build command the first marker file suggests ("package.json", "Cargo.toml", "pom.xml",
// "go.mod", in that order), in `dir` or else in one of its immediate subfolders (not hidden, not
// "target" or "node_modules", not a link); none when there is no marker. Blocking.
[[nodiscard]] std::optional<BuildCommand> detect_build_command(std::filesystem::path const& dir);

// Drives one sub-agent's turn to its end: sends the prompt, answers every host request "deny",
// collects the outcome, and tells the turn task to stop once the turn is complete. Emits
// "↻ <path>" first and "✓ <path>" or "✗ <path>" last to `sink`.
[[nodiscard]] korvane::async::Task<std::pair<std::string, TurnOutcome>> run_sub_agent(korvane::async::Runtime& runtime,
                                                                                      Engine engine, std::string path,
                                                                                      std::string prompt,
                                                                                      ToolOutputSink sink);

// The tool.
class ParallelEditTool final : public Tool {
public:
    ParallelEditTool(korvane::async::Runtime& runtime, ParallelEditSettings settings);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    [[nodiscard]] std::string approval_text(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<ParallelEditSettings const> settings_;
};

} // namespace nimbrell::parallel_edit
