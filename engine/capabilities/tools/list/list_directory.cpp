/*
 * Lists a folder for the model as an indented tree. execute parses the arguments, resolves the
 * path, asks the world whether it exists and is a folder, then has list_tree walk it depth first
 * into one vector of lines, which is cut to max_entries and joined by newlines. Every file system
 * access goes through the tool's World, so a world that refuses a path ends the call with its own
 * message. A missing path gets a hint from missing_path_hint before the error is returned.
 */
#include "engine/capabilities/tools/list/list_directory.hpp"

#include <algorithm>
#include <utility>

#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::list {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;

constexpr std::string_view tool_name = "list_directory";

} // namespace

Task<void> list_tree(std::shared_ptr<world::World> world, fs::path folder, std::uint64_t level, std::uint64_t depth,
                     walk_skip::SkipPredicate skip, std::vector<std::string>& listing) {
    // The size test uses > so the walk can add one line past max_entries; execute needs that extra
    // line to tell a cut listing from one of exactly 200. Level 0 is the listed folder's entries,
    // so depth 2 shows three levels.
    if (level > depth || listing.size() > max_entries) co_return;
    world::WorldResult<std::vector<world::DirEntry>> entries = co_await world->list_dir(folder);
    if (!entries) co_return; // an unreadable folder below the listed one is left out
    std::string const indent(2 * level, ' ');
    for (world::DirEntry const& entry : *entries) {
        // Checked per entry too, since a subfolder's walk can fill the listing midway through this
        // loop.
        if (listing.size() > max_entries) break;
        std::string const name = tool_paths::path_text_plain(entry.path.filename());
        if (!entry.is_dir) {
            listing.push_back(indent + name);
        } else if (skip && (*skip)(name)) {
            // A skipped folder is still named so the model knows it exists; an unset predicate
            // skips nothing.
            listing.push_back(indent + name + "/ (skipped)");
        } else {
            listing.push_back(indent + name + "/");
            // Awaited before the next sibling, so children sit right under their folder; a folder
            // at `depth` gets its line but adds no children.
            co_await list_tree(world, entry.path, level + 1, depth, skip, listing);
        }
    }
}

ListDirectoryTool::ListDirectoryTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world,
                                     std::string extra_skip_dir)
    : runtime_(&runtime), world_(std::move(world)), skip_dir_(walk_skip::make_skip_filter(std::move(extra_skip_dir))) {}

std::string ListDirectoryTool::name() const {
    return std::string(tool_name);
}

std::string ListDirectoryTool::description() const {
    return "List a directory tree (indented; directories end with '/'). `depth` controls recursion (default 2, "
           "max 5). Build/VCS/cache directories (node_modules, .git, target, …) are skipped. Relative "
           "paths resolve against the working directory.";
}

korvane::json::Value ListDirectoryTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["path"] =
        Value{{"type", "string"}, {"description", "Directory to list (default: the working directory)"}};
    properties["depth"] = Value{{"type", "integer"}, {"description", "Max recursion depth (default 2, max 5)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    return schema;
}

bool ListDirectoryTool::is_read_only() const {
    return true;
}

bool ListDirectoryTool::parallel_safe(std::string_view) const {
    return true;
}

Task<ToolResult> ListDirectoryTool::execute(std::string arguments, ToolContext context) {
    // Copied first: the call must not depend on the tool object staying put while it runs.
    std::shared_ptr<world::World> const world = world_;
    walk_skip::SkipPredicate const skip = skip_dir_;
    korvane::async::Runtime& runtime = *runtime_;

    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"path\":\"<dir>\",\"depth\":<int>} (both optional).");
    }
    fs::path const working_dir = context.working_dir.empty() ? world->working_dir() : context.working_dir;
    fs::path const path = tool_paths::resolve_path(args->path ? *args->path : ".", working_dir, world->home_dir());
    // A larger depth is lowered, not refused: 9 becomes 5.
    std::uint64_t const depth = args->depth ? std::min(*args->depth, max_depth) : default_depth;

    world::WorldResult<world::FileStat> const stat = co_await world->stat(path);
    // Checked before the not-found case, so a refused path is never reported as missing.
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused)
        co_return tool_support::error_result(std::string(tool_name) + ": " + stat.error().message);
    if (!stat || !stat->exists) {
        std::string const hint = co_await tools::missing_path_hint(runtime, path, working_dir);
        co_return tool_support::error_result("Directory not found: " + tool_paths::to_slash_path(path) + hint);
    }
    if (!stat->is_dir) co_return tool_support::error_result("Not a directory: " + tool_paths::to_slash_path(path));

    std::vector<std::string> listing;
    co_await list_tree(world, path, 0, depth, skip, listing);

    // Example: 500 entries stop the walk at 201 lines, which are cut to 200 before the note is
    // added.
    bool const truncated = listing.size() > max_entries;
    if (truncated) listing.resize(max_entries);
    // No trailing newline; an empty folder gives empty text.
    std::string text;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        if (i > 0) text += '\n';
        text += listing[i];
    }
    if (truncated) text += "\n  ... (truncated at " + std::to_string(max_entries) + " entries)";
    co_return tool_support::ok_result(std::move(text));
}

} // namespace nimbrell::list
