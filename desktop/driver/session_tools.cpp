#include "desktop/driver/session_tools.hpp"

#include "engine/capabilities/tools/edit/edit_file.hpp"
#include "engine/capabilities/tools/glob/glob_tool.hpp"
#include "engine/capabilities/tools/grep/grep_tool.hpp"
#include "engine/capabilities/tools/list/list_directory.hpp"
#include "engine/capabilities/tools/read/read_file.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/tools/write/write_file.hpp"
#include "engine/capabilities/world/world.hpp"

namespace korvane::session_tools {
namespace {

constexpr std::string_view kPresentFilesUsage =
    "present_files: expected {\"files\": [{\"path\": \"...\", ...}]} with at least one file.";

} // namespace

std::vector<std::shared_ptr<nimbrell::Tool>> builtin_tools(async::Runtime& runtime, ToolSetSettings const& settings) {
    nimbrell::world::LocalWorldOptions options;
    options.root = settings.working_dir;
    options.user_folders = nimbrell::world::GitEnvironment::from_process();
    auto world = std::make_shared<nimbrell::world::LocalWorld>(runtime, std::move(options));
    nimbrell::grep::GrepSettings grep;
    grep.extra_skip_dir = settings.project_dir_name;
    grep.project_dir_name = settings.project_dir_name;
    grep.engine_homes = {settings.engine_home};
    return {
        std::make_shared<nimbrell::read::ReadFileTool>(runtime, world),
        std::make_shared<nimbrell::write::WriteFileTool>(runtime, world),
        std::make_shared<nimbrell::edit::EditFileTool>(runtime, world),
        std::make_shared<nimbrell::list::ListDirectoryTool>(runtime, world, settings.project_dir_name),
        std::make_shared<nimbrell::grep::GrepTool>(runtime, world, std::move(grep)),
        std::make_shared<nimbrell::glob::GlobTool>(runtime, world, settings.project_dir_name),
    };
}

SessionToolSet build_tool_registry(async::Runtime& runtime, ToolSetSettings const& settings) {
    SessionToolSet set;
    set.registry = nimbrell::new_tool_map();
    auto add = [&set](std::shared_ptr<nimbrell::Tool> tool) {
        set.tool_names.push_back(tool->name());
        nimbrell::tool::register_tool(*set.registry, std::move(tool));
    };
    for (auto& tool : builtin_tools(runtime, settings)) add(std::move(tool));
    add(std::make_shared<PresentFilesTool>());
    return set;
}

std::string PresentFilesTool::name() const {
    return "present_files";
}

std::string PresentFilesTool::description() const {
    return "Present the files that are the deliverables of this turn to the user.";
}

json::Value PresentFilesTool::parameters() const {
    json::Value file = {
        {"type", "object"},
        {"properties",
         {{"path", {{"type", "string"}}}, {"kind", {{"type", "string"}}}, {"primary", {{"type", "boolean"}}}}},
        {"required", {"path"}}};
    return {{"type", "object"},
            {"properties", {{"files", {{"type", "array"}, {"items", std::move(file)}}}}},
            {"required", {"files"}}};
}

async::Task<nimbrell::ToolResult> PresentFilesTool::execute(std::string arguments, nimbrell::ToolContext context) {
    (void)context;
    json::Value const args = json::Value::parse(arguments, nullptr, false);
    if (!args.is_object() || !args.contains("files") || !args["files"].is_array() || args["files"].empty())
        co_return nimbrell::tool_support::error_result(std::string(kPresentFilesUsage));
    json::Value const& files = args["files"];
    std::string paths;
    for (auto const& entry : files) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        if (!paths.empty()) paths += ", ";
        paths += entry["path"].get<std::string>();
    }
    co_return nimbrell::tool_support::ok_result("Presented " + std::to_string(files.size()) +
                                                " deliverable(s): " + paths +
                                                ". The user will see these as the primary output of this turn.");
}

} // namespace korvane::session_tools
