// The hint the file tools add when a path argument names nothing: a short listing of the nearest
// folder above the missing path that does exist, so that the model can correct a mistyped path on
// its next call instead of guessing again. Only folders inside the working directory are shown,
// and the folders the walking tools never enter (node_modules, .git, ...) are left out of the
// listing. The hint reads the disk, which may be slow or remote, so the tools ask for it through
// `missing_path_hint`, which runs the listing on the blocking pool and waits at most 3 seconds.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/async/task.hpp"

namespace korvane::async {
class Runtime;
}

namespace nimbrell::tools {

// How long a tool waits for the listing before it answers without a hint.
inline constexpr auto kMissingPathHintLimit = std::chrono::seconds(3);

// The hint text for `missing` (a full path that does not exist) below `working_dir`:
// "\nNearest existing directory: <folder> — contains: <items>" or
// "\nNearest existing directory: <folder> (it is empty).", or the empty text when no existing
// ancestor lies inside the working directory or it cannot be listed. Blocking; never fails.
[[nodiscard]] std::string nearest_directory_hint(std::filesystem::path const& missing,
                                                 std::filesystem::path const& working_dir);

// `nearest_directory_hint` run on the runtime's blocking pool; the empty text when it fails or
// has not finished within `kMissingPathHintLimit` of the runtime's clock.
[[nodiscard]] korvane::async::Task<std::string>
missing_path_hint(korvane::async::Runtime& runtime, std::filesystem::path missing, std::filesystem::path working_dir);

} // namespace nimbrell::tools
