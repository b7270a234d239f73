/*
 * Table tests of the open guard: single argument words, then whole commands. Commands go through
 * command_segments::any, so one segment that opens a local page is enough for "npm run build &&
 * open dist/index.html".
 */
#include "desktop/forms/command_segments.hpp"
#include "desktop/forms/open_guard.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

struct Case {
    char const* text;
    bool expected;
};

// Includes near misses: a host that only starts with "localhost", and "localhost" appearing only
// in a query.
TEST(OpenGuard, LocalPageTargets) {
    std::vector<Case> const cases{
        {"http://localhost:3000/", true},
        {"HTTPS://LOCALHOST", true},
        {"http://app.localhost/x", true},
        {"http://127.0.0.1:8080", true},
        {"http://0.0.0.0", true},
        {"http://[::1]:5173/index", true},
        {"http://user@localhost/", true},
        {"http://localhost.example.com/", false},
        {"https://example.com/index.html", false},
        {"http://example.com?next=localhost", false},
        {"'index.html'", true},
        {"docs/Report.HTM/", true},
        {"file:///tmp/page.html", true},
        {"file:///tmp/page.pdf", false},
        {"index.htmlx", false},
        {"", false},
    };
    for (Case const& c : cases) EXPECT_EQ(open_guard::is_local_page_target(c.text), c.expected) << c.text;
}

// "cmd /c report.html" lacks "start", "python -m webbrowser" has no page argument, and "Firefox"
// fails the case-sensitive program match.
TEST(OpenGuard, CommandsThatOpenLocalPages) {
    std::vector<Case> const cases{
        {"python3 -m webbrowser http://localhost:8000", true},
        {"xdg-open index.html", true},
        {"python3 -m pip list", false},
        {"open https://example.com", false},
        {"cmd /c START report.html", true},
        {"cmd /c report.html", false},
        {"firefox file:///srv/site/index.html", true},
        {"Firefox index.html", false},
        {"sudo -E xdg-open index.html", false},
        {"nohup chromium http://127.0.0.1:3000 &", true},
        {"python -m webbrowser", false},
        {"python3 index.html -m webbrowser", true},
        {"python3 -m http.server index.html", false},
        {"cat index.html", false},
        {"npm run build && open dist/index.html", true},
        {"wslview", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(command_segments::any(c.text, open_guard::opens_file_command), c.expected) << c.text;
}

} // namespace
} // namespace korvane
