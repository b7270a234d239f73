/*
 * Implements the turn fixture's setup. Tools are registered into `tools_` and their names kept in
 * `names_`. `start` then builds the engine from `builder_` with a fresh scripted provider and
 * those tools, and hands the turn task to an `EventCollector`. `reset` discards the collector and
 * rebuilds the builder and tool map for a second start.
 */
#include "testing/turn_fixture.hpp"

#include <utility>

#include "engine/kernel/agent/turn_task.hpp"

namespace korvane::testing {

namespace engine = nimbrell::engine;

async::RuntimeOptions on_clock(std::shared_ptr<async::Clock> clock) {
    async::RuntimeOptions options;
    options.clock = std::move(clock);
    return options;
}

void TurnFixture::add_tool(std::shared_ptr<nimbrell::Tool> tool) {
    // The name is kept so that `start` gives the engine only the tools this fixture registered.
    names_.push_back(tool->name());
    nimbrell::tool::register_tool(*tools_, std::move(tool));
}

std::shared_ptr<ScriptedTool> TurnFixture::add_tool(ScriptedToolOptions options) {
    auto tool = scripted_tool(std::move(options));
    add_tool(std::shared_ptr<nimbrell::Tool>(tool));
    return tool;
}

std::shared_ptr<ScriptedTool> TurnFixture::instant_tool(std::string name, std::string output) {
    ScriptedToolOptions options;
    options.name = std::move(name);
    options.output = std::move(output);
    return add_tool(std::move(options));
}

EventCollector& TurnFixture::start(std::vector<ScriptedRound> rounds, std::uint32_t context_window) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(rounds), clock_, context_window);
    // The builder is moved through each setter and replaced by its result, so `builder_` stays
    // usable until `build_engine` consumes it.
    builder_ = engine::builder_set_provider(std::move(builder_), provider_);
    builder_ = engine::builder_set_tools(std::move(builder_), nimbrell::tool::registry_subset(*tools_, names_));
    auto built = engine::build_engine(std::move(builder_));
    // Every fixture sets both parts, so this only fails when a test emptied them on purpose.
    if (!built) throw std::logic_error("the engine did not build: " + built.error());
    // The collector takes the runtime and the started turn task.
    host_.emplace(runtime_, engine::start_turn(runtime_, std::move(*built)));
    return *host_;
}

void TurnFixture::reset() {
    // The collector goes first, which ends the running task before the builder and tools it was
    // built from are replaced.
    host_.reset();
    builder_ = engine::engine_builder_new();
    tools_ = nimbrell::new_tool_map();
    names_.clear();
}

nimbrell::ConversationSnapshot TurnFixture::sync() {
    // These are non-fatal checks, so a sync that fails still returns an empty snapshot and the
    // test keeps running.
    EXPECT_TRUE(host_->send(nimbrell::TurnControl::SyncMessages{}));
    auto synced = host_->wait_for<nimbrell::EngineEvent::MessagesSync>();
    EXPECT_TRUE(synced.has_value());
    return synced ? synced->snapshot : nimbrell::ConversationSnapshot{};
}

} // namespace korvane::testing
