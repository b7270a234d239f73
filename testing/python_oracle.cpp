/*
 * Spawns python3 with its standard output, and optionally standard error, sent into a pipe. It
 * reads everything written until the pipe reaches end of file, then reaps the child. python_lines
 * builds on this: it writes its inputs to a temporary file, passes that path, and splits the
 * output at line feeds.
 */
#include "testing/python_oracle.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/temp_dir.hpp"

extern char** environ;

namespace korvane::testing {

std::string run_python(std::string_view script, std::vector<std::string> const& args, bool with_errors) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. Only the dup2 copies survive there, because
    // dup2 clears that flag on the new descriptor.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    if (with_errors) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);

    // The child gets our environment plus the encoding, so that python prints UTF-8 whatever the
    // locale says.
    std::vector<std::string> env_texts{"PYTHONIOENCODING=utf-8"};
    // Any inherited PYTHONIOENCODING is skipped, so the utf-8 entry put first is the only one.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("PYTHONIOENCODING=")) env_texts.emplace_back(*entry);
    std::vector<char*> env;
    for (auto& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);

    std::vector<std::string> argv_texts{"python3", "-c", std::string(script)};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp looks python3 up on PATH and uses the environment built above.
    int const spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            ssize_t const n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        int status = 0;
        // Reaps the child, retrying on EINTR. Its exit status is not looked at.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pipe_fds[0]);
    return out;
}

std::vector<std::string> python_lines(std::string_view script, std::span<std::string const> lines) {
    TempDir dir;
    {
        std::ofstream file(dir / "in.txt", std::ios::binary);
        for (auto const& line : lines) file << line << '\n';
    }
    std::string const all = run_python(script, {(dir / "in.txt").string()});
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(all.substr(start, end - start));
    return out;
}

} // namespace korvane::testing
