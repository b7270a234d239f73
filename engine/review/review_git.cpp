#include "engine/review/review_git.hpp"

#include <algorithm>
#include <utility>

namespace nimbrell::review_git {

namespace {

using korvane::process::EnvChange;
using korvane::process::RunOptions;
using korvane::process::SpawnOptions;

// Settings passed through git's numbered configuration variables rather than "-c key=value": a
// driver name may hold '=' or '.', which "-c" would split at.
void add_setting(std::vector<EnvChange>& env, std::size_t& count, std::string key, std::string value) {
    env.push_back({"GIT_CONFIG_KEY_" + std::to_string(count), std::move(key)});
    env.push_back({"GIT_CONFIG_VALUE_" + std::to_string(count), std::move(value)});
    ++count;
}

} // namespace

SpawnOptions command(std::filesystem::path const& repo, std::vector<std::string> const& args,
                     std::vector<std::string> const& filter_drivers) {
    SpawnOptions options;
    // core.hooksPath at /dev/null: no hook script can be found there.
    options.argv = {"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", repo.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());

    std::vector<EnvChange> env;
    std::size_t count = 0;
    for (std::string const& name : filter_drivers) {
        for (char const* field : {"clean", "smudge", "process"})
            add_setting(env, count, "filter." + name + "." + field, "");
        add_setting(env, count, "filter." + name + ".required", "false");
    }
    env.push_back({"GIT_CONFIG_COUNT", std::to_string(count)});
    // No prompt for credentials and no pager, whatever the repository asks for.
    env.push_back({"GIT_TERMINAL_PROMPT", "0"});
    env.push_back({"GIT_PAGER", "cat"});
    options.env = std::move(env);
    return options;
}

std::expected<std::vector<std::string>, std::string> filter_drivers(std::filesystem::path const& repo) {
    // `git config` reads configuration only; it starts no filter and no fsmonitor.
    RunOptions run_options;
    auto result = korvane::process::run_sync(
        command(repo, {"config", "--null", "--name-only", "--get-regexp", "^filter\\."}), std::move(run_options));
    if (!result) return std::unexpected(result.error());
    std::vector<std::string> names;
    // Exit code 1: no filter configured.
    if (!result->status.success()) {
        if (result->status.code == 1) return names;
        return std::unexpected(result->err);
    }
    std::string_view out = result->out;
    while (!out.empty()) {
        std::size_t const end = out.find('\0');
        std::string_view const key = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
        // "filter.<name>.<field>": the name is everything between the first and the last dot.
        std::size_t const last = key.rfind('.');
        if (!key.starts_with("filter.") || last == std::string_view::npos || last <= 7) continue;
        std::string name(key.substr(7, last - 7));
        if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::expected<korvane::process::RunResult, std::string> run(std::filesystem::path const& repo,
                                                            std::vector<std::string> const& args) {
    auto drivers = filter_drivers(repo);
    if (!drivers) return std::unexpected(drivers.error());
    RunOptions run_options;
    return korvane::process::run_sync(command(repo, args, *drivers), std::move(run_options));
}

std::expected<std::string, std::string> diff(std::filesystem::path const& repo, std::vector<std::string> const& args) {
    // Fixed prefixes and no colour: the user's configuration (diff.noprefix, color.ui=always) must
    // not change the text the numbering and the file list read.
    std::vector<std::string> full = {"diff",       "--no-ext-diff",   "--no-textconv",
                                     "--no-color", "--src-prefix=a/", "--dst-prefix=b/"};
    full.insert(full.end(), args.begin(), args.end());
    auto result = run(repo, full);
    if (!result) return std::unexpected(result.error());
    if (!result->status.success()) return std::unexpected(result->err);
    return std::move(result->out);
}

} // namespace nimbrell::review_git
