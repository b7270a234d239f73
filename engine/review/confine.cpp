/*
 * Guards each reviewer tool call against path arguments that reach outside the repository or
 * outside the reviewable files. before_tool passes the call to refusal, which parses the JSON
 * arguments and runs each path-valued key, and the folder part of each file-name pattern, through
 * check_path. A refused call gets the refusal text as its blocked outcome. check_path first
 * compares the normalised path with the normalised root component by component, then resolves the
 * nearest existing entry on disk to catch links, and finally tests the optional scope, which
 * set_scope builds from relative, normalised names. Root and scope are set up front; refusal is
 * const and only reads them.
 */
#include "engine/review/confine.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "base/json/value.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

namespace nimbrell::confine {

namespace fs = std::filesystem;

namespace {

// Keys are checked in this order, and array elements in their own order; the first refused one
// decides the answer.
constexpr std::array<std::string_view, 5> kPathKeys = {"path", "file_path", "file", "dir", "paths"};
// File-name filters whose folder part moves a walk's base.
constexpr std::array<std::string_view, 2> kPatternKeys = {"glob", "include"};

// Tools that must name a path while a scope is set; the others (callers of a symbol, web search,
// findings) are not tied to a file.
constexpr std::array<std::string_view, 11> kPathTools = {
    "read_file",    "grep",
    "glob",         "list_directory",
    "ast_grep",     "read_symbol",
    "list_symbols", "find_references",
    "blast_radius", "file_dependencies",
    "diagnostics",
};

// The tests rebuild these two texts byte for byte, so changing the wording breaks them.
std::string outside_repository(std::string_view text) {
    return "path '" + std::string(text) +
           "' is outside the review repository; review tools may only access files within the repo";
}

std::string outside_scope(std::string_view text) {
    return "path '" + std::string(text) +
           "' is outside the review scope; tools may only access the changed/reviewable files (and their parent "
           "directories)";
}

// Whether `prefix` is a leading part of `path`, component by component.
bool starts_with(fs::path const& path, fs::path const& prefix) {
    // Compares whole components, so a root "/r" is not a prefix of "/r-other/x". An empty prefix
    // always matches, and a path shorter than the prefix never does.
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
        if (p == path.end() || *p != *q) return false;
    return true;
}

// Assumes `root` is already a prefix of `path`, which check_path ensures, and drops that many
// leading components. For example, /r/src/a.rs under /r gives src/a.rs, and /r itself gives an
// empty path.
fs::path relative_to(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto q = root.begin(); q != root.end(); ++q) ++p;
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

// The nearest existing entry at or above `candidate` and the root, both with links resolved,
// must agree: a link inside the repository may point anywhere.
bool escapes_through_link(fs::path candidate, fs::path const& root) {
    std::error_code error;
    while (true) {
        // symlink_status does not follow links, so a dangling link still counts as the nearest
        // existing entry.
        if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error) break;
        // Reaching a path with no relative part, such as "/", means nothing was found; no escape
        // is reported.
        if (!candidate.has_relative_path()) return false;
        fs::path parent = candidate.parent_path();
        if (parent == candidate) return false;
        candidate = std::move(parent);
    }
    // canonical resolves every link on the way. If either resolution fails, no escape is reported,
    // and the lexical check that already passed stands.
    fs::path const resolved = fs::canonical(candidate, error);
    if (error) return false;
    fs::path const resolved_root = fs::canonical(root, error);
    if (error) return false;
    return !starts_with(resolved, resolved_root);
}

} // namespace

// Purely lexical: a ".." removes the previous name or is dropped when there is none. For example,
// "a/../../b" gives "b" and "/.." gives "/". Empty parts from doubled or trailing slashes are
// skipped.
fs::path normalize_path(fs::path const& path) {
    fs::path out = path.root_path();
    std::vector<fs::path> names;
    for (fs::path const& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!names.empty()) names.pop_back();
            continue;
        }
        names.push_back(part);
    }
    for (fs::path const& name : names) out /= name;
    return out;
}

std::string_view pattern_base(std::string_view pattern) {
    std::size_t meta = pattern.find_first_of("*?[{");
    if (meta == std::string_view::npos) meta = pattern.size();
    std::size_t const separator = pattern.substr(0, meta).find_last_of("/\\");
    if (separator == std::string_view::npos) return {};
    // "/x" keeps its root.
    return pattern.substr(0, separator == 0 ? 1 : separator);
}

// Checks run in this order: home marker, lexical containment, links on disk, then scope. A
// repository refusal therefore always wins over a scope refusal.
std::expected<void, std::string> check_path(fs::path const& root, std::optional<Scope> const& scope,
                                            std::string_view text) {
    // The tools expand a leading "~" to the user's home.
    if (tool_paths::split_home_prefix(text)) return std::unexpected(outside_repository(text));
    fs::path const written{std::string(text)};
    // Relative text is joined onto the root, and absolute text is used as written; tool_paths
    // decides what counts as absolute.
    fs::path const candidate = tool_paths::is_absolute_path(text) ? written : root / written;
    fs::path const normal = normalize_path(candidate);
    if (!starts_with(normal, root)) return std::unexpected(outside_repository(text));
    // Uses the un-normalised candidate on purpose. "escape/../outside/secret/key" normalises to a
    // path inside the repository, but on disk ".." leaves the link's target. The nearest existing
    // entry then resolves outside the repository.
    if (escapes_through_link(candidate, root)) return std::unexpected(outside_repository(text));
    if (!scope) return {};

    // An empty relative path is the root itself, which no scope allows, so "." is refused whenever
    // a scope is set.
    fs::path const relative = relative_to(normal, root);
    if (!relative.empty()) {
        // Passes when the path equals a listed file or is one of its leading folders. A scope of
        // src/a.rs allows "src" and "src/a.rs" but not "src/c.rs" or "src/a.rs/x"; the comparison
        // is case-sensitive.
        for (fs::path const& entry : *scope)
            if (entry == relative || starts_with(entry, relative)) return {};
    }
    return std::unexpected(outside_scope(text));
}

// The root is normalised lexically but not resolved; escapes_through_link resolves both sides
// itself.
ScopeConfinement::ScopeConfinement(fs::path const& root)
    : root_(normalize_path(fs::path(tool_paths::path_text_plain(root)))) {}

// Entries are trimmed and normalised. Absolute entries and those that normalise to nothing, such
// as ".." or ".", are skipped. If none remain, there is no scope, and the confinement behaves as
// unscoped.
void ScopeConfinement::set_scope(std::span<std::string const> files) {
    Scope scope;
    for (std::string const& file : files) {
        std::string_view const text = korvane::text::trim(file);
        if (text.empty()) continue;
        fs::path const normal = normalize_path(fs::path(std::string(text)));
        if (normal.is_absolute() || tool_paths::is_absolute_path(text) || normal.empty()) continue;
        scope.insert(normal);
    }
    if (scope.empty())
        scope_.reset();
    else
        scope_ = std::move(scope);
}

// Arguments that are not valid JSON get no refusal here. path_given records whether at least one
// path argument passed, which the path-tool rule at the end needs.
std::optional<std::string> ScopeConfinement::refusal(std::string_view tool, std::string_view arguments) const {
    korvane::json::Value const value = korvane::json::Value::parse(arguments, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    bool path_given = false;
    if (value.is_object()) {
        auto check = [&](std::string_view text) -> std::optional<std::string> {
            auto const checked = check_path(root_, scope_, text);
            if (!checked) return checked.error();
            path_given = true;
            return std::nullopt;
        };
        // Non-string values and non-string array elements are ignored rather than refused.
        for (std::string_view key : kPathKeys) {
            auto const it = value.find(key);
            if (it == value.end()) continue;
            if (it->is_string()) {
                if (auto refused = check(it->get_ref<std::string const&>())) return refused;
            } else if (it->is_array()) {
                for (korvane::json::Value const& element : *it)
                    if (element.is_string())
                        if (auto refused = check(element.get_ref<std::string const&>())) return refused;
            }
        }

        // File-name patterns: the folder a walk would start from, under the call's own folder.
        std::string base = ".";
        // A pattern's folder is resolved under the call's own "path" string, or under the root
        // when there is none.
        if (auto const it = value.find("path"); it != value.end() && it->is_string()) base = it->get<std::string>();
        // Anything after the folder part is taken as written, so a ".." there is refused outright.
        // The folder is checked first without the scope, giving the repository refusal, then with
        // it, giving the scope refusal; both quote the pattern.
        auto check_pattern = [&](std::string const& pattern) -> std::optional<std::string> {
            if (tool_paths::split_home_prefix(pattern)) return outside_repository(pattern);
            std::string_view const folder = pattern_base(pattern);
            // ".." after the first wildcard cannot be resolved lexically: refuse it outright.
            std::string_view const rest = std::string_view(pattern).substr(folder.size());
            for (fs::path const& part : fs::path(std::string(rest)))
                if (part == "..") return outside_repository(pattern);
            if (folder.empty()) return std::nullopt;
            bool const absolute = tool_paths::is_absolute_path(folder);
            std::string const joined = absolute ? std::string(folder) : (fs::path(base) / std::string(folder)).string();
            if (!check_path(root_, std::nullopt, joined)) return outside_repository(pattern);
            if (!check_path(root_, scope_, joined)) return outside_scope(pattern);
            // Only an absolute folder counts as naming a path; a relative one relies on the "path"
            // key to have done so.
            path_given = path_given || absolute;
            return std::nullopt;
        };
        std::vector<std::string> patterns;
        // Only glob's "pattern" is a file-name pattern; for other tools, such as grep, "pattern"
        // is a regex and is not checked.
        if (tool == "glob")
            if (auto const it = value.find("pattern"); it != value.end() && it->is_string())
                patterns.push_back(it->get<std::string>());
        for (std::string_view key : kPatternKeys)
            if (auto const it = value.find(key); it != value.end() && it->is_string())
                patterns.push_back(it->get<std::string>());
        for (std::string const& pattern : patterns)
            if (auto refused = check_pattern(pattern)) return refused;
    }
    // Under a scope, a file-bound tool must name at least one path that passed; tools outside
    // kPathTools may name none.
    if (!path_given && scope_ && std::ranges::find(kPathTools, tool) != kPathTools.end())
        return std::string(kPathRequired);
    return std::nullopt;
}

// A blocked call does not run, and its result is the refusal text. The call's arguments are never
// modified.
korvane::async::Task<MiddlewareDecision> ScopeConfinement::before_tool(ToolCall& call, std::shared_ptr<Tool> const&,
                                                                       std::shared_ptr<PendingRequests> const&) {
    if (std::optional<std::string> refused = refusal(call.name, call.arguments))
        co_return hook::block_outcome(*refused);
    co_return MiddlewareDecision::Continue{};
}

std::shared_ptr<ScopeConfinement> new_confinement(fs::path const& root) {
    return std::make_shared<ScopeConfinement>(root);
}

// A non-empty list replaces any existing scope; an empty list leaves the confinement as it was.
std::shared_ptr<ScopeConfinement> with_scope(std::shared_ptr<ScopeConfinement> confinement,
                                             std::span<std::string const> files) {
    if (!files.empty()) confinement->set_scope(files);
    return confinement;
}

} // namespace nimbrell::confine
