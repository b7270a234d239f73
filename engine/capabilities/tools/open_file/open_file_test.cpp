/*
 * Tests the order in which desktop sessions are classified, using environments built from maps,
 * and tests target parsing and launchability on real files in a temporary folder. The system
 * opener is tested end to end: an `xdg-open` script on a `PATH` limited to the temporary folder
 * writes its first argument into a named pipe, and `received` reads that argument back.
 */
#include "engine/capabilities/tools/open_file/open_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "base/async/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::open_file {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;

// Names missing from the map are unset. An empty value is present, which `gui_environment` treats
// as unset.
EnvLookup env_of(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto const found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// The path is built as JSON, so spaces and quotes in it are escaped.
std::string args(std::string const& path) {
    return Value{{"file_path", path}}.dump();
}

TEST(OpenFileDesktop, HeadlessReasonsInTheirOrder) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string kind; // the launcher, or "headless: <reason>"
    };
    // The third case sets DISPLAY, SSH_CONNECTION and CI together and expects the SSH reason,
    // because SSH is checked first. The WSL case has no display and still gets "wslview".
    Case const cases[] = {
        {{{"DISPLAY", ":0"}}, "xdg-open"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"CI", ""}}, "xdg-open"}, // an empty CI is no CI
        {{{"DISPLAY", ":0"}, {"SSH_CONNECTION", "1.2.3.4 5 6.7.8.9 22"}, {"CI", "1"}},
         "headless: running over SSH ($SSH_CONNECTION is set)"},
        {{{"DISPLAY", ":0"}, {"SSH_TTY", "/dev/pts/1"}}, "headless: running over SSH ($SSH_TTY is set)"},
        {{{"DISPLAY", ":0"}, {"GITLAB_CI", "true"}}, "headless: running in CI ($GITLAB_CI is set)"},
        {{{"WSL_DISTRO_NAME", "Debian"}}, "wslview"},
        {{}, "headless: no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset)"},
    };
    for (Case const& c : cases) {
        DesktopKind const kind = gui_environment(env_of(c.env));
        std::string const shown = std::holds_alternative<Launcher>(kind)
                                      ? std::get<Launcher>(kind).name
                                      : "headless: " + std::get<Headless>(kind).reason;
        EXPECT_EQ(shown, c.kind);
    }
}

TEST(OpenFileTarget, AddressesPathsAndLinks) {
    korvane::testing::TempDir dir;
    // The root is made canonical so that expected paths match the canonical paths `target_of`
    // produces.
    fs::path const root = fs::canonical(dir.path());
    std::ofstream(root / "real.txt") << "x";
    fs::create_symlink(root / "real.txt", root / "link.txt");

    OpenTarget const address = target_of("  HTTPS://Example.com/Path  ", root, std::nullopt);
    auto const* url = std::get_if<UrlTarget>(&address);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->url, "HTTPS://Example.com/Path");
    // "http:/x" has only one slash, so it is not a web address; it names a missing file and stays
    // unresolved under the root.
    OpenTarget const single_slash = target_of("http:/x", root, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PathTarget>(single_slash));
    EXPECT_EQ(std::get<PathTarget>(single_slash).path, root / "http:/x");
    EXPECT_EQ(std::get<PathTarget>(target_of("link.txt", root, std::nullopt)).path, root / "real.txt");
    EXPECT_EQ(std::get<PathTarget>(target_of("~/notes", root, fs::path("/home/u"))).path, fs::path("/home/u/notes"));
}

TEST(OpenFileTarget, ProgramsAndLaunchersAreLaunchable) {
    korvane::testing::TempDir dir;
    fs::path const root = dir.path();
    std::ofstream(root / "doc.pdf") << "%PDF";
    std::ofstream(root / "run.sh") << "#!/bin/sh\n";
    ::chmod((root / "run.sh").c_str(), 0744);
    std::ofstream(root / "App.DESKTOP") << "[Desktop Entry]\n";
    EXPECT_FALSE(is_launchable(root / "doc.pdf"));
    EXPECT_FALSE(is_launchable(root));
    EXPECT_TRUE(is_launchable(root / "run.sh"));
    // The ".DESKTOP" suffix matches because the name is lowered before the check.
    EXPECT_TRUE(is_launchable(root / "App.DESKTOP"));
}

class SystemOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = fs::canonical(dir_.path());
        fifo_ = bin_ / "opened";
        // A named pipe lets the test block until the script has written, with no polling of a
        // file.
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // A stand-in for the desktop's opener: it hands its argument to the test through the pipe.
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << fifo_.string() << "'\n";
        ::chmod((bin_ / "xdg-open").c_str(), 0755);
        std::ofstream(bin_ / "doc.txt") << "x";
    }

    // What the stand-in received, read as soon as it writes it.
    std::string received() {
        // Opening the read end non-blocking returns at once even before the script has opened the
        // pipe for writing.
        int const fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        std::string text;
        pollfd waiting{fd, POLLIN, 0};
        // Each wait lasts at most 10 seconds. A read of 0 bytes with nothing received means no
        // writer yet, so waiting goes on; after data, it means the writer has closed.
        while (::poll(&waiting, 1, 10'000) > 0) {
            char buffer[256];
            ssize_t const n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 && !text.empty()) {
                break; // the writer closed
            }
        }
        ::close(fd);
        return text;
    }

    ToolResult run(OpenFileTool& tool, std::string const& arguments) {
        ToolContext context;
        context.working_dir = bin_;
        auto result = runtime_.block_on(tool.execute(arguments, context));
        EXPECT_TRUE(result.has_value());
        // A task that produced no value is already flagged above, and an empty result is returned
        // so the test can continue.
        return result ? *result : ToolResult{};
    }

    korvane::testing::TempDir dir_;
    fs::path bin_, fifo_;
    korvane::async::Runtime runtime_;
};

TEST_F(SystemOpenerTest, DocumentsAndAddressesGoToXdgOpen) {
    // `PATH` holds only the temporary folder, so the script there is the launcher that gets found.
    OpenFileTool tool(system_opener(runtime_, env_of({{"PATH", bin_.string()}, {"DISPLAY", ":0"}})), std::nullopt);
    ToolResult const opened = run(tool, args("doc.txt"));
    // "doc.txt" is resolved against `bin_`, the working folder, and the launcher receives the
    // absolute path.
    EXPECT_EQ(received(), (bin_ / "doc.txt").string());
    EXPECT_FALSE(opened.is_error);
    EXPECT_EQ(opened.output, "Opened " + (bin_ / "doc.txt").string() + " via `xdg-open`.");

    // The surrounding spaces are trimmed before the target reaches the launcher.
    ToolResult const url = run(tool, args(" https://example.com/a?b "));
    EXPECT_EQ(received(), "https://example.com/a?b");
    EXPECT_EQ(url.output, "Opened URL `https://example.com/a?b` via `xdg-open`.");
}

TEST_F(SystemOpenerTest, FailuresSayWhyAndHandThePathBack) {
    std::string const doc = (bin_ / "doc.txt").string();
    // SSH_TTY makes this session headless even though `xdg-open` is on `PATH`.
    OpenFileTool headless(system_opener(runtime_, env_of({{"PATH", bin_.string()}, {"SSH_TTY", "/dev/pts/3"}})),
                          std::nullopt);
    EXPECT_EQ(
        run(headless, args("doc.txt")).output,
        "open_file: cannot open in GUI: running over SSH ($SSH_TTY is set).\n\nFile path for manual viewing:\n  " +
            doc);
    EXPECT_EQ(run(headless, args("http://h/")).output,
              "open_file: cannot open URL in GUI: running over SSH ($SSH_TTY is set).\n\nURL for manual access:\n  "
              "http://h/");
    // Existence is checked before the desktop.
    EXPECT_EQ(run(headless, args("missing.txt")).output,
              "open_file: file not found: " + (bin_ / "missing.txt").string());

    // With `PATH` pointing at a folder that does not exist, the launcher lookup fails and the
    // message is ENOENT's text.
    OpenFileTool no_launcher(system_opener(runtime_, env_of({{"PATH", "/nonexistent"}, {"DISPLAY", ":0"}})),
                             std::nullopt);
    ToolResult const failed = run(no_launcher, args("doc.txt"));
    EXPECT_TRUE(failed.is_error);
    EXPECT_EQ(failed.output, "open_file: failed to launch `xdg-open`: No such file or directory.\n\nFile path for "
                             "manual viewing:\n  " +
                                 doc);
    // A misnamed field fails parsing before any path is looked at.
    ToolResult const invalid = run(no_launcher, R"({"file":"a"})");
    EXPECT_TRUE(invalid.is_error);
    EXPECT_TRUE(invalid.output.starts_with("open_file: invalid arguments: missing field `file_path`"))
        << invalid.output;
    EXPECT_TRUE(invalid.output.ends_with(". Expected {\"file_path\":\"<path>\"}.")) << invalid.output;
    // An empty environment has no display, so `describe` shows the headless name.
    EXPECT_EQ(system_opener(runtime_, env_of({}))->describe(), "this machine's desktop via `(headless)`");
}

} // namespace
} // namespace nimbrell::open_file
