// The application's entry: prepares the process (environment, the isolated home and its folders,
// the start-up log) before any thread runs, keeps to one instance per home, then shows the window
// or, with `--serve` or without a display, serves the page and the bridge on 127.0.0.1.
#pragma once

namespace korvane::app_entry {

// Runs the application; the process's exit code.
[[nodiscard]] int run(int argc, char** argv);

} // namespace korvane::app_entry
