// The cost of the approval layer per tool call: one turn of 1,000 read calls (250 rounds of four)
// that the layer lets through without a question, run through the engine with the layer's four
// middlewares and without them. The provider and the tool answer at once, so the difference
// between the two is the layer's own work (the open-file guard's name test, the sensitive-read
// scan of the arguments, the write gate's tool test, the approval gate's policy question).
// Compare with --benchmark_enable_random_interleaving and several repetitions.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "engine/capabilities/tools/builtin_tools.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "testing/temp_dir.hpp"

namespace {

using korvane::async::Task;
using namespace nimbrell;

// 250 rounds of 4 calls make 1,000 calls. The provider's 251st request gets text instead of calls.
constexpr std::uint32_t kToolRounds = 250;
constexpr std::uint32_t kCallsPerBatch = 4;
constexpr std::uint32_t kCalls = kToolRounds * kCallsPerBatch;

// Returns the prepared events in order, moving each one out once, and then std::nullopt.
class InstantStream final : public ProviderStream {
public:
    explicit InstantStream(std::vector<ProviderEvent> events) : events_(std::move(events)) {}
    Task<std::optional<ProviderEvent>> next() override {
        if (next_ == events_.size()) co_return std::nullopt;
        co_return std::move(events_[next_++]);
    }

private:
    std::vector<ProviderEvent> events_;
    std::size_t next_ = 0;
};

// Reads four source files a round, each call with its own arguments, then answers.
class ReadingProvider final : public Provider {
public:
    std::string_view name() const override { return "instant"; }
    std::uint32_t context_window() const override { return 10'000'000; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {"instant"}; }
    void set_session_id(std::string) override {}
    Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&) override {
        // Counts chat requests across the turn. Rounds 1 to 250 produce four read calls each, and
        // any later request produces the final text.
        std::uint32_t const round = ++requests_;
        std::vector<ProviderEvent> events;
        if (round <= kToolRounds) {
            for (std::uint32_t i = 0; i < kCallsPerBatch; ++i) {
                // Each call has its own id and path. For example, round 3, call 1 gets id "r3c1"
                // and reads src/module_3_1.rs.
                std::string const id = "r" + std::to_string(round) + "c" + std::to_string(i);
                std::string const args = R"({"file_path":"src/module_)" + std::to_string(round) + "_" +
                                         std::to_string(i) + R"(.rs","offset":1,"limit":200})";
                events.push_back(ProviderEvent::ToolCall{ToolCall{id, "read_file", args}});
            }
        } else {
            events.push_back(ProviderEvent::TextDelta{"done"});
        }
        events.push_back(ProviderEvent::Finish{false});
        co_return std::make_unique<InstantStream>(std::move(events));
    }

private:
    std::atomic<std::uint32_t> requests_{0};
};

// A reader that answers at once: read-only, no approval, parallel safe, as read_file answers.
class InstantReader final : public Tool {
public:
    std::string name() const override { return "read_file"; }
    std::string description() const override { return "Answers at once."; }
    korvane::json::Value parameters() const override { return korvane::json::Value::object(); }
    bool is_read_only() const override { return true; }
    bool parallel_safe(std::string_view) const override { return true; }
    Task<ToolResult> execute(std::string, ToolContext) override {
        // Returns a fixed one-line result without touching the disk, so the tool's own time is
        // close to zero.
        co_return ToolResult{"", "1\tfn main() {}", {}, false};
    }
};

// Sends the user's input, then reads events until the channel closes. Stop is sent on TurnComplete
// so that the turn ends and the events close. The task is joined last, so its result is collected
// before the next turn starts.
Task<void> drive_one_turn(TurnHandle handle) {
    (void)unbounded_send_turn_control(handle.control, TurnControl::UserInput{"work", {}});
    for (;;) {
        std::optional<EngineEvent> event = co_await handle.events.recv();
        if (!event) break;
        // A host request means some call was held for a question, which would make the measurement
        // meaningless, so the benchmark aborts.
        if (event->is<EngineEvent::HostRequest>()) std::abort(); // every call must pass unasked
        if (event->is<EngineEvent::TurnComplete>())
            (void)unbounded_send_turn_control(handle.control, TurnControl::Stop{});
    }
    (void)co_await handle.task.join();
}

// The tool map is built once. Each iteration builds a new provider, whose request count starts at
// zero, and a new engine.
void run(benchmark::State& state, bool with_layer) {
    korvane::async::Runtime runtime;
    korvane::testing::TempDir workspace, home;
    auto map = new_tool_map();
    tool::register_tool(*map, std::make_shared<InstantReader>());
    std::vector<std::string> const names{"read_file"};

    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        EngineBuilder builder = engine::builder_set_tools(
            engine::builder_set_provider(engine::engine_builder_new(), std::make_shared<ReadingProvider>()),
            tool::registry_subset(*map, names));
        builder.working_dir = workspace.path();
        if (with_layer) {
            tools::ApprovalLayerSettings settings;
            // Home, working directory and workspace root all point at temporary directories, so
            // the layer sees the same paths in every iteration.
            settings.dirs.home = home.path();
            settings.working_dir = workspace.path();
            settings.workspace_roots = {workspace.path()};
            builder = tools::add_approval_layer(std::move(builder), tools::build_approval_layer(runtime, settings));
        }
        // The clock starts after the builder and layer are built, so only engine construction and
        // the turn itself are timed.
        auto const started = std::chrono::steady_clock::now();
        TurnHandle handle = engine::start_turn(runtime, engine::build_engine(std::move(builder)).value());
        auto driven = runtime.block_on(drive_one_turn(std::move(handle)));
        elapsed += std::chrono::steady_clock::now() - started;
        if (!driven) state.SkipWithError(driven.error().message.c_str());
    }
    // The mean time per turn divided by the 1,000 calls gives microseconds per call. For example,
    // 50 ms per turn is 50 µs per call.
    double const micros =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(state.iterations());
    state.counters["us_per_call"] = micros / kCalls;
}

// The layer alone: the same 1,000 calls asked of the four middlewares in order, without a turn
// around them, so the engine's own cost (and its noise on a shared machine) is left out.
Task<std::size_t> ask_layer(std::vector<std::shared_ptr<Middleware>> const& layer, std::shared_ptr<Tool> tool,
                            std::vector<ToolCall>& calls) {
    // An empty pointer, so no middleware has a host to ask.
    std::shared_ptr<PendingRequests> const no_host;
    std::size_t passed = 0;
    for (ToolCall& call : calls) {
        bool go_on = true;
        // The chain stops at the first decision that is not Continue, and that call is not counted
        // as passed.
        for (auto const& middleware : layer) {
            if (!go_on) break;
            MiddlewareDecision const decision = co_await middleware->before_tool(call, tool, no_host);
            go_on = decision.is<MiddlewareDecision::Continue>();
        }
        passed += go_on ? 1 : 0;
    }
    co_return passed;
}

void BM_LayerAloneThousandCalls(benchmark::State& state) {
    korvane::async::Runtime runtime;
    korvane::testing::TempDir workspace, home;
    tools::ApprovalLayerSettings settings;
    settings.dirs.home = home.path();
    settings.working_dir = workspace.path();
    settings.workspace_roots = {workspace.path()};
    tools::ApprovalLayer const layer = tools::build_approval_layer(runtime, settings);
    // The middlewares are asked in the same order the engine's layer uses, as listed in the file's
    // opening comment.
    std::vector<std::shared_ptr<Middleware>> const chain{layer.open_file_guard, layer.sensitive_read_gate,
                                                         layer.write_gate, layer.approval_gate};
    std::shared_ptr<Tool> const tool = std::make_shared<InstantReader>();
    std::vector<ToolCall> calls;
    for (std::uint32_t i = 0; i < kCalls; ++i)
        calls.push_back(
            ToolCall{"c" + std::to_string(i), "read_file",
                     R"({"file_path":"src/module_)" + std::to_string(i) + R"(.rs","offset":1,"limit":200})"});
    std::chrono::steady_clock::duration elapsed{};
    // The calls are prepared outside the timed loop, so each iteration measures only the
    // middlewares' answers.
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto passed = runtime.block_on(ask_layer(chain, tool, calls));
        elapsed += std::chrono::steady_clock::now() - started;
        // The run is marked as failed when block_on gives no result or when any call fails to
        // pass.
        if (!passed || *passed != kCalls) state.SkipWithError("a call did not pass the layer");
    }
    double const micros =
        std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(state.iterations());
    state.counters["us_per_call"] = micros / kCalls;
}

void BM_ReadCallsWithoutLayer(benchmark::State& state) {
    run(state, false);
}
void BM_ReadCallsWithLayer(benchmark::State& state) {
    run(state, true);
}

// Full turns are costly, so they run a fixed 5 iterations, against 50 for the layer alone.
BENCHMARK(BM_ReadCallsWithoutLayer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadCallsWithLayer)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LayerAloneThousandCalls)->Unit(benchmark::kMillisecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
