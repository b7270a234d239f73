// A home folder for tests. Code that finds the user's files through HOME and XDG_CONFIG_HOME (git's
// global excludes, configuration under the profile) is tested against a folder the test owns.
// HomeOverride and TempHome change the process environment: make them before the runtime and drop
// them after it, while the test's thread is the only one that could read the environment. Code
// that is handed its folders (the engine's world) gets them from TempUserFolders, which leaves the
// environment alone, so that a test also shows the code never looks there.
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

// A temporary home folder and a configuration folder (what XDG_CONFIG_HOME would name) beside it,
// both empty and removed with their contents afterwards; the process environment is not touched.
class TempUserFolders {
public:
    TempUserFolders();
    TempUserFolders(TempUserFolders const&) = delete;
    TempUserFolders& operator=(TempUserFolders const&) = delete;

    // The home folder's absolute path.
    [[nodiscard]] std::filesystem::path const& home() const { return home_; }
    // The configuration folder's absolute path (not inside the home).
    [[nodiscard]] std::filesystem::path const& xdg_config_home() const { return xdg_config_home_; }

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::filesystem::path xdg_config_home_;
};

} // namespace korvane::testing
