#include "engine/capabilities/tools/write/write_file.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::write {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;

constexpr std::string_view tool_name = "write_file";
// A file longer than this that drops below half its lines gets the shrink warning.
constexpr std::uint64_t shrink_warning_min_lines = 20;

ToolResult write_file_failure(std::string text) {
    return tool_support::error_result(std::string(tool_name) + ": " + std::move(text));
}

// What the path held before the write.
enum class Previous : std::uint8_t {
    Missing,    // nothing: the write creates the file
    Text,       // a readable text file
    Unreadable, // something that exists but cannot be read as text (not UTF-8, no permission...)
};

// The folder to create before writing: the parent of the path's last name, trailing separators
// ignored ("/a/b/" has the parent "/a"); none for a root or a bare name.
std::optional<fs::path> parent_directory(fs::path path) {
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    if (!path.has_relative_path()) return std::nullopt;
    fs::path parent = path.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

std::string created_text(std::string const& path, std::string_view content, std::uint64_t lines) {
    return "Created " + path + " (" + std::to_string(content.size()) + " bytes, " + std::to_string(lines) + " lines)";
}

std::string overwrote_text(std::string const& path, std::uint64_t old_lines, std::uint64_t new_lines) {
    std::int64_t const delta = static_cast<std::int64_t>(new_lines) - static_cast<std::int64_t>(old_lines);
    std::string text = "Overwrote " + path + " (was " + std::to_string(old_lines) + " lines, now " +
                       std::to_string(new_lines) + " lines, " + (delta >= 0 ? "+" : "") + std::to_string(delta) + ")";
    if (old_lines > shrink_warning_min_lines && new_lines < old_lines / 2) {
        std::uint64_t const pct = 100 - new_lines * 100 / old_lines;
        text += "\n⚠ WARNING: file shrank by " + std::to_string(pct) + "%. Verify no important content was lost.";
    }
    return text;
}

// An existing file whose old content could not be read as text was still replaced: saying
// "Created" would hide that something was overwritten, so the answer says so, with the new sizes.
std::string overwrote_unreadable_text(std::string const& path, std::string_view content, std::uint64_t lines) {
    return "Overwrote " + path + " (previous content was not readable as text; now " + std::to_string(content.size()) +
           " bytes, " + std::to_string(lines) + " lines)";
}

} // namespace

std::uint64_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    auto const feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? feeds : feeds + 1;
}

WriteFileTool::WriteFileTool(korvane::async::Runtime&, std::shared_ptr<world::World> world)
    : world_(std::move(world)) {}

std::string WriteFileTool::name() const {
    return std::string(tool_name);
}

std::string WriteFileTool::description() const {
    return "Write content to a file: creates it (and any missing parent directories) or OVERWRITES it if it "
           "exists. Use this for new files or full rewrites; for small changes to an existing file prefer "
           "edit_file. Relative paths resolve against the working directory.";
}

korvane::json::Value WriteFileTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["file_path"] =
        Value{{"type", "string"}, {"description", "Path to write (absolute, or relative to the working directory)"}};
    properties["content"] = Value{{"type", "string"}, {"description", "The full content to write"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"file_path", "content"});
    return schema;
}

bool WriteFileTool::requires_approval(std::string_view) const {
    return true;
}

std::string WriteFileTool::approval_text(std::string_view) const {
    return {};
}

Task<ToolResult> WriteFileTool::execute(std::string arguments, ToolContext context) {
    // The coroutine keeps its own reference: nothing of the tool object is touched after a suspension.
    std::shared_ptr<world::World> const world = world_;

    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"file_path\":\"<path>\",\"content\":\"<text>\"}.");
    }
    if (auto refused = tool_support::refuse_nul_path(tool_name, "file_path", args->file_path))
        co_return std::move(*refused);
    fs::path const working_dir = context.working_dir.empty() ? world->working_dir() : context.working_dir;
    fs::path const path = tool_paths::resolve_path(args->file_path, working_dir, world->home_dir());
    std::string const shown = tool_paths::to_slash_path(path);

    Previous previous = Previous::Missing;
    std::uint64_t old_lines = 0;
    world::WorldResult<std::string> const old = co_await world->read_to_string(path);
    if (old) {
        previous = Previous::Text;
        old_lines = line_count(*old);
    } else if (old.error().kind != world::WorldErrorKind::NotFound) {
        // The read failing is not reported; whether something stands there decides the answer.
        world::WorldResult<world::FileStat> const stat = co_await world->stat(path);
        if (stat && stat->exists && !stat->is_dir) previous = Previous::Unreadable;
    }

    if (std::optional<fs::path> const parent = parent_directory(path)) {
        world::WorldResult<void> const created = co_await world->create_dir_all(*parent);
        if (!created) {
            co_return write_file_failure("failed to create parent directory " + tool_paths::to_slash_path(*parent) +
                                         ": " + created.error().message);
        }
    }

    std::uint64_t const new_lines = line_count(args->content);
    world::WorldResult<void> const written = co_await world->write_text(path, args->content);
    if (!written) co_return write_file_failure("failed to write " + shown + ": " + written.error().message);

    switch (previous) {
        case Previous::Missing:
            co_return tool_support::ok_result(created_text(shown, args->content, new_lines));
        case Previous::Text:
            co_return tool_support::ok_result(overwrote_text(shown, old_lines, new_lines));
        case Previous::Unreadable:
            co_return tool_support::ok_result(overwrote_unreadable_text(shown, args->content, new_lines));
    }
    co_return tool_support::ok_result(created_text(shown, args->content, new_lines));
}

} // namespace nimbrell::write
