/*
 * Swaps HOME and XDG_CONFIG_HOME through `setenv`/`unsetenv`, saving each old value first; the
 * destructor puts every saved value back.
 */
#include "testing/temp_home.hpp"

#include <cstdlib>

namespace korvane::testing {

HomeOverride::HomeOverride(std::optional<std::filesystem::path> const& home,
                           std::optional<std::filesystem::path> const& xdg) {
    set("HOME", home);
    set("XDG_CONFIG_HOME", xdg);
}

HomeOverride::~HomeOverride() {
    for (auto const& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

void HomeOverride::set(char const* name, std::optional<std::filesystem::path> const& value) {
    char const* old = std::getenv(name);
    // The `getenv` result is copied at once, because a later `setenv` may invalidate that pointer.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

// `dir_` is declared before `override_`, so the folder exists before HOME names it, and the
// environment is restored before the folder is removed.
TempHome::TempHome() : override_(dir_.path(), std::nullopt) {}

TempUserFolders::TempUserFolders() : home_(dir_ / "home"), xdg_config_home_(dir_ / "xdg") {
    std::filesystem::create_directory(home_);
    std::filesystem::create_directory(xdg_config_home_);
}

} // namespace korvane::testing
