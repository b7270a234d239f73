// The engine's own cost of a long turn: a provider and tools that answer at once, so that all the
// time measured is the turn loop's (request building, streaming, batches, events, the turn task's
// control loop). One turn runs 1,000 rounds, 999 of them with a batch of four tool calls; the host
// side reads every event. Reported per round, per tool call and per event, with the process's peak
// resident memory afterwards.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_task.hpp"

namespace {

using korvane::async::Task;
using namespace nimbrell;

constexpr std::uint32_t kRounds = 1000;
constexpr std::uint32_t kCallsPerBatch = 4;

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

// Calls four tools every round (with arguments that differ from round to round, as real work
// does, so no loop guard steps in) and answers in the last round.
class InstantProvider final : public Provider {
public:
    std::string_view name() const override { return "instant"; }
    std::uint32_t context_window() const override { return 1'000'000; }
    bool supports_images() const override { return false; }
    std::vector<std::string> models() const override { return {"instant"}; }
    void set_session_id(std::string) override {}
    Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
    chat(std::span<Message const>, std::span<ToolDefinition const>, RequestOptions const&) override {
        std::uint32_t const round = ++requests_;
        std::vector<ProviderEvent> events;
        if (round < kRounds) {
            for (std::uint32_t i = 0; i < kCallsPerBatch; ++i) {
                std::string const id = "r" + std::to_string(round) + "c" + std::to_string(i);
                events.push_back(ProviderEvent::ToolCall{ToolCall{
                    id, "instant", R"({"round":)" + std::to_string(round) + R"(,"call":)" + std::to_string(i) + "}"}});
            }
        } else {
            events.push_back(ProviderEvent::TextDelta{"done"});
        }
        events.push_back(ProviderEvent::Usage{TokenUsage{1000, 50, 0}});
        events.push_back(ProviderEvent::Finish{false});
        co_return std::make_unique<InstantStream>(std::move(events));
    }

private:
    std::atomic<std::uint32_t> requests_{0};
};

class InstantTool final : public Tool {
public:
    std::string name() const override { return "instant"; }
    std::string description() const override { return "Answers at once."; }
    korvane::json::Value parameters() const override { return korvane::json::Value::object(); }
    bool parallel_safe(std::string_view) const override { return true; }
    Task<ToolResult> execute(std::string, ToolContext) override { co_return ToolResult{"", "ok", {}, false}; }
};

// Sends one prompt, reads every event up to `TurnComplete`, stops the task; returns the events read.
Task<std::uint64_t> drive_one_turn(TurnHandle handle) {
    (void)unbounded_send_turn_control(handle.control, TurnControl::UserInput{"work", {}});
    std::uint64_t events = 0;
    for (;;) {
        std::optional<EngineEvent> event = co_await handle.events.recv();
        if (!event) break;
        ++events;
        if (event->is<EngineEvent::TurnComplete>()) {
            (void)unbounded_send_turn_control(handle.control, TurnControl::Stop{});
        }
    }
    (void)co_await handle.task.join();
    co_return events;
}

double peak_resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0; // the line is in kB
    }
    return 0.0;
}

void BM_ThousandRoundTurn(benchmark::State& state) {
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    tool::register_tool(*map, std::make_shared<InstantTool>());
    std::vector<std::string> const names{"instant"};

    std::uint64_t events = 0;
    std::chrono::steady_clock::duration elapsed{};
    for (auto _ : state) {
        EngineBuilder builder = engine::builder_set_tools(
            engine::builder_set_provider(engine::engine_builder_new(), std::make_shared<InstantProvider>()),
            tool::registry_subset(*map, names));
        auto const started = std::chrono::steady_clock::now();
        TurnHandle handle = engine::start_turn(runtime, engine::build_engine(std::move(builder)).value());
        auto read = runtime.block_on(drive_one_turn(std::move(handle)));
        elapsed += std::chrono::steady_clock::now() - started;
        if (!read) state.SkipWithError(read.error().message.c_str());
        events += read.value_or(0);
    }
    double const iterations = static_cast<double>(state.iterations());
    double const micros = std::chrono::duration<double, std::micro>(elapsed).count() / iterations;
    state.counters["us_per_round"] = micros / kRounds;
    state.counters["us_per_tool_call"] = micros / ((kRounds - 1) * kCallsPerBatch);
    state.counters["us_per_event"] = micros / (static_cast<double>(events) / iterations);
    state.counters["events_per_turn"] = static_cast<double>(events) / iterations;
    state.counters["peak_rss_MiB"] = peak_resident_mib();
}

BENCHMARK(BM_ThousandRoundTurn)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
