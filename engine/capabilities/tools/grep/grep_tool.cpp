#include "engine/capabilities/tools/grep/grep_tool.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include <re2/re2.h>
#include <unicode/uchar.h>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::grep {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;

constexpr std::string_view tool_name = "grep";
constexpr std::uint64_t default_max_results = 50;
constexpr std::uint64_t most_results = 10000;
constexpr std::uint64_t default_context = 3;
constexpr std::uint64_t most_context = 10;
constexpr std::size_t max_line_chars = 1000;

ToolResult grep_tool_failure(std::string_view text) {
    std::string out(tool_name);
    out.append(": ").append(text);
    return tool_support::error_result(std::move(out));
}

// The extension test of the file filter: the text after the last "." of the name, where a name
// that only begins with a dot has none.
bool is_log_file(std::string_view path) {
    std::size_t const slash = path.rfind('/');
    std::string_view const name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t const dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return korvane::text::ascii_lower(name.substr(dot + 1)) == "log";
}

// Whether `below` (the part of a path under an engine folder, "/"-separated, lower case) names
// one of the engine's credential or configuration files.
bool is_credential_part(std::string_view below) {
    return below == "auth" || below.starts_with("auth.toml") || below.starts_with("auth/") ||
           below.starts_with("config.toml") || below.starts_with("mcp_auth.toml");
}

// Whether `text` holds `needle` (lower-case ASCII) with its letters in either case.
bool contains_ascii_folded(std::string_view text, std::string_view needle) {
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// A folder as the credential test compares it: lower-case text with "/" and no trailing "/".
std::string folder_key(fs::path const& folder) {
    std::string text = korvane::text::ascii_lower(tool_paths::to_slash_path(folder));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The credential part of the file filter.
class CredentialFiles {
public:
    explicit CredentialFiles(GrepSettings const& settings)
        : project_dir_(korvane::text::ascii_lower(settings.project_dir_name)) {
        for (fs::path const& home : settings.engine_homes) {
            if (std::string key = folder_key(home); !key.empty()) homes_.push_back(std::move(key));
        }
    }

    [[nodiscard]] bool matches(fs::path const& path) const {
        // Every credential name holds "auth" or "config": most paths are settled without
        // converting them.
        if (!contains_ascii_folded(path.native(), "auth") && !contains_ascii_folded(path.native(), "config"))
            return false;
        // Folded first: a search of "." walks "<home>/./auth.toml", which is the home's file all the same.
        std::string const text = korvane::text::ascii_lower(tool_paths::to_slash_path(path.lexically_normal()));
        for (std::string const& home : homes_) {
            if (text.size() > home.size() && text.starts_with(home) &&
                (home.back() == '/' || text[home.size()] == '/')) {
                std::size_t const at = home.back() == '/' ? home.size() : home.size() + 1;
                if (is_credential_part(std::string_view(text).substr(at))) return true;
            }
        }
        // A project's engine folder may sit anywhere: look at every component of that name.
        if (!project_dir_.empty()) {
            std::string const marker = "/" + project_dir_ + "/";
            for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
                if (is_credential_part(std::string_view(text).substr(at + marker.size()))) return true;
            }
            if (text.starts_with(project_dir_ + "/") &&
                is_credential_part(std::string_view(text).substr(project_dir_.size() + 1)))
                return true;
        }
        return false;
    }

private:
    std::vector<std::string> homes_;
    std::string project_dir_;
};

// Appends the text of one reported line: one line feed, then one carriage return removed, bytes
// that are not UTF-8 replaced, at most 1,000 characters. Text that is UTF-8 already, nearly every
// line, goes straight from the searched bytes into the output.
void append_line_text(std::string& out, std::string_view bytes) {
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    std::string lossy;
    if (!korvane::text::is_valid_utf8(bytes)) {
        lossy = korvane::text::lossy_utf8(bytes);
        bytes = lossy;
    }
    std::string_view const head = korvane::text::cut_chars(bytes, max_line_chars);
    out += head;
    if (head.size() < bytes.size()) out += "\u2026";
}

// The records joined by "\n": "<path>:<line>:<text>", "<path>-<line>-<text>" or "--".
std::string format_lines(std::vector<world::SearchLine> const& lines, fs::path const& working_dir) {
    std::string out;
    // Records of one file come together, and share one path: its shown path is worked out once.
    fs::path const* shown_for = nullptr;
    std::string shown;
    for (world::SearchLine const& line : lines) {
        if (!out.empty()) out += '\n';
        if (line.kind == world::SearchLineKind::Break) {
            out += "--";
            continue;
        }
        fs::path const& path = line.path;
        if (shown_for != &path && (shown_for == nullptr || shown_for->native() != path.native())) {
            shown = tool_paths::to_slash_path(fs::path(tool_paths::display_relative(path, working_dir)));
            shown_for = &path;
        }
        char const separator = line.kind == world::SearchLineKind::Match ? ':' : '-';
        out += shown;
        out += separator;
        char number[24];
        auto const written = std::to_chars(number, number + sizeof number, line.line_number);
        out.append(number, written.ptr);
        out += separator;
        append_line_text(out, line.bytes);
    }
    return out;
}

} // namespace

bool has_uppercase(std::string_view pattern) {
    for (std::size_t at = 0; at < pattern.size();) {
        korvane::text::Utf8Unit const unit = korvane::text::decode_unit(pattern, at);
        at += unit.length;
        if (!unit.valid) continue;
        if (unit.scalar >= U'A' && unit.scalar <= U'Z') return true;
        if (unit.scalar >= 0xC0 && u_isUUppercase(static_cast<UChar32>(unit.scalar))) return true;
    }
    return false;
}

FileSkipPredicate file_skip_predicate(GrepSettings const& settings, bool root_is_dir) {
    if (!root_is_dir) {
        return std::make_shared<std::function<bool(fs::path const&)> const>(
            [](fs::path const& path) { return is_log_file(path.native()); });
    }
    return std::make_shared<std::function<bool(fs::path const&)> const>(
        [credentials = CredentialFiles(settings)](fs::path const& path) {
            return is_log_file(path.native()) || credentials.matches(path);
        });
}

GrepTool::GrepTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world, GrepSettings settings)
    : runtime_(&runtime), world_(std::move(world)),
      settings_(std::make_shared<GrepSettings const>(std::move(settings))),
      skip_dir_(walk_skip::make_skip_filter(settings_->extra_skip_dir)),
      folder_skip_file_(file_skip_predicate(*settings_, true)), file_skip_file_(file_skip_predicate(*settings_, false)),
      matchers_(std::make_shared<world::LineMatcherCache>()) {}

std::string GrepTool::name() const {
    return std::string(tool_name);
}

std::string GrepTool::description() const {
    return "Search file contents by regular expression under a directory (gitignore-aware; build/cache dirs and "
           ".log files are skipped). Prefer this over `bash grep`/`rg`. Use it to LOCATE code, then read the exact "
           "window with `read_file` (offset/limit/ranges) rather than dumping whole files or slicing them with a "
           "shell/`python` script. Smart-case: case-insensitive unless the pattern contains an uppercase letter. "
           "Escape regex metachars, e.g. `console\\.log\\(`. Relative paths resolve against the working directory.";
}

korvane::json::Value GrepTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["pattern"] = Value{{"type", "string"}, {"description", "Regex to search for"}};
    properties["path"] =
        Value{{"type", "string"}, {"description", "Directory or file to search (default: the working directory)"}};
    properties["max_results"] =
        Value{{"type", "integer"}, {"description", "Max matching lines to return (default 50)"}};
    properties["context"] =
        Value{{"type", "integer"}, {"description", "Lines of context around each match (default 3, max 10)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"pattern"});
    return schema;
}

bool GrepTool::is_read_only() const {
    return true;
}

bool GrepTool::parallel_safe(std::string_view) const {
    return true;
}

Task<ToolResult> GrepTool::execute(std::string arguments, ToolContext context) {
    // The call holds its own shares of the world, the skip predicates and the pattern cache.
    std::shared_ptr<world::World> const world = world_;
    walk_skip::SkipPredicate const skip_dir = skip_dir_;
    FileSkipPredicate const folder_skip_file = folder_skip_file_;
    FileSkipPredicate const file_skip_file = file_skip_file_;
    std::shared_ptr<world::LineMatcherCache> const matchers = matchers_;
    korvane::async::Runtime& runtime = *runtime_;

    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"pattern\":\"<regex>\"}.");
    }
    std::uint64_t const max_results =
        std::clamp<std::uint64_t>(args->max_results.value_or(default_max_results), 1, most_results);
    std::uint64_t const context_lines = std::min(args->context.value_or(default_context), most_context);
    bool const case_insensitive = !has_uppercase(args->pattern);

    // A pattern that is no valid regular expression is taken literally, so "foo(" finds "foo(".
    std::string search_pattern = args->pattern;
    auto matcher = matchers->compile(args->pattern, {.case_insensitive = case_insensitive});
    if (!matcher) {
        auto literal = matchers->compile(args->pattern, {.case_insensitive = case_insensitive, .literal = true});
        if (!literal) co_return grep_tool_failure("invalid pattern '" + args->pattern + "': " + literal.error());
        search_pattern = RE2::QuoteMeta(re2::StringPiece(args->pattern.data(), args->pattern.size()));
        matcher = matchers->compile(search_pattern, {.case_insensitive = case_insensitive});
    }

    fs::path const working_dir = context.working_dir.empty() ? world->working_dir() : context.working_dir;
    fs::path const root = tool_paths::resolve_path(args->path ? *args->path : ".", working_dir, world->home_dir());

    world::SearchQuery query;
    query.pattern = std::move(search_pattern);
    query.skip_dir = skip_dir;
    query.skip_file = folder_skip_file;
    query.cancel = context.cancel_token;
    query.context_lines = context_lines;
    query.max_matches = max_results;
    query.case_insensitive = case_insensitive;
    // A pattern that does not compile even quoted is left to the world, which reports it as its
    // search does.
    if (matcher) query.matcher = std::move(*matcher);
    world::ExaminedSearch const examined = co_await world->stat_and_search(root, std::move(query), file_skip_file);
    world::WorldResult<world::FileStat> const& stat = examined.stat;
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused) co_return grep_tool_failure(stat.error().message);
    if (!stat || !stat->exists || !examined.found) {
        std::string const hint = co_await tools::missing_path_hint(runtime, root, working_dir);
        co_return grep_tool_failure("path not found: " + tool_paths::to_slash_path(root) + hint);
    }
    world::WorldResult<world::SearchResult> const& found = *examined.found;
    if (!found) co_return grep_tool_failure(found.error().message);

    if (context.cancel_token.is_cancelled()) co_return grep_tool_failure("cancelled before completion.");
    if (found->lines.empty()) {
        co_return tool_support::ok_result("No matches found for '" + args->pattern + "' in " +
                                          (args->path ? *args->path : std::string(".")) + " (" +
                                          std::to_string(found->files_searched) + " files searched)");
    }
    std::string text = format_lines(found->lines, working_dir);
    if (found->total_matches >= max_results)
        text += "\n\n[Results capped at " + std::to_string(max_results) + " matches]";
    co_return tool_support::ok_result(std::move(text));
}

} // namespace nimbrell::grep
