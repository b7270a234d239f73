/*
 * Turns a call's `file_path` into either a web address or a resolved path, then checks that the
 * path exists and that the session has a desktop, and starts the launcher found on `PATH` through
 * a short-lived detached shell. Every failure is reported together with the path or address, so
 * the user can open it by hand. The opener keeps its `EnvLookup` and calls `gui_environment` again
 * on each `describe` and `open`, so the launcher it picks follows the environment at the time of
 * the call. The guard sends the same arguments through `target_of` on the blocking pool. It
 * approves only a canonical target under a canonical workspace root that is not launchable, or a
 * web address the settings allow; a timeout or a false check leaves the call to the approval gate.
 */
#include "engine/capabilities/tools/open_file/open_file.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/async/race.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/tools/approval/write_approval.hpp"
#include "engine/capabilities/tools/args/file_args.hpp"
#include "engine/capabilities/tools/args/tool_args.hpp"
#include "engine/capabilities/tools/bash/executable_lookup.hpp"
#include "engine/capabilities/tools/tool_support.hpp"
#include "engine/capabilities/world/tool_paths.hpp"

// The spawned shell inherits this process's real environment, not the `EnvLookup`; only the
// launcher's lookup on `PATH` uses the lookup.
extern char** environ;

namespace nimbrell::open_file {

namespace fs = std::filesystem;
using korvane::async::Task;

namespace {

constexpr std::string_view tool_name = "open_file";
constexpr std::string_view headless_name = "(headless)";
constexpr std::string_view inside_reason = "open_file target is inside the workspace";

// A variable set to the empty string counts as unset, so `CI=""` does not make the session
// headless.
bool is_set(EnvLookup const& env, std::string_view name) {
    std::optional<std::string> const value = env(name);
    return value && !value->empty();
}

// Whether the trimmed `text` is a web address ("http://" or "https://" in any case).
bool is_web_address(std::string_view text) {
    std::string const lowered = korvane::text::ascii_lower(text.substr(0, 8));
    return (text.size() >= 7 && lowered.starts_with("http://")) ||
           (text.size() >= 8 && lowered.starts_with("https://"));
}

// Starts `program` with `argument` detached from this process: a shell starts it in the
// background, with standard streams on /dev/null, and ends at once, so the launcher is nobody's
// child to wait for and leaves no zombie, however long it runs. The argument reaches it as a
// positional parameter, never as shell text. The error text when it cannot be started.
Task<std::optional<std::string>> launch_detached(korvane::async::Runtime& runtime, fs::path program,
                                                 std::string argument) {
    std::string shell = "/bin/sh";
    std::string flag = "-c";
    // Under `sh -c`, the first operand after the script becomes `$0` and the next becomes `$1`, so
    // the program path and the target arrive as quoted expansions and are never parsed as shell
    // code. The trailing `&` lets the shell exit while the launcher keeps running.
    std::string script = "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &";
    std::string program_text = program.string();
    char* argv[] = {shell.data(), flag.data(), script.data(), program_text.data(), argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The shell's own streams go to /dev/null as well: standard input read-only, output and error
    // write-only.
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The shell starts in a new session, apart from this process's session and terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    int const failed = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // `posix_spawn` returns an error number instead of setting errno, and that number's message
    // becomes the error text.
    if (failed != 0) co_return std::generic_category().message(failed);
    // This waits only for the shell, which exits as soon as it has put the launcher in the
    // background. The wait is retried when a signal interrupts it, and it runs on the blocking
    // pool because `waitpid` blocks.
    auto reap = [pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    };
    int const status = co_await runtime.run_blocking(std::move(reap));
    // A shell killed by a signal or exiting non-zero is reported as an error. The launcher's own
    // outcome is never observed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return std::string("the launcher's shell failed");
    co_return std::nullopt;
}

class SystemOpener final : public DesktopOpener {
public:
    SystemOpener(korvane::async::Runtime& runtime, EnvLookup env) : runtime_(&runtime), env_(std::move(env)) {}

    // The launcher name is derived again on each call from the stored environment.
    std::string describe() const override {
        DesktopKind const kind = gui_environment(env_);
        Launcher const* launcher = std::get_if<Launcher>(&kind);
        return "this machine's desktop via `" + (launcher ? launcher->name : std::string(headless_name)) + "`";
    }

    // A web address skips the existence check. A path is checked for existence before the desktop,
    // so a missing file reports "not found" even when the session is headless.
    Task<ToolResult> open(OpenTarget target) override {
        DesktopKind const kind = gui_environment(env_);
        if (UrlTarget const* url = std::get_if<UrlTarget>(&target)) {
            if (Headless const* headless = std::get_if<Headless>(&kind)) {
                co_return tool_support::error_result("open_file: cannot open URL in GUI: " + headless->reason +
                                                     ".\n\nURL for manual access:\n  " + url->url);
            }
            // The `Headless` case has already returned, so the variant must hold a `Launcher`
            // here.
            std::string const& launcher = std::get<Launcher>(kind).name;
            std::optional<std::string> const error = co_await start(launcher, url->url);
            if (error) {
                co_return tool_support::error_result("open_file: failed to launch `" + launcher + "` to open URL: " +
                                                     *error + ".\n\nURL for manual access:\n  " + url->url);
            }
            co_return tool_support::ok_result("Opened URL `" + url->url + "` via `" + launcher + "`.");
        }
        // `PathTarget` is the only other alternative of `OpenTarget`.
        fs::path const& path = std::get<PathTarget>(target).path;
        std::string const shown = tool_paths::to_slash_path(path);
        std::error_code status_error;
        (void)fs::status(path, status_error);
        if (status_error) co_return tool_support::error_result("open_file: file not found: " + shown);
        if (Headless const* headless = std::get_if<Headless>(&kind)) {
            co_return tool_support::error_result("open_file: cannot open in GUI: " + headless->reason +
                                                 ".\n\nFile path for manual viewing:\n  " + shown);
        }
        std::string const& launcher = std::get<Launcher>(kind).name;
        // The launcher receives the native path string, which is canonical whenever `target_of`
        // could make it so.
        std::optional<std::string> const error = co_await start(launcher, path.string());
        if (error) {
            co_return tool_support::error_result("open_file: failed to launch `" + launcher + "`: " + *error +
                                                 ".\n\nFile path for manual viewing:\n  " + shown);
        }
        co_return tool_support::ok_result("Opened " + shown + " via `" + launcher + "`.");
    }

private:
    // The launcher is looked up in the `PATH` from `env_`, or in an empty string when `PATH` is
    // unset. When it is not found, the error is ENOENT's message ("No such file or directory").
    Task<std::optional<std::string>> start(std::string launcher, std::string argument) {
        std::optional<std::string> const path = env_("PATH");
        std::optional<fs::path> program = bash::find_in_path(launcher, path.value_or(""));
        if (!program) co_return std::generic_category().message(ENOENT);
        std::optional<std::string> error =
            co_await launch_detached(*runtime_, std::move(*program), std::move(argument));
        co_return error;
    }

    // The runtime is not owned and must outlive the opener.
    korvane::async::Runtime* runtime_;
    EnvLookup env_;
};

} // namespace

// Each lookup reads the environment at the moment of the call; nothing is captured when the lookup
// is built.
EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        char const* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// Checks run in a fixed order: SSH first, then CI, then WSL, then the display. For example,
// DISPLAY=:0 together with SSH_CONNECTION and CI=1 gives the SSH reason. Under WSL, "wslview" is
// chosen whether or not a display is set.
DesktopKind gui_environment(EnvLookup const& env) {
    for (std::string_view name : {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"})
        if (is_set(env, name)) return Headless{"running over SSH ($" + std::string(name) + " is set)"};
    for (std::string_view name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILDKITE"})
        if (is_set(env, name)) return Headless{"running in CI ($" + std::string(name) + " is set)"};
    if (is_set(env, "WSL_DISTRO_NAME")) return Launcher{"wslview"};
    if (!is_set(env, "DISPLAY") && !is_set(env, "WAYLAND_DISPLAY"))
        return Headless{"no graphical display ($DISPLAY and $WAYLAND_DISPLAY are unset)"};
    return Launcher{"xdg-open"};
}

std::shared_ptr<DesktopOpener> system_opener(korvane::async::Runtime& runtime, EnvLookup env) {
    return std::make_shared<SystemOpener>(runtime, std::move(env));
}

// The text is trimmed before both checks, and a web address keeps its letter case. A path is
// resolved (`~` uses `user_home`) and made canonical, which follows links. When canonicalisation
// fails, as it does for a missing file, the resolved path is kept so that `open` can report it.
OpenTarget target_of(std::string_view file_path, fs::path const& working_dir,
                     std::optional<fs::path> const& user_home) {
    std::string_view const trimmed = korvane::text::trim(file_path);
    if (is_web_address(trimmed)) return UrlTarget{std::string(trimmed)};
    fs::path resolved = tool_paths::resolve_path(trimmed, working_dir, user_home);
    std::error_code error;
    fs::path canonical = fs::canonical(resolved, error);
    return PathTarget{error ? std::move(resolved) : std::move(canonical)};
}

bool is_launchable(fs::path const& path) {
    // The name check needs no file: a ".desktop" name in any case counts even when the file is
    // missing.
    std::string const name = korvane::text::ascii_lower(path.filename().string());
    if (name.ends_with(".desktop")) return true;
    struct stat info {};
    // `stat` follows links, so a link to an executable counts as one. A path that cannot be
    // statted is not launchable.
    if (::stat(path.c_str(), &info) != 0) return false;
    // Folders fail the regular-file test. Any one of the user, group or other execute bits is
    // enough.
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

OpenFileTool::OpenFileTool(std::shared_ptr<DesktopOpener> opener, std::optional<fs::path> user_home)
    : opener_(std::move(opener)), user_home_(std::move(user_home)) {}

std::string OpenFileTool::name() const {
    return std::string(tool_name);
}

std::string OpenFileTool::description() const {
    return "Open a local file, directory, or URL in the user's default GUI application — a browser for HTML/URLs, an "
           "image viewer for PNG/JPG, a PDF reader for PDF, or the OS file manager for directories. Supports http:// "
           "and https:// URLs (opens in the default browser). USE ONLY when the user asks to preview/open/view a file "
           "or directory, or when previewing is the obvious next step AND you have asked first — do NOT auto-open "
           "after every write_file/edit_file. Prefer this tool over shelling out to `open`, `xdg-open`, `start`, or "
           "`wslview`. Cross-platform dispatch is built in; headless / SSH / CI sessions refuse with a clear reason "
           "so you can give the user the path instead of pretending a window opened.";
}

korvane::json::Value OpenFileTool::parameters() const {
    using korvane::json::Value;
    Value properties = Value::object();
    properties["file_path"] = Value{{"type", "string"},
                                    {"description", "File or directory path to open, or an http:// / https:// URL. "
                                                    "Absolute, or relative to the working directory. Must exist (for "
                                                    "file paths)."}};
    Value schema = Value::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = Value::array({"file_path"});
    return schema;
}

// Every call asks; the only way a call skips the question is the guard's `Approve` decision.
bool OpenFileTool::requires_approval(std::string_view) const {
    return true;
}

Task<ToolResult> OpenFileTool::execute(std::string arguments, ToolContext context) {
    // A local copy of the shared pointer keeps the opener alive in the coroutine frame across the
    // `co_await` below.
    std::shared_ptr<DesktopOpener> const opener = opener_;
    auto args = tool_args::parse<Args>(arguments);
    if (!args) {
        co_return tool_support::invalid_arguments(tool_name, args.error().text(),
                                                  ". Expected {\"file_path\":\"<path>\"}.");
    }
    // When `refuse_nul_path` returns a result, that result is the call's answer and nothing is
    // resolved.
    if (auto refused = tool_support::refuse_nul_path(tool_name, "file_path", args->file_path))
        co_return std::move(*refused);
    OpenTarget target = target_of(args->file_path, context.working_dir, user_home_);
    ToolResult result = co_await opener->open(std::move(target));
    co_return result;
}

bool target_inside_workspace(std::string_view arguments, GuardSettings const& settings) {
    auto args = tool_args::parse<Args>(arguments);
    // Unparsable arguments are not approved, so the gate asks.
    if (!args) return false;
    OpenTarget const target = target_of(args->file_path, settings.working_dir, settings.user_home);
    if (std::holds_alternative<UrlTarget>(target)) return settings.allow_web_addresses;
    fs::path const& path = std::get<PathTarget>(target).path;
    std::error_code error;
    // This is a second canonicalisation, because `target_of` returns the uncanonical resolved path
    // when a file is missing, and such a path fails here.
    fs::path const canonical = fs::canonical(path, error);
    if (error) return false; // missing: asked, like anything outside
    std::vector<fs::path> roots = settings.workspace_roots;
    // With no configured roots, the canonical working folder is the only root.
    if (roots.empty()) {
        fs::path working = fs::canonical(settings.working_dir, error);
        if (error) return false;
        roots.push_back(std::move(working));
    }
    // Paths are compared component by component, not as string prefixes. For example, root /a/work
    // and target /a/workshop/x differ at "workshop" versus "work", so the result is false. A
    // target equal to the root itself counts as inside.
    bool const inside = std::any_of(roots.begin(), roots.end(), [&](fs::path const& root) {
        auto p = canonical.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++p)
            if (p == canonical.end() || *p != *r) return false;
        return true;
    });
    // Even inside the workspace, a file that would run is left to the approval gate.
    return inside && !is_launchable(canonical);
}

OpenFileGuard::OpenFileGuard(korvane::async::Runtime& runtime, GuardSettings settings) : runtime_(&runtime) {
    // Roots are made canonical once, here, because the per-call check compares them against
    // canonical targets.
    settings.workspace_roots = write_approval::canonical_unique(settings.workspace_roots);
    settings_ = std::make_shared<GuardSettings const>(std::move(settings));
}

Task<MiddlewareDecision> OpenFileGuard::before_tool(ToolCall& call, std::shared_ptr<Tool> const&,
                                                    std::shared_ptr<PendingRequests> const&) {
    // Calls to any other tool pass through untouched.
    if (call.name != tool_name) co_return MiddlewareDecision::Continue{};
    std::shared_ptr<GuardSettings const> settings = settings_;
    // The arguments and a shared settings pointer are copied into the check, so the blocking work
    // does not refer to the call or the guard.
    auto check = [arguments = call.arguments, settings] { return target_inside_workspace(arguments, *settings); };
    auto checked = runtime_->spawn(runtime_->run_blocking(std::move(check)));
    // The wait is bounded by `check_limit` on the runtime's clock; a slow disk falls back to
    // asking.
    auto joined = co_await korvane::async::with_timeout(runtime_->clock(), settings->check_limit, checked.join());
    // Approval needs three things to hold: the check finished within the limit, the spawned task
    // produced a value, and that value is true.
    if (joined && *joined && **joined) co_return MiddlewareDecision::Approve{std::string(inside_reason)};
    co_return MiddlewareDecision::Continue{};
}

std::shared_ptr<OpenFileGuard> approval_guard_new(korvane::async::Runtime& runtime, GuardSettings settings) {
    return std::make_shared<OpenFileGuard>(runtime, std::move(settings));
}

} // namespace nimbrell::open_file
