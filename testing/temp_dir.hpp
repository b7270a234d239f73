// A temporary folder for one test, removed with everything in it when the object goes away.
#pragma once
#include <filesystem>

namespace korvane::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    // The folder's absolute path.
    std::filesystem::path const& path() const { return path_; }
    // path() / name.
    std::filesystem::path operator/(std::filesystem::path const& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

} // namespace korvane::testing
