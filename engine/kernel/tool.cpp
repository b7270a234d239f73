#include "engine/kernel/tool.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace nimbrell {

bool Tool::requires_approval(std::string_view) const {
    return false;
}
bool Tool::is_read_only() const {
    return false;
}
bool Tool::is_file_reader() const {
    return false;
}
bool Tool::parallel_safe(std::string_view) const {
    return false;
}
std::string Tool::approval_text(std::string_view arguments) const {
    return std::string(arguments);
}
std::optional<std::string> Tool::approval_group(std::string_view) const {
    return std::nullopt;
}
std::optional<ToolPolicyStop> Tool::policy_stop(ToolResult const&) const {
    return std::nullopt;
}

void ToolMap::insert(std::string name, std::shared_ptr<Tool> tool) {
    std::shared_ptr<Tool> replaced;
    {
        std::unique_lock guard(lock_);
        auto& slot = tools_[std::move(name)];
        replaced = std::exchange(slot, std::move(tool));
    }
    // `replaced` is released here, outside the lock: a tool's destructor may be slow (an MCP
    // connection), and readers should not wait for it.
}

std::vector<std::pair<std::string, std::shared_ptr<Tool>>> ToolMap::collect(std::span<std::string const> names) const {
    std::vector<std::pair<std::string, std::shared_ptr<Tool>>> found;
    found.reserve(names.size());
    std::shared_lock guard(lock_);
    for (auto const& name : names) {
        if (auto it = tools_.find(name); it != tools_.end()) found.emplace_back(it->first, it->second);
    }
    return found;
}

ToolRegistry::ToolRegistry(std::shared_ptr<ToolSnapshot const> snapshot) : current_(std::move(snapshot)) {}

std::shared_ptr<ToolSnapshot const> ToolRegistry::snapshot() const {
    std::shared_lock guard(lock_);
    return current_;
}

std::uint64_t ToolRegistry::publish(std::shared_ptr<ToolSnapshot> next) {
    std::shared_ptr<ToolSnapshot const> old;
    std::uint64_t version = 0;
    {
        std::unique_lock guard(lock_);
        std::uint64_t const current = current_ ? current_->version : 0;
        version = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
        // Nobody else can see `next` yet, so stamping its version here keeps it immutable once shared.
        next->version = version;
        old = std::exchange(current_, std::move(next));
    }
    // The old snapshot dies here (outside the lock) unless a running turn still holds it.
    return version;
}

std::shared_ptr<ToolMap> new_tool_map() {
    return std::make_shared<ToolMap>();
}

namespace tool {

void register_tool(ToolMap& map, std::shared_ptr<Tool> tool) {
    if (!tool) return;
    std::string name = tool->name();
    map.insert(std::move(name), std::move(tool));
}

ToolSnapshot registry_build_subset(ToolMap const& map, std::span<std::string const> names) {
    auto found = map.collect(names);
    // Stable so that of two equal names the later one is the one kept below.
    std::stable_sort(found.begin(), found.end(), [](auto const& a, auto const& b) { return a.first < b.first; });

    ToolSnapshot snapshot;
    for (auto& [name, tool] : found) snapshot.tools.insert_or_assign(std::move(name), std::move(tool));
    snapshot.definitions.reserve(snapshot.tools.size());
    // The tools are asked outside the map's lock: their answers may take a moment to build.
    for (auto const& [name, tool] : snapshot.tools) {
        snapshot.definitions.push_back(ToolDefinition{tool->name(), tool->description(), tool->parameters()});
    }
    return snapshot;
}

std::shared_ptr<ToolRegistry> registry_subset(ToolMap const& map, std::span<std::string const> names) {
    return std::make_shared<ToolRegistry>(std::make_shared<ToolSnapshot const>(registry_build_subset(map, names)));
}

std::uint64_t registry_replace_from(ToolRegistry& registry, ToolMap const& map, std::span<std::string const> names) {
    // Built before the registry's lock is taken: the lock only covers the swap.
    return registry.publish(std::make_shared<ToolSnapshot>(registry_build_subset(map, names)));
}

std::shared_ptr<ToolSnapshot const> registry_snapshot(ToolRegistry const& registry) {
    return registry.snapshot();
}

std::shared_ptr<Tool> registry_get(ToolRegistry const& registry, std::string_view name) {
    auto snapshot = registry.snapshot();
    return snapshot ? snapshot_get(*snapshot, name) : nullptr;
}

std::shared_ptr<Tool> snapshot_get(ToolSnapshot const& snapshot, std::string_view name) {
    auto it = snapshot.tools.find(name);
    return it == snapshot.tools.end() ? nullptr : it->second;
}

std::vector<ToolDefinition> snapshot_definitions(ToolSnapshot const& snapshot) {
    return snapshot.definitions;
}

ToolOutputSink output_sink(EngineEventSender events, std::shared_ptr<std::string const> call_id) {
    return [events = std::move(events), call_id = std::move(call_id)](std::string chunk) {
        engine::emit_event(events, EngineEvent::ToolOutputChunk{call_id ? *call_id : std::string(), std::move(chunk)});
    };
}

} // namespace tool
} // namespace nimbrell
