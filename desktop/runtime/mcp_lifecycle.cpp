/*
 * Wraps the engine's MCP registry for one folder and keeps a catalogue of each connected server's
 * tools behind a status watch. `start` builds the shared State and gives the engine an event
 * callback that holds only a weak pointer to it. Once the engine handle is stored, `start` opens
 * the `started` token. Each Connected event spawns a listing task that waits for that token, lists
 * the server's tools and swaps in a new catalogue with a raised generation. Sessions publish the
 * current catalogue and then republish on each newer generation until they are stopped or the
 * watch closes.
 */
#include "desktop/runtime/mcp_lifecycle.hpp"

#include <algorithm>
#include <mutex>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/io/stderr_log.hpp"
#include "engine/capabilities/mcp/tool_adapter.hpp"

namespace korvane::mcp_lifecycle {

namespace mcp = nimbrell::mcp;

struct McpRegistry::State {
    // The group gets a fresh token of its own, so listings are cancelled only through
    // `listings.cancel()` at shutdown.
    explicit State(async::Runtime& rt) : listings(rt, async::CancellationToken{}) {}

    // The listing of each server that connects; cancelled at shutdown.
    async::TaskGroup listings;
    McpStatusNotifier notifier;
    async::WatchSender<McpStatus> status{McpStatus{}};
    // Opened once the engine's registry is there: a server may connect before its start returns.
    async::CancellationToken started;
    mutable std::mutex lock; // "folder registry lock": `handle` and `shut_down`
    std::shared_ptr<mcp::McpRegistry> handle;
    // Checked under `lock` by every listing before it reads `handle`, so no listing starts once
    // shutdown has begun.
    bool shut_down = false;
};

namespace {

using State = McpRegistry::State;

// Lists one connected server and puts its tools into the catalogue. A failed listing is the
// engine registry's to record; the catalogue keeps what it had.
async::Task<void> list_server(std::weak_ptr<State> weak, std::string server, async::CancellationToken stop) {
    // The token is copied out while State is briefly locked, so the coroutine does not keep State
    // alive across its wait.
    async::CancellationToken started;
    {
        auto state = weak.lock();
        if (!state) co_return;
        started = state->started;
    }
    if (!started.is_cancelled()) {
        // The race yields a falsy value when `stop` wins, which ends the listing before it ever
        // touches the handle.
        auto opened = co_await async::race(stop, started.cancelled());
        if (!opened) co_return;
    }
    std::shared_ptr<mcp::McpRegistry> handle;
    {
        auto state = weak.lock();
        if (!state) co_return;
        std::lock_guard lock(state->lock);
        if (state->shut_down) co_return;
        handle = state->handle;
    }
    // The outer result is falsy when stopped; the inner one is tested for a failed listing, which
    // leaves the catalogue as it was.
    auto listed = co_await async::race(stop, handle->list_tools_page(server));
    if (!listed || !*listed) co_return;
    std::vector<mcp::McpToolDefinition> tools;
    for (auto& entry : **listed) tools.push_back(std::move(entry.tool));
    // State is locked again after the await; if it is gone, the listed tools are dropped.
    auto state = weak.lock();
    if (!state) co_return;
    state->status.modify([&server, &tools](McpStatus& status) {
        // The catalogue is copied rather than edited, so receivers still holding the previous
        // pointer see an unchanged map. A reconnecting server replaces its own entry, and the
        // generation rises even when its tools are the same, for example from 3 to 4.
        auto next = std::make_shared<McpCatalog>(*status.catalog);
        next->insert_or_assign(server, std::move(tools));
        status.catalog = std::move(next);
        ++status.generation;
    });
}

void on_server_event(std::weak_ptr<State> const& weak, mcp::McpServerEvent const& event) {
    auto state = weak.lock();
    if (!state) return;
    // The notifier is a shared pointer to a function, so both the pointer and the function must be
    // non-empty before it is called.
    if (state->notifier && *state->notifier) (*state->notifier)(event);
    // This can run before `start` stores the handle; listings spawned that early wait on
    // `started`.
    if (event.kind == mcp::McpServerEvent::Kind::Connected)
        state->listings.spawn(list_server(weak, event.server, state->listings.token()));
}

} // namespace

std::shared_ptr<McpRegistry> McpRegistry::start(async::Runtime& runtime, McpFolderContext context) {
    auto state = std::make_shared<State>(runtime);
    state->notifier = std::move(context.notifier);
    mcp::McpRegistryOptions options;
    options.context = mcp::McpLoadContext{context.working_dir, context.engine_home};
    options.user_home = std::move(context.user_home);
    std::weak_ptr<State> weak = state;
    // The callback holds only a weak pointer, so events that arrive after State is freed are
    // ignored in `on_server_event`.
    options.events = [weak](mcp::McpServerEvent event) { on_server_event(weak, event); };
    auto handle = mcp::McpRegistry::start_servers(runtime, std::move(options));
    {
        std::lock_guard lock(state->lock);
        state->handle = handle;
    }
    // Cancelling `started` acts as opening a gate: listings waiting on `started.cancelled()`
    // resume and can now read `handle`.
    state->started.cancel();
    return std::shared_ptr<McpRegistry>(new McpRegistry(std::move(state), std::move(handle)));
}

McpRegistry::~McpRegistry() {
    request_shutdown();
}

async::WatchReceiver<McpStatus> McpRegistry::status() const {
    return state_->status.subscribe();
}

async::Task<void> McpRegistry::wait_settled() const {
    // Every connection event of the first attempts is sent before the engine's registry is ready,
    // so every listing they start is in the group by then.
    co_await handle_->wait_ready();
    co_await state_->listings.join_all();
}

void McpRegistry::request_shutdown() {
    {
        std::lock_guard lock(state_->lock);
        // A second call returns here. The flag is set under the lock, so a listing checking it
        // afterwards does not begin.
        if (state_->shut_down) return;
        state_->shut_down = true;
    }
    // Listings are cancelled before the engine stops. Closing the watch last makes each
    // publisher's `changed()` report closure, which ends it.
    state_->listings.cancel();
    handle_->shutdown();
    state_->status.close();
}

bool McpRegistry::is_shut_down() const {
    std::lock_guard lock(state_->lock);
    return state_->shut_down;
}

async::Task<std::shared_ptr<McpRegistry>>
start_session_servers(async::Runtime& runtime, std::chrono::milliseconds budget, McpFolderContext context) {
    auto registry = McpRegistry::start(runtime, std::move(context));
    // Servers that are not ready in time keep connecting; their tools reach the sessions later.
    (void)co_await async::with_timeout(runtime.clock(), budget, registry->wait_settled());
    co_return registry;
}

void publish_mcp_tools(McpCatalog const& catalog, std::shared_ptr<mcp::McpRegistry> const& handle,
                       nimbrell::ToolMap& full, std::span<std::string const> tool_names,
                       nimbrell::ToolRegistry& session) {
    // The list starts from the session's own tool names; adapter names are appended below.
    std::vector<std::string> names(tool_names.begin(), tool_names.end());
    for (auto const& [server, tools] : catalog) {
        for (auto const& definition : tools) {
            mcp::McpToolRecord record;
            record.server = server;
            record.tool = definition.name;
            record.description = definition.description;
            record.input_schema = definition.input_schema;
            record.read_only = definition.annotations && definition.annotations->read_only_hint.value_or(false);
            auto adapter = mcp::new_tool_adapter(handle, std::move(record));
            if (!adapter) {
                io::log_tagged("mcp", "tool publication skipped: " + adapter.error());
                continue;
            }
            names.push_back((*adapter)->name());
            // `full` keeps the adapters from earlier publications, and `names` decides which of
            // its tools the session exposes.
            nimbrell::tool::register_tool(full, std::move(*adapter));
        }
    }
    // Sorting then removing duplicates lists each name once; for example, ["b","a"] plus an
    // adapter named "a" gives ["a","b"].
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    (void)nimbrell::tool::registry_replace_from(session, full, names);
}

async::Task<void> run_tool_publisher(std::vector<std::string> tool_names, async::WatchReceiver<McpStatus> status,
                                     async::CancellationToken stop, std::shared_ptr<nimbrell::ToolMap> full,
                                     std::shared_ptr<mcp::McpRegistry> handle,
                                     std::shared_ptr<nimbrell::ToolRegistry> session, std::uint64_t published) {
    for (;;) {
        auto changed = co_await async::race(stop, status.changed());
        // Stopped, or the folder registry closed its watch.
        if (!changed || !*changed) co_return;
        McpStatus const current = status.borrow_and_update();
        // Generations at or below `published` are skipped, as is any change seen after `stop` was
        // cancelled.
        if (current.generation <= published || stop.is_cancelled()) continue;
        publish_mcp_tools(*current.catalog, handle, *full, tool_names, *session);
        published = current.generation;
    }
}

PublisherStop start_publication(async::Runtime& runtime, McpRegistry const& registry,
                                std::vector<std::string> tool_names, std::shared_ptr<nimbrell::ToolMap> full,
                                std::shared_ptr<nimbrell::ToolRegistry> session) {
    async::WatchReceiver<McpStatus> status = registry.status();
    // Marking the value as seen makes the task's first `changed()` wait for a newer one, and its
    // generation is passed on as `published`.
    McpStatus const current = status.borrow_and_update();
    // Generation 0 means no catalogue has been listed yet, so nothing is published at assembly.
    if (current.generation != 0) publish_mcp_tools(*current.catalog, registry.handle(), *full, tool_names, *session);
    async::CancellationToken stop;
    auto task = runtime.spawn(run_tool_publisher(std::move(tool_names), std::move(status), stop, std::move(full),
                                                 registry.handle(), std::move(session), current.generation));
    return PublisherStop(std::move(stop), std::move(task));
}

} // namespace korvane::mcp_lifecycle
