// Where the application keeps its files: the isolated desktop home "<profile>/.config/korvane" and
// the engine's folder settings. Start-up points `NIMBRELL_HOME` at the desktop home, so the engine
// home and the desktop home are normally one folder; a user may point the engine elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app_paths {

// The engine's folder settings handed to every session engine.
struct EngineDirs {
    std::filesystem::path home;                 // the engine home
    std::string project_dir_name = ".nimbrell"; // the engine's folder inside a project
    std::string home_dir_name = ".nimbrell";    // the engine's folder as found in a user profile
    friend bool operator==(EngineDirs const&, EngineDirs const&) = default;
};

// "<profile>/.config/korvane", the profile being $HOME (the password database when HOME is unset
// or empty, "." when neither knows it). Creates nothing.
[[nodiscard]] std::filesystem::path desktop_home_dir();

// The engine home given the value of `NIMBRELL_HOME` (none when unset): the value when it is
// valid UTF-8 and not empty, else `desktop_home`. An empty value would otherwise put the
// application's files into whatever folder the process happens to run in.
[[nodiscard]] std::filesystem::path engine_home_from(std::optional<std::string_view> nimbrell_home,
                                                     std::filesystem::path const& desktop_home);

// The engine home of this process (`NIMBRELL_HOME`, else the desktop home).
[[nodiscard]] std::filesystem::path engine_home();

// The engine's folder settings of this process.
[[nodiscard]] EngineDirs nimbrell_dir();

} // namespace korvane::app_paths
