// A home folder for tests. Code that finds the user's files through HOME and XDG_CONFIG_HOME (git's
// global excludes, configuration under the profile) is tested against a folder the test owns.
// Both change the process environment: make them before the runtime and drop them after it, while
// the test's thread is the only one that could read the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korvane::testing {

// Sets HOME and XDG_CONFIG_HOME for as long as it lives (none unsets the variable) and puts back
// what was there before.
class HomeOverride {
public:
    HomeOverride(std::optional<std::filesystem::path> const& home, std::optional<std::filesystem::path> const& xdg);
    ~HomeOverride();
    HomeOverride(HomeOverride const&) = delete;
    HomeOverride& operator=(HomeOverride const&) = delete;

private:
    void set(char const* name, std::optional<std::filesystem::path> const& value);

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder that is HOME while it lives, with XDG_CONFIG_HOME unset (so the configuration
// folder is the home's ".config"); removed with its contents afterwards.
class TempHome {
public:
    TempHome();
    TempHome(TempHome const&) = delete;
    TempHome& operator=(TempHome const&) = delete;

    // The home's absolute path.
    [[nodiscard]] std::filesystem::path const& path() const { return dir_.path(); }
    // path() / name.
    std::filesystem::path operator/(std::filesystem::path const& name) const { return dir_ / name; }

private:
    TempDir dir_;
    HomeOverride override_;
};

} // namespace korvane::testing
