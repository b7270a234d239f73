#include "engine/capabilities/tools/missing_path_hint.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "engine/capabilities/world/walk_skip.hpp"

namespace nimbrell::tools {

namespace fs = std::filesystem;

namespace {

// More names than this and the hint would crowd out the error it explains.
constexpr std::size_t listing_limit = 40;

struct Item {
    std::string name;
    bool is_dir = false;
};

std::optional<fs::path> canonical_or_none(fs::path const& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    return canonical;
}

// The first ancestor of `missing`, from its parent upwards, that exists (in canonical form).
std::optional<fs::path> nearest_existing_ancestor(fs::path const& missing) {
    fs::path current = missing;
    for (;;) {
        fs::path parent = current.parent_path();
        // A root is its own parent; a relative path runs out at the empty path.
        if (parent.empty() || parent == current) return std::nullopt;
        if (std::optional<fs::path> canonical = canonical_or_none(parent)) return canonical;
        current = std::move(parent);
    }
}

// Whether `path` is `root` or lies below it, component by component.
bool lies_within(fs::path const& path, fs::path const& root) {
    auto path_it = path.begin();
    for (auto root_it = root.begin(); root_it != root.end(); ++root_it, ++path_it) {
        // A trailing separator of the root shows up as an empty last component.
        if (root_it->empty() && std::next(root_it) == root.end()) return true;
        if (path_it == path.end() || *path_it != *root_it) return false;
    }
    return true;
}

// The folder's entries that a walking tool would show; none when the folder cannot be read.
std::optional<std::vector<Item>> list_entries(fs::path const& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<Item> items;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        std::string name = tool_paths::path_text_plain(it->path().filename());
        if (walk_skip::is_default_skipped_dir(name)) continue;
        // The entry itself, not what a link points to: a link to a folder is listed as a file.
        std::error_code status_error;
        bool const is_dir = it->symlink_status(status_error).type() == fs::file_type::directory;
        items.push_back(Item{std::move(name), is_dir && !status_error});
    }
    if (error) return std::nullopt;
    return items;
}

} // namespace

std::string nearest_directory_hint(fs::path const& missing, fs::path const& working_dir) {
    std::optional<fs::path> const root = canonical_or_none(working_dir);
    if (!root) return {};
    std::optional<fs::path> const folder = nearest_existing_ancestor(missing);
    if (!folder || !lies_within(*folder, *root)) return {};
    std::error_code error;
    if (!fs::is_directory(*folder, error)) return {};
    std::optional<std::vector<Item>> items = list_entries(*folder);
    if (!items) return {};

    std::string hint = "\nNearest existing directory: " + tool_paths::to_slash_path(*folder);
    if (items->empty()) return hint + " (it is empty).";
    std::sort(items->begin(), items->end(), [](Item const& a, Item const& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
    });
    hint += " — contains: ";
    std::size_t const shown = std::min(items->size(), listing_limit);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) hint += ", ";
        hint += (*items)[i].name;
        if ((*items)[i].is_dir) hint += '/';
    }
    if (items->size() > shown) hint += ", … (+" + std::to_string(items->size() - shown) + " more)";
    return hint;
}

korvane::async::Task<std::string> missing_path_hint(korvane::async::Runtime& runtime, fs::path missing,
                                                    fs::path working_dir) {
    // The listing runs as a task of its own so that the wait for it can be abandoned: a blocking
    // call cannot be interrupted, and awaiting it directly would hold the tool for as long as a
    // slow disk takes. A listing that outlives the limit finishes on the pool and is dropped.
    auto listing =
        runtime.spawn(runtime.run_blocking([missing = std::move(missing), working_dir = std::move(working_dir)] {
            return nearest_directory_hint(missing, working_dir);
        }));
    auto joined = co_await korvane::async::with_timeout(runtime.clock(), kMissingPathHintLimit, listing.join());
    if (!joined || !*joined) co_return std::string();
    co_return std::move(**joined);
}

} // namespace nimbrell::tools
