// The shell tool's cost per call against a bare spawn, and output cleaning throughput.
//
//   shell_tool_bench --benchmark_enable_random_interleaving --benchmark_repetitions=5
//
// BM_ShellToolTrue runs `true` through the bash tool (runner, pipes, readers, exit watcher, result
// text); BM_BareSpawnTrue is posix_spawn of `bash -c true` and a waitpid from the same process,
// the floor any tool call pays. BM_CleanOutput cleans a 50 MB colourful build log (escape
// sequences on most lines, carriage-return progress lines).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/bash/bash_tool.hpp"
#include "engine/capabilities/tools/bash/executable_lookup.hpp"
#include "engine/capabilities/tools/bash/output_clean.hpp"

extern char** environ;

namespace {

void BM_ShellToolTrue(benchmark::State& state) {
    korvane::async::Runtime runtime;
    nimbrell::bash::BashTool tool(nimbrell::bash::attach_default_shell({}, runtime));
    for (auto _ : state) {
        auto result = runtime.block_on(tool.execute(R"({"command":"true"})", nimbrell::ToolContext{}));
        if (!result || result->output != "(no output)") state.SkipWithError("the tool call failed");
    }
}
BENCHMARK(BM_ShellToolTrue)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_BareSpawnTrue(benchmark::State& state) {
    std::string const bash = nimbrell::bash::discover_git_bash().value_or("/bin/bash").string();
    char const* argv[] = {bash.c_str(), "-c", "true", nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, bash.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BareSpawnTrue)->Iterations(500)->Unit(benchmark::kMillisecond);

std::string colourful_log(std::size_t bytes) {
    std::string log;
    log.reserve(bytes + 256);
    for (std::size_t i = 0; log.size() < bytes; ++i) {
        switch (i % 4) {
            case 0:
                log += "\x1B[1;32m   Compiling\x1B[0m korvane-module-" + std::to_string(i) + " v0.1.0 (/src/m)\n";
                break;
            case 1:
                log += "\x1B[33mwarning\x1B[0m: unused variable `x` in src/lib.rs:" + std::to_string(i) + "\n";
                break;
            case 2:
                log += "[ 10%] building\r[ 50%] building\r[100%] built target " + std::to_string(i) + "\n";
                break;
            default:
                log += "plain output line with some text and numbers " + std::to_string(i) + "\n";
                break;
        }
    }
    return log;
}

void BM_CleanOutput(benchmark::State& state) {
    std::string const log = colourful_log(50u << 20);
    for (auto _ : state) benchmark::DoNotOptimize(nimbrell::bash::clean_output(log));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_CleanOutput)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
