// Finds a test's fixtures beside its source file. The build hands the compiler source paths relative
// to the build folder (so that ccache hits across clones in different folders), which makes
// `__FILE__` relative too; this resolves it from the build folder, wherever the test runs from.
#pragma once
#include <filesystem>

namespace korvane::testing {

// The absolute path of a source file named by `__FILE__`.
std::filesystem::path source_path(char const* file);

// The folder "testdata" beside the source file named by `__FILE__`.
std::filesystem::path testdata_dir(char const* file);

} // namespace korvane::testing
