#include "engine/capabilities/tools/glob/glob_tool.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/missing_path_hint.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::glob {

namespace {

namespace fs = std::filesystem;
using korvane::async::Task;

constexpr std::string_view tool_name = "glob";
constexpr std::size_t max_listed = 100;

// The part of `file` below `base`. The walk writes every path as the base, a "/" unless the base
// ends in one, and the rest, so a byte prefix test nearly always answers; none means the
// component-wise comparison has to.
std::optional<std::string_view> relative_to_base(std::string_view file, std::string_view base) {
    if (file.starts_with(base)) {
        std::size_t const at = base.size();
        if (!base.empty() && base.back() == '/') return file.substr(at);
        if (at < file.size() && file[at] == '/') return file.substr(at + 1);
    }
    return std::nullopt;
}

// Whether the slash form of `text` is `text` itself: valid UTF-8 without backslashes. Asked of
// every match, so ASCII text, the common case, is settled without decoding it.
bool is_plain_text(std::string_view text) {
    if (text.find('\\') != std::string_view::npos) return false;
    bool const ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii || korvane::text::is_valid_utf8(text);
}

// Names of a path as the display helpers see them: a leading root, then the names between
// separators, empty names and "." after the first dropped.
std::vector<std::string_view> glob_tool_components(std::string_view text) {
    std::vector<std::string_view> out;
    if (!text.empty() && text[0] == '/') out.emplace_back("/");
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view const name = text.substr(at, end - at);
        if (!name.empty() && (name != "." || out.empty())) out.push_back(name);
        at = end + 1;
    }
    return out;
}

// How the listed texts are written: relative to the working directory when below it, else whole.
// When the base lies below the working directory, so does every file, and a file's text is the
// base's own place there followed by the file's part below the base; that prefix is worked out
// once instead of comparing every file's components.
class ListedText {
public:
    ListedText(fs::path const& base, fs::path const& working_dir) : working_dir_(working_dir) {
        std::vector<std::string_view> const whole = glob_tool_components(base.native());
        std::vector<std::string_view> const prefix = glob_tool_components(working_dir.native());
        base_below_ = prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
        if (base_below_) {
            for (std::size_t i = prefix.size(); i < whole.size(); ++i) raw_prefix_.append(whole[i]).append("/");
            // "/" ends every byte sequence, so the prefix converts on its own.
            base_prefix_ = raw_prefix_.empty() ? std::string() : tool_paths::to_slash_path(fs::path(raw_prefix_));
        }
    }

    // Whether a file's text is the shared prefix and its part below the base, so that files
    // whose parts are plain text sort as those parts do.
    [[nodiscard]] bool prefixed() const { return base_below_; }

    [[nodiscard]] std::string text(std::string const& file, std::string_view relative) const {
        if (!base_below_)
            return tool_paths::to_slash_path(fs::path(tool_paths::display_relative(fs::path(file), working_dir_)));
        if (is_plain_text(relative)) return base_prefix_ + std::string(relative);
        return tool_paths::to_slash_path(fs::path(raw_prefix_ + std::string(relative)));
    }

private:
    fs::path working_dir_;
    bool base_below_ = false;
    std::string raw_prefix_;  // the base relative to the working directory, with a final "/"
    std::string base_prefix_; // the same in slash form
};

// "<n> files found:\n" and the first (at most 100) texts, in order.
std::string format_found(std::size_t count, std::vector<std::string> const& head) {
    std::string out = std::to_string(count) + " files found:\n";
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (i > 0) out += '\n';
        out += head[i];
    }
    if (count > max_listed) out += "\n[" + std::to_string(count - max_listed) + " more files not shown]";
    return out;
}

// A matching file and its part below the base.
struct Match {
    std::string const* file;
    std::string_view relative;
};

// The texts of the first 100 matches in the order of their texts. Only the listed head has to be
// in order and only it is written out; the count covers every match. When every text is the
// shared prefix and a plain part below the base, the parts alone decide the order.
std::vector<std::string> sorted_head(std::vector<Match>& matches, ListedText const& texts, bool all_plain) {
    std::size_t const head = std::min(matches.size(), max_listed);
    std::vector<std::string> out;
    if (texts.prefixed() && all_plain) {
        std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(head), matches.end(),
                          [](Match const& a, Match const& b) { return a.relative < b.relative; });
        for (std::size_t i = 0; i < head; ++i) out.push_back(texts.text(*matches[i].file, matches[i].relative));
        return out;
    }
    std::vector<std::string> all;
    all.reserve(matches.size());
    for (Match const& m : matches) all.push_back(texts.text(*m.file, m.relative));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(head), all.end());
    all.resize(head);
    return all;
}

ToolResult failure(std::string_view text) {
    std::string out(tool_name);
    out.append(": ").append(text);
    return tool_support::error_result(std::move(out));
}

} // namespace

PatternBase split_pattern_base(std::string_view pattern, std::optional<fs::path> const& home) {
    PatternBase out{std::nullopt, std::string(pattern)};
    std::size_t meta = pattern.find_first_of("*?[{");
    if (meta == std::string_view::npos) meta = pattern.size();
    if (meta == 0) return out;
    std::size_t const separator = pattern.substr(0, meta).find_last_of("/\\");
    if (separator == std::string_view::npos || separator == 0) return out;
    std::string_view const folder = pattern.substr(0, separator);
    if (std::optional<fs::path> expanded = tool_paths::expand_home(folder, home)) {
        out.base = std::move(*expanded);
    } else if (tool_paths::is_absolute_path(folder)) {
        out.base = fs::path(std::string(folder));
    } else {
        return out;
    }
    std::string rest(pattern.substr(separator + 1));
    std::replace(rest.begin(), rest.end(), '\\', '/');
    out.pattern = rest.empty() ? std::string("*") : std::move(rest);
    return out;
}

GlobTool::GlobTool(korvane::async::Runtime& runtime, std::shared_ptr<world::World> world, std::string extra_skip_dir)
    : runtime_(&runtime), world_(std::move(world)), skip_dir_(walk_skip::make_skip_filter(std::move(extra_skip_dir))),
      patterns_(std::make_shared<world::GlobPatternCache>()) {}

std::string GlobTool::name() const {
    return std::string(tool_name);
}

std::string GlobTool::description() const {
    return "Find files by glob pattern (e.g. `**/*.rs`, `src/**/*.ts`) under a base directory, gitignore-aware. "
           "`**` crosses directories, `*` does not. Build/VCS/ cache directories are skipped. Relative base paths "
           "resolve against the working directory.";
}

korvane::json::Value GlobTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["pattern"] = Value{{"type", "string"}, {"description", "Glob pattern, e.g. **/*.rs"}};
    properties["path"] =
        Value{{"type", "string"}, {"description", "Base directory to search (default: the working directory)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"pattern"});
    return schema;
}

bool GlobTool::is_read_only() const {
    return true;
}

bool GlobTool::parallel_safe(std::string_view) const {
    return true;
}

Task<ToolResult> GlobTool::execute(std::string arguments, ToolContext context) {
    // The call holds its own shares of the world, the skip predicate and the pattern cache.
    std::shared_ptr<world::World> const world = world_;
    walk_skip::SkipPredicate const skip_dir = skip_dir_;
    std::shared_ptr<world::GlobPatternCache> const patterns = patterns_;
    korvane::async::Runtime& runtime = *runtime_;

    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"pattern\":\"<glob>\"}.");
    }
    fs::path const working_dir = context.working_dir.empty() ? world->working_dir() : context.working_dir;
    std::optional<fs::path> const home = world->home_dir();

    PatternBase split = split_pattern_base(args->pattern, home);
    fs::path const base =
        split.base ? *split.base : tool_paths::resolve_path(args->path ? *args->path : ".", working_dir, home);

    // The pattern is compiled before the disk is looked at, so that the stat and the walk are one
    // step; a pattern that does not compile walks nothing, and a missing base is reported first.
    auto glob = patterns->compile(split.pattern);
    world::ExaminedFiles examined;
    if (glob)
        examined = co_await world->stat_and_list_files(base, skip_dir, context.cancel_token);
    else
        examined.stat = co_await world->stat(base);
    world::WorldResult<world::FileStat> const& stat = examined.stat;
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused) co_return failure(stat.error().message);
    if (!stat || !stat->exists || !stat->is_dir || (glob && !examined.files)) {
        std::string const hint = co_await tools::missing_path_hint(runtime, base, working_dir);
        co_return failure("base directory does not exist: " + tool_paths::to_slash_path(base) + hint);
    }

    if (!glob) co_return failure("invalid pattern '" + args->pattern + "': " + glob.error());

    world::WorldResult<std::vector<std::string>> const& files = *examined.files;
    if (!files) co_return failure(files.error().message);

    ListedText const texts(base, working_dir);
    std::string const& base_text = base.native();
    std::deque<std::string> owned; // parts that the component-wise comparison had to work out
    std::vector<Match> matches;
    bool all_plain = true;
    for (std::string const& file : *files) {
        std::optional<std::string_view> relative = relative_to_base(file, base_text);
        if (!relative) relative = owned.emplace_back(tool_paths::display_relative(fs::path(file), base));
        if (!glob->matches(*relative)) continue;
        all_plain = all_plain && is_plain_text(*relative);
        matches.push_back(Match{&file, *relative});
    }

    if (context.cancel_token.is_cancelled()) co_return failure("cancelled before completion.");
    if (matches.empty()) co_return tool_support::ok_result("No files matching \"" + args->pattern + "\"");
    co_return tool_support::ok_result(format_found(matches.size(), sorted_head(matches, texts, all_plain)));
}

} // namespace nimbrell::glob
