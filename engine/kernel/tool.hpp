// Tools: everything the agent can do besides talking. The engine knows a tool only through the
// `Tool` interface: a name, a description and an argument schema offered to the model, a few cheap
// policy answers the approval layer and the tool batch use, and `execute`, which runs one call.
//
// Hosts collect tools in a `ToolMap`, then publish a chosen subset into a `ToolRegistry`, the object
// an engine is built with. The registry always holds one immutable `ToolSnapshot`; publishing
// swaps in a new one as a whole. A turn takes the current snapshot once at its start, so its tools
// and definitions stay fixed for the whole turn even when the host publishes meanwhile.
//
// Both containers guard their contents with a blocking read-write lock held only to copy or swap
// a reference (or insert one entry), never while a tool runs or anything is awaited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/task.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/events.hpp"

namespace nimbrell {

class PendingRequests;

// What the model is offered for one tool.
struct ToolDefinition {
    std::string name;
    std::string description;
    korvane::json::Value parameters; // JSON schema of the arguments
    friend bool operator==(ToolDefinition const&, ToolDefinition const&) = default;
};

// A tool's request to end the turn by policy once the current batch is done.
struct ToolPolicyStop {
    std::string message;
    friend bool operator==(ToolPolicyStop const&, ToolPolicyStop const&) = default;
};

// Receives the output chunks of a running call for display; may be called from any thread.
using ToolOutputSink = std::function<void(std::string chunk)>;

// What a running call receives besides its arguments; built per call by the tool batch.
struct ToolContext {
    std::shared_ptr<std::string const> call_id;     // the call's id
    ToolOutputSink output;                          // streams `EngineEvent::ToolOutputChunk`
    std::shared_ptr<PendingRequests> host_requests; // ask the host through `request::await_host_reply`
    korvane::async::CancellationToken cancel_token; // the turn's token; a tool may stop early on it
    std::filesystem::path working_dir;              // where the call runs (empty when unknown)

    // Sends one chunk of output to the host; dropped when nobody listens.
    void emit_output(std::string chunk) const {
        if (output) output(std::move(chunk));
    }
};

// One capability offered to the model. Shared by the map, every snapshot holding it and every
// running call. Every operation may be called concurrently (parallel calls of one batch); all but
// `execute` are cheap and must not block.
class Tool {
public:
    virtual ~Tool() = default;

    // The name the tool is registered under and the model calls it by.
    [[nodiscard]] virtual std::string name() const = 0;
    // The description offered to the model.
    [[nodiscard]] virtual std::string description() const = 0;
    // The JSON schema of the arguments, offered to the model.
    [[nodiscard]] virtual korvane::json::Value parameters() const = 0;
    // Whether this call needs the user's approval before it runs.
    [[nodiscard]] virtual bool requires_approval(std::string_view arguments) const;
    // Whether the tool only reads.
    [[nodiscard]] virtual bool is_read_only() const;
    // Answered yes by the file reader only; the kernel does not consult it.
    [[nodiscard]] virtual bool is_file_reader() const;
    // Whether this call may run beside the other calls of its batch; unsafe calls run alone.
    [[nodiscard]] virtual bool parallel_safe(std::string_view arguments) const;
    // The text shown when approval is asked; by default the raw argument text.
    [[nodiscard]] virtual std::string approval_text(std::string_view arguments) const;
    // An optional approval group name; the kernel does not consult it.
    [[nodiscard]] virtual std::optional<std::string> approval_group(std::string_view arguments) const;
    // Asked after every executed call; an answer ends the turn by policy after the batch.
    [[nodiscard]] virtual std::optional<ToolPolicyStop> policy_stop(ToolResult const& result) const;
    // Runs one call. Whatever the tool puts in `call_id` is replaced by the call's id.
    [[nodiscard]] virtual korvane::async::Task<ToolResult> execute(std::string arguments, ToolContext context) = 0;
};

// Tools by name, ordered by the names' bytes.
using ToolsByName = std::map<std::string, std::shared_ptr<Tool>, std::less<>>;

// An immutable set of tools with the definitions offered to the model.
struct ToolSnapshot {
    std::vector<ToolDefinition> definitions; // one per tool, in name order
    std::uint64_t version = 0;               // 0 from `tool::registry_subset`, +1 per replace
    ToolsByName tools;
};

// The host's collection of tools, before a subset is published.
class ToolMap {
public:
    ToolMap() = default;
    ToolMap(ToolMap const&) = delete;
    ToolMap& operator=(ToolMap const&) = delete;

    // Inserts `tool` under `name`, releasing a tool registered under the same name before.
    void insert(std::string name, std::shared_ptr<Tool> tool);
    // The tools among `names` that are registered, with their names (a missing name is skipped).
    [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<Tool>>>
    collect(std::span<std::string const> names) const;

private:
    mutable std::shared_mutex lock_;
    ToolsByName tools_;
};

// The published tools of an engine: one reference to the current snapshot behind a lock.
class ToolRegistry {
public:
    explicit ToolRegistry(std::shared_ptr<ToolSnapshot const> snapshot);
    ToolRegistry(ToolRegistry const&) = delete;
    ToolRegistry& operator=(ToolRegistry const&) = delete;

    // The current snapshot; readers never block each other.
    [[nodiscard]] std::shared_ptr<ToolSnapshot const> snapshot() const;
    // Swaps in `next` with the current version + 1 (saturating) and returns that version.
    std::uint64_t publish(std::shared_ptr<ToolSnapshot> next);

private:
    mutable std::shared_mutex lock_;
    std::shared_ptr<ToolSnapshot const> current_;
};

// An empty tool map.
[[nodiscard]] std::shared_ptr<ToolMap> new_tool_map();

namespace tool {

// Registers `tool` under its own name (asked once); a tool of the same name is replaced.
void register_tool(ToolMap& map, std::shared_ptr<Tool> tool);
// Builds a snapshot (version 0) of the named tools; unknown names are skipped, repeats count once.
[[nodiscard]] ToolSnapshot registry_build_subset(ToolMap const& map, std::span<std::string const> names);
// A new registry holding the snapshot of the named tools, version 0.
[[nodiscard]] std::shared_ptr<ToolRegistry> registry_subset(ToolMap const& map, std::span<std::string const> names);
// Publishes exactly the named tools as the registry's next snapshot; returns its version. Turns
// that took the old snapshot keep using it until they end.
std::uint64_t registry_replace_from(ToolRegistry& registry, ToolMap const& map, std::span<std::string const> names);
// The registry's current snapshot.
[[nodiscard]] std::shared_ptr<ToolSnapshot const> registry_snapshot(ToolRegistry const& registry);
// The tool of that exact (case-sensitive) name in the current snapshot, or null.
[[nodiscard]] std::shared_ptr<Tool> registry_get(ToolRegistry const& registry, std::string_view name);
// The tool of that exact (case-sensitive) name in a snapshot already taken, or null.
[[nodiscard]] std::shared_ptr<Tool> snapshot_get(ToolSnapshot const& snapshot, std::string_view name);
// A deep copy of the snapshot's definitions, as sent with every request of a turn.
[[nodiscard]] std::vector<ToolDefinition> snapshot_definitions(ToolSnapshot const& snapshot);
// The output sink of one call: each chunk becomes `EngineEvent::ToolOutputChunk` on `events`.
[[nodiscard]] ToolOutputSink output_sink(EngineEventSender events, std::shared_ptr<std::string const> call_id);

} // namespace tool
} // namespace nimbrell
