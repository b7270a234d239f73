// The `open_file` tool: shows the user a file, a folder or a web page in the desktop's default
// application (xdg-open here). Launching goes through a `DesktopOpener`, so that a host without a
// desktop refuses cleanly and tests can see what would be opened. Every call needs the user's
// approval; the guard middleware below lets a call through without asking when it opens a
// document or folder inside the workspace, or a web address when the host's settings allow them.
//
// What the guard never lets through unasked is a file that would run rather than be shown: a
// file with an execute bit or a desktop launcher (".desktop"). The agent can write such a file
// itself a moment earlier, and the desktop's opener may run it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/kernel/middleware.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::open_file {

// Reads one environment variable (none when unset); the process environment in hosts.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
[[nodiscard]] EnvLookup process_env();

// What a call opens.
struct UrlTarget {
    std::string url; // trimmed, letter case as written
};
struct PathTarget {
    std::filesystem::path path; // resolved, canonical when it exists
};
using OpenTarget = std::variant<UrlTarget, PathTarget>;

// The desktop's opener program: its name as shown and the program started.
struct Launcher {
    std::string name;
};
// Why there is no desktop to open things on.
struct Headless {
    std::string reason;
};
using DesktopKind = std::variant<Launcher, Headless>;

// The desktop of this session: headless over SSH ("running over SSH ($<name> is set)"), in CI
// ("running in CI ($<name> is set)") or without a display; "wslview" under WSL; else "xdg-open".
[[nodiscard]] DesktopKind gui_environment(EnvLookup const& env);

// How the tool reaches the desktop.
class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // "this machine's desktop via `<launcher>`" ("(headless)" when there is none).
    [[nodiscard]] virtual std::string describe() const = 0;
    // Opens the target; the result text and error flag are the call's result.
    [[nodiscard]] virtual korvane::async::Task<ToolResult> open(OpenTarget target) = 0;
};

// The desktop opener of this machine: starts the launcher found on `PATH` with the target as its
// only argument, detached, with no standard streams, and never waits for it.
[[nodiscard]] std::shared_ptr<DesktopOpener> system_opener(korvane::async::Runtime& runtime,
                                                           EnvLookup env = process_env());

// The target of a call's `file_path`: a web address when it begins "http://" or "https://" in any
// case, else the path resolved against `working_dir` (canonical when it can be made so).
[[nodiscard]] OpenTarget target_of(std::string_view file_path, std::filesystem::path const& working_dir,
                                   std::optional<std::filesystem::path> const& user_home);

// Whether the file at `path` would run rather than be shown: a regular file with an execute bit,
// or a desktop launcher (".desktop" in any case). Folders are not.
[[nodiscard]] bool is_launchable(std::filesystem::path const& path);

// The tool.
class OpenFileTool final : public Tool {
public:
    OpenFileTool(std::shared_ptr<DesktopOpener> opener, std::optional<std::filesystem::path> user_home);

    [[nodiscard]] std::string name() const override;
    [[nodiscard]] std::string description() const override;
    [[nodiscard]] korvane::json::Value parameters() const override;
    [[nodiscard]] bool requires_approval(std::string_view arguments) const override;
    [[nodiscard]] korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) override;

private:
    std::shared_ptr<DesktopOpener> opener_;
    std::optional<std::filesystem::path> user_home_;
};

// The guard's settings, fixed when it is built.
struct GuardSettings {
    std::filesystem::path working_dir;
    std::vector<std::filesystem::path> workspace_roots; // made canonical by the guard
    std::optional<std::filesystem::path> user_home;
    bool allow_web_addresses = false; // the host's setting: open model-chosen addresses unasked
    std::chrono::milliseconds check_limit{3000};
};

// Whether a call's arguments name an existing document or folder inside the roots (the canonical
// working folder when there are none) that would be shown, not run. Blocking.
[[nodiscard]] bool target_inside_workspace(std::string_view arguments, GuardSettings const& settings);

// Approves open_file calls that need no question (see the header comment); every other call is
// left to the approval gate.
class OpenFileGuard final : public Middleware {
public:
    OpenFileGuard(korvane::async::Runtime& runtime, GuardSettings settings);

    [[nodiscard]] korvane::async::Task<MiddlewareDecision>
    before_tool(ToolCall& call, std::shared_ptr<Tool> const& tool,
                std::shared_ptr<PendingRequests> const& host_requests) override;

private:
    korvane::async::Runtime* runtime_;
    std::shared_ptr<GuardSettings const> settings_;
};

// A new guard; the workspace folders are made canonical here.
[[nodiscard]] std::shared_ptr<OpenFileGuard> approval_guard_new(korvane::async::Runtime& runtime,
                                                                GuardSettings settings);

} // namespace nimbrell::open_file
