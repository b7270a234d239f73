/*
 * Replaces text in every file under a root directory, either by literal search or by RE2 regular
 * expression, optionally limited by a glob. execute parses the arguments, resolves and checks the
 * root through the World, and compiles the expression and glob. It then lists files with the skip
 * filter, reads each matching file and runs replace_in_text on it, and only then writes the
 * changed files and reports per-file counts. A bad pattern or glob therefore stops the call before
 * any file is touched. FileGlob turns a glob into an RE2 program, and a pattern with no slash is
 * matched against the file name alone.
 */
#include "engine/capabilities/tools/search_replace/search_replace.hpp"

#include <re2/re2.h>

#include <vector>

#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/edit/edit_text.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace nimbrell::search_replace {

namespace {

namespace fs = std::filesystem;

std::string quote_meta(char c) {
    // Escapes one byte so that RE2 matches it literally.
    return RE2::QuoteMeta(std::string_view(&c, 1));
}

// The regular expression of a glob; an error for an unclosed class or alternative.
std::expected<std::string, std::string> glob_to_regex(std::string_view glob) {
    std::string out;
    int braces = 0;
    for (std::size_t i = 0; i < glob.size(); ++i) {
        char const c = glob[i];
        // A run of stars collapses to one and, like "?", matches any character including '/' and
        // newline, so "*" and "**" both cross directory levels.
        if (c == '*') {
            while (i + 1 < glob.size() && glob[i + 1] == '*') ++i;
            out += "(?s:.*)";
        } else if (c == '?') {
            out += "(?s:.)";
        } else if (c == '[') {
            std::size_t end = i + 1;
            if (end < glob.size() && (glob[end] == '!' || glob[end] == '^')) ++end;
            if (end < glob.size() && glob[end] == ']') ++end;
            while (end < glob.size() && glob[end] != ']') ++end;
            if (end >= glob.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
            std::string_view body = glob.substr(i + 1, end - i - 1);
            out += "[";
            if (!body.empty() && (body[0] == '!' || body[0] == '^')) {
                out += "^";
                body.remove_prefix(1);
            }
            // Backslash, brackets and caret are escaped so they stay members; other bytes, "-"
            // included, pass through, so ranges such as a-z keep working.
            for (char b : body)
                out += (b == '\\' || b == '[' || b == ']' || b == '^') ? std::string("\\") + b : std::string(1, b);
            out += "]";
            i = end;
        } else if (c == '{') {
            ++braces;
            out += "(?:";
        } else if (c == '}' && braces > 0) {
            --braces;
            out += ")";
        } else if (c == ',' && braces > 0) {
            out += "|";
        } else {
            out += quote_meta(c);
        }
    }
    if (braces > 0) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
    return out;
}

RE2::Options quiet_options() {
    // Compile errors are read through ok() and error() instead of RE2 writing them to its log.
    RE2::Options options;
    options.set_log_errors(false);
    return options;
}

// `replace` with its group references expanded for one match.
void expand(std::string& out, std::string_view replace, std::vector<re2::StringPiece> const& groups,
            std::map<std::string, int> const& names) {
    for (std::size_t i = 0; i < replace.size(); ++i) {
        char const c = replace[i];
        // A "$" at the end, or followed by something that is not a reference, is copied as is;
        // "$$" gives one "$".
        if (c != '$' || i + 1 >= replace.size()) {
            out.push_back(c);
            continue;
        }
        if (replace[i + 1] == '$') {
            out.push_back('$');
            ++i;
            continue;
        }
        std::string_view reference;
        std::size_t next = i + 1;
        // "${name}" takes everything up to the next "}"; with no closing brace the "$" is kept and
        // the "{" is copied on the next pass.
        if (replace[next] == '{') {
            std::size_t const close = replace.find('}', next + 1);
            if (close == std::string_view::npos) {
                out.push_back(c);
                continue;
            }
            reference = replace.substr(next + 1, close - next - 1);
            next = close + 1;
        } else {
            // Otherwise the reference is the longest run of letters, digits and "_", so "$1a"
            // names a group "1a", which expands to nothing, not group 1 followed by "a".
            std::size_t end = next;
            while (end < replace.size() &&
                   (std::isalnum(static_cast<unsigned char>(replace[end])) != 0 || replace[end] == '_')) {
                ++end;
            }
            reference = replace.substr(next, end - next);
            next = end;
        }
        if (reference.empty()) {
            out.push_back(c);
            continue;
        }
        int index = -1;
        // All-digit references are group numbers; more than four digits never names a group, which
        // also keeps stoi within int range.
        if (std::ranges::all_of(reference, [](char d) { return d >= '0' && d <= '9'; })) {
            index = reference.size() <= 4 ? std::stoi(std::string(reference)) : -1;
        } else if (auto found = names.find(std::string(reference)); found != names.end()) {
            index = found->second;
        }
        // Group numbers past the count, unknown names, and groups that took no part in the match
        // all expand to nothing.
        if (index >= 0 && static_cast<std::size_t>(index) < groups.size() && groups[index].data() != nullptr) {
            out.append(groups[index].data(), groups[index].size());
        }
        // Set just before next, so the loop's ++i resumes right after the reference.
        i = next - 1;
    }
}

std::optional<Replaced> replace_regex(std::string_view text, RE2 const& expression, std::string_view replace) {
    int const group_count = expression.NumberOfCapturingGroups();
    // Slot 0 receives the whole match, and the rest get one slot per capturing group.
    std::vector<re2::StringPiece> groups(static_cast<std::size_t>(group_count) + 1);
    std::map<std::string, int> const& names = expression.NamedCapturingGroups();
    // Without any "$" the replacement is appended verbatim and expand is skipped.
    bool const expands = replace.find('$') != std::string_view::npos;
    Replaced out;
    std::size_t copied = 0; // text before this offset is in out.text
    std::size_t pos = 0;
    std::optional<std::size_t> last_end;
    // The loop runs while pos <= size, so an empty match at the very end of the text can still be
    // found.
    while (pos <= text.size()) {
        if (!expression.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                              groups.data(), static_cast<int>(groups.size()))) {
            break;
        }
        std::size_t const start = static_cast<std::size_t>(groups[0].data() - text.data());
        std::size_t const end = start + groups[0].size();
        // Example: "a*" on "ba" with "X" matches empty at 0, then "a" at 1, then empty at 2, which
        // is skipped because the previous match ended there, giving "XbX".
        if (start == end && last_end && *last_end == start) {
            // An empty match right where the previous match ended is not a new one.
            if (pos >= text.size()) break;
            // Moves past the unit decode_unit reports at pos, so the next search does not find the
            // same empty match again.
            pos += korvane::text::decode_unit(text, pos).length;
            continue;
        }
        out.text.append(text.substr(copied, start - copied));
        if (expands) {
            expand(out.text, replace, groups, names);
        } else {
            out.text.append(replace);
        }
        copied = end;
        last_end = end;
        ++out.count;
        // After an empty match the search must move forward by one unit, or it would match the
        // same empty string forever.
        if (start == end) {
            if (end >= text.size()) break;
            pos = end + korvane::text::decode_unit(text, end).length;
        } else {
            pos = end;
        }
    }
    // No match yields nullopt, so the caller leaves the file alone.
    if (out.count == 0) return std::nullopt;
    out.text.append(text.substr(copied));
    return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view search) {
    std::size_t count = 0;
    // Matches do not overlap, because each search resumes after the previous hit: "aa" in "aaa"
    // counts once.
    for (std::size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size())) {
        ++count;
    }
    return count;
}

ToolResult search_replace_failure(std::string text) {
    return tool_support::error_result("search_replace: " + text);
}

} // namespace

std::expected<FileGlob, std::string> FileGlob::compile(std::string_view pattern) {
    // Backslashes in the pattern are read as "/" so they match the slash form of listed paths.
    std::string slashed(pattern);
    std::ranges::replace(slashed, '\\', '/');
    auto regex = glob_to_regex(slashed);
    if (!regex) return std::unexpected(regex.error());
    auto program = std::make_shared<RE2 const>(*regex, quiet_options());
    if (!program->ok()) return std::unexpected(program->error());
    FileGlob glob;
    glob.program_ = std::move(program);
    // A pattern with a slash is matched against the whole relative path; one without a slash is
    // matched against the file name only.
    glob.has_slash_ = slashed.find('/') != std::string::npos;
    return glob;
}

bool FileGlob::matches(std::string_view relative) const {
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, keeping the whole string.
    std::string_view const subject = has_slash_ ? relative : relative.substr(relative.rfind('/') + 1);
    // Only in the file-name case is UTF-8 checked; a name that is not valid UTF-8 never matches
    // there.
    if (!has_slash_ && !korvane::text::is_valid_utf8(subject)) return false;
    // FullMatch needs the whole subject to match, so "*.rs" does not take "a.rs.bak".
    return RE2::FullMatch(subject, *program_);
}

std::optional<Replaced> replace_in_text(std::string_view text, RE2 const* expression, std::string_view search,
                                        std::string_view replace) {
    std::optional<Replaced> out;
    // A given regex is used on its own, with no line-ending retry.
    if (expression != nullptr) {
        out = replace_regex(text, *expression, replace);
    } else if (std::size_t const count = count_occurrences(text, search); count > 0) {
        out = Replaced{edit::replace_occurrences(text, search, replace, true), count};
    } else {
        // Only when the literal search finds nothing are search and replace converted to the
        // file's line ending and tried again. The ending is CRLF if the text holds any CRLF, so a
        // search written with "\n" can still hit a CRLF file.
        std::string_view const ending = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
        std::string const adapted_search = edit::convert_line_endings(search, ending);
        std::string const adapted_replace = edit::convert_line_endings(replace, ending);
        if (std::size_t const adapted = count_occurrences(text, adapted_search); adapted > 0) {
            out = Replaced{edit::replace_occurrences(text, adapted_search, adapted_replace, true), adapted};
        }
    }
    // A replacement that leaves the text unchanged, such as a string replaced by itself, counts as
    // no change: the file is neither written nor listed.
    if (out && out->text == text) return std::nullopt;
    return out;
}

SearchReplaceTool::SearchReplaceTool(std::shared_ptr<world::World> world, std::string extra_skip_dir)
    : world_(std::move(world)), extra_skip_dir_(std::move(extra_skip_dir)) {}

std::string SearchReplaceTool::name() const {
    return "search_replace";
}

std::string SearchReplaceTool::description() const {
    return "Find and replace text across MANY files at once \u2014 replaces every occurrence in every matching "
           "file. Use for project-wide renames (a CSS class, an import, a config key, a string literal). For a "
           "single file, prefer `edit_file`. `regex:true` enables regex (with `$1`/`$2` capture groups in "
           "`replace`); the default is literal matching. `glob` limits scope (e.g. \"*.rs\", \"src/**/*.ts\"); "
           "`path` sets the search root (default: working directory).";
}

korvane::json::Value SearchReplaceTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["search"] = Value{{"type", "string"}, {"description", "Text or regex pattern to find"}};
    properties["replace"] =
        Value{{"type", "string"}, {"description", "Replacement text (use $1, $2 for regex captures)"}};
    properties["glob"] =
        Value{{"type", "string"},
              {"description", "File pattern to limit scope, e.g. \"*.rs\", \"src/**/*.ts\" (default: all files)"}};
    properties["path"] =
        Value{{"type", "string"}, {"description", "Directory to search in (default: working directory)"}};
    properties["regex"] = Value{{"type", "boolean"}, {"description", "Use regex matching (default: false = literal)"}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"search", "replace"});
    return schema;
}

bool SearchReplaceTool::requires_approval(std::string_view) const {
    // Every call needs approval, whatever its arguments.
    return true;
}

std::string SearchReplaceTool::approval_text(std::string_view) const {
    return {};
}

korvane::async::Task<ToolResult> SearchReplaceTool::execute(std::string arguments, ToolContext context) {
    // Copied into locals at the start, so the world stays alive for the whole coroutine through
    // this shared_ptr.
    std::shared_ptr<world::World> const world = world_;
    std::string const skip_name = extra_skip_dir_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments("search_replace", args.error().text(),
                                                  ". Expected {\"search\":..., \"replace\":...}.");
    }
    // An empty search is refused before any file is listed or read.
    if (args->search.empty()) {
        co_return search_replace_failure("search is empty \u2014 an empty pattern would corrupt every file.");
    }
    fs::path const working_dir = context.working_dir.empty() ? world->working_dir() : context.working_dir;
    // Written out without "." and ".." steps, so that the listed paths read plainly.
    fs::path root =
        tool_paths::resolve_path(args->path ? *args->path : ".", working_dir, world->home_dir()).lexically_normal();
    // Drops the trailing slash that normalising can leave, e.g. "src/" becomes "src"; a root such
    // as "/" has no relative part and is kept.
    if (root.has_relative_path() && !root.has_filename()) root = root.parent_path();
    world::WorldResult<world::FileStat> const stat = co_await world->stat(root);
    // A refused stat passes on the world's own message; any other stat failure is reported as a
    // missing directory.
    if (!stat && stat.error().kind == world::WorldErrorKind::Refused)
        co_return search_replace_failure(stat.error().message);
    if (!stat || !stat->exists)
        co_return search_replace_failure("directory not found: " + tool_paths::to_slash_path(root));

    std::unique_ptr<RE2> expression;
    if (args->regex) {
        // Compiled once and shared by every file of the call.
        expression = std::make_unique<RE2>(args->search, quiet_options());
        if (!expression->ok())
            co_return search_replace_failure("invalid regex '" + args->search + "': " + expression->error());
    }
    std::optional<FileGlob> glob;
    if (args->glob) {
        auto compiled = FileGlob::compile(*args->glob);
        if (!compiled) co_return search_replace_failure("invalid glob '" + *args->glob + "': " + compiled.error());
        glob = std::move(*compiled);
    }

    world::WorldResult<std::vector<std::string>> files =
        co_await world->list_files(root, walk_skip::make_skip_filter(skip_name), korvane::async::CancellationToken{});
    if (!files) co_return search_replace_failure(files.error().message);

    // Listed paths under the root are cut to root-relative form before glob matching; a path
    // without that prefix is matched as listed.
    std::string root_prefix = root.string();
    if (!root_prefix.ends_with('/')) root_prefix.push_back('/');
    struct Change {
        std::string path;
        std::string text;
        std::size_t count;
    };
    std::vector<Change> changes;
    std::size_t scanned = 0;
    for (std::string const& file : *files) {
        if (glob) {
            std::string_view relative = file;
            if (relative.starts_with(root_prefix)) relative.remove_prefix(root_prefix.size());
            if (!glob->matches(relative)) continue;
        }
        world::WorldResult<std::string> text = co_await world->read_to_string(file);
        // Binary files are left alone: bytes that are not UTF-8, or text holding a NUL byte.
        if (!text || text->find('\0') != std::string::npos) continue;
        // Only files read as text count toward scanned, the number the no-match message reports.
        ++scanned;
        // A null expression selects literal matching in replace_in_text.
        if (std::optional<Replaced> replaced = replace_in_text(*text, expression.get(), args->search, args->replace)) {
            changes.push_back(Change{file, std::move(replaced->text), replaced->count});
        }
    }

    std::vector<std::string> lines;
    std::size_t total = 0;
    // Writes start only after every file has been read and replaced; the first failed write ends
    // the call with an error, and files written before it stay changed.
    for (Change& change : changes) {
        world::WorldResult<void> written = co_await world->write_text(change.path, std::move(change.text));
        if (!written) {
            co_return search_replace_failure("failed to write " + tool_paths::to_slash_path(change.path) + ": " +
                                             written.error().message);
        }
        // The total counts only files that were written.
        total += change.count;
        lines.push_back("  " + tool_paths::to_slash_path(change.path) + " (" + std::to_string(change.count) +
                        " replacements)");
    }
    // No change in any file is a success result that names the root and how many text files were
    // read.
    if (lines.empty()) {
        co_return tool_support::ok_result("No matches for '" + args->search + "' in " +
                                          tool_paths::to_slash_path(root) + " (" + std::to_string(scanned) +
                                          " files scanned).");
    }
    // A summary line of total replacements and file count, then one indented line per changed
    // file.
    std::string text = "Replaced '" + args->search + "' \u2192 '" + args->replace + "': " + std::to_string(total) +
                       " replacements across " + std::to_string(lines.size()) + " files.";
    for (std::string const& line : lines) text.append("\n").append(line);
    co_return tool_support::ok_result(std::move(text));
}

} // namespace nimbrell::search_replace
