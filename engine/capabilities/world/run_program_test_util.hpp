// Test-only helpers for the search tests: running a reference program (ripgrep, git) in a chosen
// folder with a clean environment and capturing what it prints, and writing fixture files.
// The child's environment is built for it alone, so the test process's own never changes.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrell::world::test_util {

// What a program printed and how it ended.
struct ProgramOutput {
    int exit_code = -1;
    std::string out;
};

// Runs `argv` (argv[0] looked up in PATH) in `cwd` with exactly `env` ("NAME=value" entries)
// plus PATH, feeding it `input` on standard input. Standard error is discarded.
inline ProgramOutput run_program(std::vector<std::string> const& argv, std::filesystem::path const& cwd,
                                 std::vector<std::string> env = {}, std::string_view input = {}) {
    int out_pipe[2];
    int in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    env.push_back("LC_ALL=C");
    std::vector<char*> args;
    for (std::string const& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int const rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(in_pipe[0]);
    ProgramOutput result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(in_pipe[1]);
        return result;
    }
    // Inputs here are small enough for the pipe, so writing first cannot block on our own read.
    std::string_view rest = input;
    while (!rest.empty()) {
        ssize_t const n = ::write(in_pipe[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
    char buffer[65536];
    for (;;) {
        ssize_t const n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Splits program output into its lines (a final line feed starts no further line).
inline std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t const newline = text.find('\n');
        lines.emplace_back(text.substr(0, newline));
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

// Writes `content` to root/relative, creating the folders on the way.
inline void write_file(std::filesystem::path const& root, std::string const& relative, std::string_view content = {}) {
    std::filesystem::path const path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ripgrep has no directory-skip predicate: the names the walking tools skip by default (and the
// engine's data folder) become exclusion globs.
inline std::vector<std::string> ripgrep_skip_dir_globs() {
    std::vector<std::string> args;
    for (char const* name :
         {"node_modules", ".git",  "target", "__pycache__", ".next",     "dist",    "build", ".cache",
          "vendor",       ".venv", "venv",   ".idea",       ".vscode",   "datalog", "logs",  "log",
          ".claude",      "runs",  "tmp",    "temp",        ".nimbrell", ".venv-*"}) {
        args.push_back("--glob");
        args.push_back(std::string("!") + name + "/");
    }
    args.insert(args.end(), {"--iglob", "!appdata/"});
    return args;
}

} // namespace nimbrell::world::test_util
