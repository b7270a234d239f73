// The fixture of tests that run whole turns: a manual clock and a runtime on it, a tool map, an
// engine builder with every default, a scripted provider and the collector that drives the turn
// task. A test registers its tools, adjusts `builder_`, calls `start` with the provider's script and
// reads the events from the collector it gets back; time moves only when the test moves `clock_`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/tool.hpp"
#include "testing/event_collector.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/scripted_tool.hpp"

namespace korvane::testing {

// Runtime options whose timers run on `clock`.
[[nodiscard]] async::RuntimeOptions on_clock(std::shared_ptr<async::Clock> clock);

class TurnFixture : public ::testing::Test {
protected:
    // Registers a tool for the engine about to start.
    void add_tool(std::shared_ptr<nimbrell::Tool> tool);
    // Registers a scripted tool made from `options`.
    std::shared_ptr<ScriptedTool> add_tool(ScriptedToolOptions options);
    // Registers a tool that answers `output` at once.
    std::shared_ptr<ScriptedTool> instant_tool(std::string name, std::string output = "ok");

    // Builds the engine from `builder_` with a provider playing `rounds` (reporting
    // `context_window`) and the registered tools, and starts its turn task.
    EventCollector& start(std::vector<ScriptedRound> rounds, std::uint32_t context_window = 0);

    // Ends the running task and starts over with a fresh builder and no tools.
    void reset();

    // The conversation as the task holds it now.
    nimbrell::ConversationSnapshot sync();

    std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
    async::Runtime runtime_{on_clock(clock_)};
    std::shared_ptr<nimbrell::ToolMap> tools_ = nimbrell::new_tool_map();
    std::vector<std::string> names_;
    nimbrell::EngineBuilder builder_ = nimbrell::engine::engine_builder_new();
    std::shared_ptr<ScriptedProvider> provider_;
    std::optional<EventCollector> host_;
};

} // namespace korvane::testing
