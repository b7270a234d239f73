// The MCP servers of one working folder as the desktop's sessions use them, and the road of their
// tools into a session's engine.
//
// The engine's registry (nimbrell::mcp::McpRegistry) loads the user's "mcp.json" and the project's
// ".mcp.json", holds a project's own servers back until the user trusts the project, and connects
// the others in the background. The folder registry here wraps it with what the sessions need: a
// status watch whose value is a generation and the catalogue of every connected server's tools
// (listed as each server connects, the generation raised with every change), and a shutdown that
// stops the servers for good. One folder registry serves every session working in its folder.
//
// A session's engine gets the catalogue's tools when it is assembled, and a publication task adds
// the tools of servers that connect later. That task is owned by the session's runtime: it ends
// when the session lets go of its `PublisherStop`, or when the folder registry shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async/cancellation.hpp"
#include "base/async/join_handle.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "engine/capabilities/mcp/protocol.hpp"
#include "engine/capabilities/mcp/registry.hpp"
#include "engine/kernel/tool.hpp"

namespace korvane::async {
class Runtime;
class TaskGroup;
} // namespace korvane::async

namespace korvane::mcp_lifecycle {

// Every connected server's tools by server name, in the server's order.
using McpCatalog = std::map<std::string, std::vector<nimbrell::mcp::McpToolDefinition>>;

// The value of a folder registry's status watch.
struct McpStatus {
    std::uint64_t generation = 0; // 0 before the first catalogue; raised with every change
    std::shared_ptr<McpCatalog const> catalog = std::make_shared<McpCatalog const>();
};

// Reports each server's connection state (connected, failed, blocked) as it changes; called from
// any task, must not block.
using McpStatusNotifier = std::shared_ptr<std::function<void(nimbrell::mcp::McpServerEvent const&)>>;

// Where a folder's servers are configured.
struct McpFolderContext {
    std::filesystem::path working_dir;              // the project folder (".mcp.json")
    std::filesystem::path engine_home;              // "mcp.json", "mcp_trust.json", "mcp_auth.toml"
    std::optional<std::filesystem::path> user_home; // "~/" in the configuration
    McpStatusNotifier notifier;                     // optional
};

// The MCP servers of one working folder.
class McpRegistry {
public:
    // Starts the folder's servers in the background; returns once the configuration is loaded.
    [[nodiscard]] static std::shared_ptr<McpRegistry> start(async::Runtime& runtime, McpFolderContext context);
    // Shuts the servers down.
    ~McpRegistry();
    McpRegistry(McpRegistry const&) = delete;
    McpRegistry& operator=(McpRegistry const&) = delete;

    // The engine's registry, through which the tool adapters call the servers.
    [[nodiscard]] std::shared_ptr<nimbrell::mcp::McpRegistry> const& handle() const { return handle_; }
    // A receiver of the status watch that has seen the current value.
    [[nodiscard]] async::WatchReceiver<McpStatus> status() const;
    // Completes once every server's first attempt has ended and the connected ones are listed.
    [[nodiscard]] async::Task<void> wait_settled() const;
    // Stops the servers and the listings and closes the status watch; idempotent.
    void request_shutdown();
    [[nodiscard]] bool is_shut_down() const;

    struct State;

private:
    McpRegistry(std::shared_ptr<State> state, std::shared_ptr<nimbrell::mcp::McpRegistry> handle)
        : state_(std::move(state)), handle_(std::move(handle)) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<nimbrell::mcp::McpRegistry> handle_;
};

// Starts the folder's servers and waits at most `budget` for them to connect and be listed; the
// servers that are not ready by then keep connecting and reach the catalogue later. Never fails.
[[nodiscard]] async::Task<std::shared_ptr<McpRegistry>>
start_session_servers(async::Runtime& runtime, std::chrono::milliseconds budget, McpFolderContext context);

// Registers an adapter for every tool of the catalogue into `full` and publishes `tool_names` and
// those tools, sorted and each once, as the session's tools. A tool whose adapter cannot be built
// is skipped with "[mcp] tool publication skipped: <error>".
void publish_mcp_tools(McpCatalog const& catalog, std::shared_ptr<nimbrell::mcp::McpRegistry> const& handle,
                       nimbrell::ToolMap& full, std::span<std::string const> tool_names,
                       nimbrell::ToolRegistry& session);

// The stop handle of a session's publication task: dropping it ends the task at its next wait.
class PublisherStop {
public:
    PublisherStop(async::CancellationToken stop, async::JoinHandle<void> task)
        : stop_(std::move(stop)), task_(std::move(task)) {}
    PublisherStop(PublisherStop&& other) noexcept : stop_(std::move(other.stop_)), task_(std::move(other.task_)) {
        other.stop_.reset();
    }
    // Ends this handle's task first.
    PublisherStop& operator=(PublisherStop&& other) noexcept {
        if (this != &other) {
            end();
            stop_ = std::move(other.stop_);
            other.stop_.reset();
            task_ = std::move(other.task_);
        }
        return *this;
    }
    PublisherStop(PublisherStop const&) = delete;
    PublisherStop& operator=(PublisherStop const&) = delete;
    ~PublisherStop() { end(); }

    // Ends the task now; its handle, to await its end.
    [[nodiscard]] async::JoinHandle<void> stop() && {
        end();
        stop_.reset();
        return std::move(*task_);
    }

private:
    void end() {
        if (stop_) stop_->cancel();
    }

    std::optional<async::CancellationToken> stop_; // none once moved from
    std::optional<async::JoinHandle<void>> task_;
};

// The publication task: publishes the catalogue of every status change whose generation is above
// `published`, until `stop` is cancelled or the folder registry's watch closes.
[[nodiscard]] async::Task<void>
run_tool_publisher(std::vector<std::string> tool_names, async::WatchReceiver<McpStatus> status,
                   async::CancellationToken stop, std::shared_ptr<nimbrell::ToolMap> full,
                   std::shared_ptr<nimbrell::mcp::McpRegistry> handle, std::shared_ptr<nimbrell::ToolRegistry> session,
                   std::uint64_t published);

// The assembly's part: publishes the current catalogue into the session's tools (when there is
// one) and starts the publication task for later changes; the task's stop handle.
[[nodiscard]] PublisherStop start_publication(async::Runtime& runtime, McpRegistry const& registry,
                                              std::vector<std::string> tool_names,
                                              std::shared_ptr<nimbrell::ToolMap> full,
                                              std::shared_ptr<nimbrell::ToolRegistry> session);

} // namespace korvane::mcp_lifecycle
