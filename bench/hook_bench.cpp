// The cost hook commands add to a tool call.
//
//   hook_bench --benchmark_enable_random_interleaving --benchmark_repetitions=5
//
// BM_MatchingHookTrue runs the before-call and after-call steps of a call with one matching
// PreToolUse hook whose command is `true` (payload, /bin/sh with three pipes, collection, decoding,
// reading the answer); BM_BareSpawnShTrue is posix_spawn of `sh -c true` and a waitpid from the
// same process, the floor any hook run pays. BM_NoMatchingHook runs both steps with hooks that do
// not match the call (a PreToolUse hook for another tool and a Stop hook) and BM_EmptyMiddleware
// the same two awaited steps of a middleware that does nothing; the difference is what configured
// but unmatched hooks add per call.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/cc_hooks/cc_hooks.hpp"

extern char** environ;

namespace {

using nimbrell::cc_hooks::ConfiguredHook;
using nimbrell::cc_hooks::HookEvent;
namespace async = korvane::async;

ConfiguredHook hook(HookEvent event, std::string command, std::optional<std::string> matcher = std::nullopt) {
    return ConfiguredHook{std::move(command), std::move(matcher), std::nullopt, 10000, event};
}

class EmptyMiddleware final : public nimbrell::Middleware {
public:
    async::Task<nimbrell::MiddlewareDecision> before_tool(nimbrell::ToolCall&, std::shared_ptr<nimbrell::Tool> const&,
                                                          std::shared_ptr<nimbrell::PendingRequests> const&) override {
        co_return nimbrell::MiddlewareDecision::Continue{};
    }
};

// Awaits both steps of one call per iteration, all inside one task.
async::Task<void> steps(benchmark::State& state, nimbrell::Middleware& middleware) {
    nimbrell::ToolCall call{"call-1", "read_file", R"({"file_path":"src/main.cpp"})"};
    std::shared_ptr<nimbrell::Tool> const no_tool;
    std::shared_ptr<nimbrell::PendingRequests> const no_host;
    for (auto _ : state) {
        nimbrell::MiddlewareDecision decision = co_await middleware.before_tool(call, no_tool, no_host);
        benchmark::DoNotOptimize(decision);
        nimbrell::ToolResult result{"call-1", "the file's text", {}, false};
        std::optional<std::string> note = co_await middleware.after_tool(result, no_tool);
        benchmark::DoNotOptimize(note);
    }
}

void run_steps(benchmark::State& state, nimbrell::Middleware& middleware, async::Runtime& runtime) {
    if (!runtime.block_on(steps(state, middleware))) state.SkipWithError("the steps failed");
}

void BM_MatchingHookTrue(benchmark::State& state) {
    async::Runtime runtime;
    nimbrell::cc_hooks::CcHooks hooks(runtime, {hook(HookEvent::PreToolUse, "true", "read_file")}, "/tmp");
    run_steps(state, hooks, runtime);
}
BENCHMARK(BM_MatchingHookTrue)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_BareSpawnShTrue(benchmark::State& state) {
    char const* argv[] = {"/bin/sh", "-c", "true", nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BareSpawnShTrue)->Iterations(500)->Unit(benchmark::kMillisecond);

void BM_NoMatchingHook(benchmark::State& state) {
    async::Runtime runtime;
    nimbrell::cc_hooks::CcHooks hooks(
        runtime, {hook(HookEvent::PreToolUse, "true", "bash|mcp__*"), hook(HookEvent::Stop, "true")}, "/tmp");
    run_steps(state, hooks, runtime);
}
BENCHMARK(BM_NoMatchingHook)->Unit(benchmark::kNanosecond);

void BM_EmptyMiddleware(benchmark::State& state) {
    async::Runtime runtime;
    EmptyMiddleware middleware;
    run_steps(state, middleware, runtime);
}
BENCHMARK(BM_EmptyMiddleware)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
