#include "testing/source_path.hpp"

#include <system_error>

namespace korvane::testing {

namespace fs = std::filesystem;

namespace {

// The build folder: the nearest folder above the running test binary that holds CMakeCache.txt.
fs::path build_root() {
    std::error_code error;
    fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        if (fs::exists(at / "CMakeCache.txt", error)) return at;
        if (at == at.root_path()) break;
    }
    return fs::current_path(error);
}

} // namespace

fs::path source_path(char const* file) {
    fs::path path(file);
    if (path.is_absolute()) return path;
    static fs::path const root = build_root();
    return (root / path).lexically_normal();
}

fs::path testdata_dir(char const* file) {
    return source_path(file).parent_path() / "testdata";
}

} // namespace korvane::testing
