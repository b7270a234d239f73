// Which folders the walking tools (glob, grep, list) never enter: build output, dependencies,
// version-control data, caches, virtual environments, editor settings and logs, plus the engine's
// own data folder. The walks ask only about folder names; files of the same names are still listed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nimbrell::walk_skip {

// Answers whether a folder with this name is to be skipped. Shared and immutable: one tool hands
// it to every walk it starts, on whatever blocking thread the walk runs. Null skips nothing.
using SkipPredicate = std::shared_ptr<std::function<bool(std::string_view name)> const>;

// True for the default skipped names: node_modules, .git, target, __pycache__, .next, dist,
// build, .cache, vendor, .venv, venv, .idea, .vscode, datalog, logs, log, .claude, runs, tmp, temp
// (byte for byte), any name starting with ".venv-", and "appdata" in any ASCII letter case.
[[nodiscard]] bool is_default_skipped_dir(std::string_view name);

// The predicate of a walking tool: the default names plus `extra_name` (the engine's data
// folder, ".nimbrell" in the standard configuration), compared exactly.
[[nodiscard]] SkipPredicate make_skip_filter(std::string extra_name);

} // namespace nimbrell::walk_skip
