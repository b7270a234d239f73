/*
 * Keeps one session's MCP servers in a shared State. start_servers loads the configuration, gates
 * servers by project trust, records each allowed server's spec and approval settings, and spawns
 * one connection task per enabled server on the background group. Each connect_server call builds
 * a transport through the factory, initializes it, writes the outcome into per-name maps (clients,
 * timeouts, errors, statuses, instructions) and then sends an event; the last attempt of the first
 * batch opens the ready latch. Lookups, status snapshots, tool listing, on-demand connects,
 * approvals and aliases all read those maps, each under its own lock. shutdown sets the stopped
 * flag, cancels the group and empties the client map.
 */
#include "engine/capabilities/mcp/registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>

#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/mcp/oauth.hpp"
#include "engine/capabilities/mcp/transport_http.hpp"
#include "engine/capabilities/mcp/transport_stdio.hpp"
#include "engine/capabilities/mcp/trust_gate.hpp"

namespace nimbrell::mcp {

namespace async = korvane::async;
namespace fs = std::filesystem;

// Shared by the registry handle, every background connection task and, through a weak pointer, the
// default factory, so a task still running can keep it alive after the handle is gone.
struct McpRegistry::State {
    explicit State(async::Runtime& rt) : runtime(rt) {}

    async::Runtime& runtime;
    fs::path home_dir;
    fs::path token_store;
    // Written once in start_servers before any approval setting is registered or any connection is
    // spawned, and only read afterwards, so it has no lock.
    bool project_trusted = false;
    McpEventSink events;
    McpTransportFactory factory;
    std::unique_ptr<TokenRefresher> refresher;
    // The connection batch, closing requests and stdio recoveries; cancelled with the handle.
    std::shared_ptr<async::TaskGroup> background;
    // Cancelled once the first attempt at every allowed server has ended: a latch every waiter sees.
    async::CancellationToken ready;
    // Set by shutdown: a connection that completes afterwards is closed instead of kept.
    std::atomic<bool> stopped{false};

    mutable std::mutex clients_lock;
    // Only servers whose initialize succeeded; shutdown swaps this map out whole.
    std::map<std::string, std::shared_ptr<McpTransport>, std::less<>> clients;
    mutable std::mutex timeouts_lock;
    // The time-out each connected server was started with, kDefaultTimeoutMs when its config sets
    // none.
    std::map<std::string, std::uint64_t, std::less<>> timeouts;
    mutable std::mutex errors_lock;
    std::map<std::string, std::string, std::less<>> errors;
    mutable std::mutex statuses_lock;
    // Explicit states (blocked, failed listing, the "config" failure, disconnected) that override
    // every other source in snapshot_statuses.
    std::map<std::string, McpConnectionStatus, std::less<>> statuses;
    mutable std::mutex started_lock;
    // Names whose connection was attempted at least once; snapshot_statuses shows them as
    // connecting until another map says otherwise.
    std::set<std::string, std::less<>> started;
    mutable std::mutex specs_lock;
    // Every allowed server, disabled ones included, so collect_server_tools can connect one later
    // on demand.
    std::map<std::string, McpServerConfig, std::less<>> specs;
    mutable std::mutex trusted_lock;
    std::set<std::string, std::less<>> trusted_servers;
    mutable std::mutex auto_approved_lock;
    std::set<std::string, std::less<>> auto_approved;
    mutable std::mutex aliases_lock;
    // Alias to (server, tool); the first pair registered for an alias keeps it.
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> aliases;
    mutable std::mutex instructions_lock;
    std::map<std::string, std::string, std::less<>> instructions;

    // Drops the event when the owner gave no sink.
    void send(McpServerEvent event) const {
        if (events) events(std::move(event));
    }
};

namespace {

using State = McpRegistry::State;

// Any transport that is not stdio counts as streamable HTTP.
McpTransportKind kind_of(McpServerConfig const& config) {
    return std::holds_alternative<McpStdioConfig>(config.transport) ? McpTransportKind::Stdio
                                                                    : McpTransportKind::StreamableHttp;
}

// Keeps an unset variable (nullopt) apart from one set to the empty string.
std::optional<std::string> process_env(std::string_view name) {
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Whole milliseconds, truncated.
std::uint64_t elapsed_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Sanitizes before taking the lock; text that cleans down to nothing removes the server's entry
// rather than storing an empty string.
void store_instructions(State& state, std::string const& server, std::optional<std::string> const& text) {
    std::optional<std::string> cleaned;
    if (text) cleaned = mcp_registry::sanitize_server_instructions(*text);
    std::lock_guard lock(state.instructions_lock);
    if (cleaned) {
        state.instructions.insert_or_assign(server, std::move(*cleaned));
    } else {
        state.instructions.erase(server);
    }
}

void register_approval_settings(State& state, McpServerConfig const& config) {
    // A project file cannot waive approval for its own servers unless the user trusted the project.
    if (!config.from_user_config && !state.project_trusted) return;
    if (config.trust) {
        std::lock_guard lock(state.trusted_lock);
        state.trusted_servers.insert(config.name);
    }
    // Turns each autoApprove entry into the alias the model will see. With server "git":
    // "mcp__git__status" and "status" both become tool_alias("git", "status"), which is
    // "mcp__git__status"; an entry naming another server's prefix is kept verbatim.
    std::string const own_prefix = "mcp__" + config.name + "__";
    for (auto const& entry : config.auto_approve) {
        std::string alias;
        if (entry.starts_with(own_prefix)) {
            alias = mcp_tool::tool_alias(config.name, std::string_view(entry).substr(own_prefix.size()));
        } else if (entry.size() < 5 || !entry.starts_with("mcp__")) {
            alias = mcp_tool::tool_alias(config.name, entry);
        } else {
            alias = entry;
        }
        std::lock_guard lock(state.auto_approved_lock);
        state.auto_approved.insert(std::move(alias));
    }
}

// Connects one server and records the outcome. With `shutdown`, an attempt that the registry's
// end overtakes records nothing.
async::Task<void> connect_server(std::shared_ptr<State> state, McpServerConfig config,
                                 std::optional<async::CancellationToken> shutdown) {
    // Taken before the connection so the stored time-out matches the one the transport was built
    // with.
    std::uint64_t const timeout = config.timeout_ms.value_or(kDefaultTimeoutMs);
    McpTransportKind const transport_kind = kind_of(config);
    auto const start = std::chrono::steady_clock::now();
    std::shared_ptr<McpTransport> transport = state->factory(config);
    std::expected<InitializeResult, McpError> initialized =
        std::unexpected(McpError::plain("MCP server '" + config.name + "' could not be set up"));
    if (transport) {
        if (shutdown) {
            auto raced = co_await async::race(*shutdown, transport->initialize());
            // An empty race result means shutdown won; the attempt then records and sends nothing.
            if (!raced) co_return;
            initialized = std::move(*raced);
        } else {
            initialized = co_await transport->initialize();
        }
    }
    McpServerEvent event;
    event.server = config.name;
    event.from_user_config = config.from_user_config;
    event.transport = transport_kind;
    if (!initialized) {
        // A failed attempt also clears instructions a previous connection of the same name left
        // behind.
        store_instructions(*state, config.name, std::nullopt);
        std::string message = initialized.error().message;
        {
            std::lock_guard lock(state->errors_lock);
            state->errors.insert_or_assign(config.name, message);
        }
        event.kind = McpServerEvent::Kind::Failed;
        event.error = std::move(message);
        event.elapsed_ms = elapsed_since(start);
        state->send(std::move(event));
        co_return;
    }
    {
        std::lock_guard lock(state->clients_lock);
        // Checked under the clients lock, which shutdown takes after setting the flag: either the
        // connection is in the map that shutdown empties, or it is dropped here.
        if (state->stopped.load()) co_return;
        state->clients.insert_or_assign(config.name, transport);
    }
    // Done after the client is published, so client() can briefly find a connection whose time-out
    // and instructions are not stored yet.
    store_instructions(*state, config.name, initialized->instructions);
    {
        std::lock_guard lock(state->timeouts_lock);
        state->timeouts.insert_or_assign(config.name, timeout);
    }
    {
        std::lock_guard lock(state->errors_lock);
        state->errors.erase(config.name);
    }
    {
        std::lock_guard lock(state->statuses_lock);
        // Clears an explicit status such as a failed listing, which would otherwise keep
        // overriding "connected" in snapshot_statuses.
        state->statuses.erase(config.name);
    }
    event.kind = McpServerEvent::Kind::Connected;
    event.elapsed_ms = elapsed_since(start);
    state->send(std::move(event));
}

// One connection attempt of the first batch; the last to end opens the ready latch.
async::Task<void> connect_in_batch(std::shared_ptr<State> state, McpServerConfig config,
                                   std::shared_ptr<std::atomic<std::size_t>> remaining,
                                   async::CancellationToken shutdown) {
    // Runs to its end even when shutdown wins the race, so the counter still reaches zero.
    co_await connect_server(state, std::move(config), shutdown);
    // fetch_sub returns the value before the decrement: with three servers the third attempt to
    // end sees 1 and opens the latch.
    if (remaining->fetch_sub(1) == 1) state->ready.cancel();
}

// Captures the State weakly because the State stores this factory; a strong capture would keep the
// State alive forever.
McpTransportFactory default_factory(std::weak_ptr<State> weak) {
    return [weak](McpServerConfig const& config) -> std::shared_ptr<McpTransport> {
        auto state = weak.lock();
        if (!state) return nullptr;
        if (auto const* stdio = std::get_if<McpStdioConfig>(&config.transport)) {
            StdioTransportOptions options;
            options.name = config.name;
            options.command = stdio->command;
            options.args = stdio->args;
            options.env = stdio->env;
            // The stdio transport always gets a concrete time-out, the HTTP one below gets the
            // config's optional as is.
            options.timeout_ms = config.timeout_ms.value_or(kDefaultTimeoutMs);
            options.background = state->background;
            return StdioTransport::create(state->runtime, std::move(options));
        }
        auto const& http = std::get<McpHttpConfig>(config.transport);
        HttpTransportOptions options;
        options.name = config.name;
        options.url = http.url;
        options.headers = http.headers;
        options.oauth = http.oauth.has_value();
        // A token source from the token store is attached only when the server's config has an
        // oauth section.
        if (options.oauth) options.access_token = state->refresher->source_for(state->token_store, config.name);
        options.timeout_ms = config.timeout_ms;
        options.background = state->background;
        return HttpTransport::create(state->runtime, std::move(options));
    };
}

} // namespace

McpRegistry::McpRegistry(async::Runtime& runtime, std::shared_ptr<State> state)
    : runtime_(runtime), state_(std::move(state)) {}

// The State may outlive the handle through tasks that still hold it; cancelling stops them
// instead.
McpRegistry::~McpRegistry() {
    // Ends the connection attempts still running; they record nothing once the handle is gone.
    state_->background->cancel();
}

std::shared_ptr<McpRegistry> McpRegistry::start_servers(async::Runtime& runtime, McpRegistryOptions options) {
    auto state = std::make_shared<State>(runtime);
    state->home_dir = options.context.home_dir;
    state->token_store = mcp_auth::auth_file_path(options.context.home_dir);
    state->events = std::move(options.events);
    // The group gets a fresh token of its own; its token is what each batch attempt races against.
    state->background = std::make_shared<async::TaskGroup>(runtime, async::CancellationToken{});
    // The same lookup feeds both configuration loading and the token refresher.
    mcp_config::EnvLookup env = options.env ? options.env : mcp_config::EnvLookup(process_env);
    state->refresher = std::make_unique<TokenRefresher>(runtime, [env](std::string_view name) { return env(name); });
    // Built after state->background exists, because the default factory hands that group to each
    // transport.
    state->factory = options.make_transport ? std::move(options.make_transport) : default_factory(state);
    std::shared_ptr<McpRegistry> registry(new McpRegistry(runtime, state));

    auto loaded = mcp_config::load_server_configs(options.context, env, options.user_home);
    // A project-file error is reported but still leaves the loaded servers in use; only a complete
    // load failure ends here with no servers.
    if (!loaded || loaded->project_error) {
        std::string const text =
            "Failed to load config: " + (loaded ? loaded->project_error->message : loaded.error().message);
        McpServerEvent event;
        event.kind = McpServerEvent::Kind::Failed;
        event.server = "config";
        event.error = text;
        state->send(std::move(event));
        std::lock_guard lock(state->statuses_lock);
        state->statuses.insert_or_assign("config", McpConnectionStatus::failed(text));
    }
    if (!loaded) {
        state->ready.cancel();
        return registry;
    }
    // Caller-supplied servers go through the same trust gate as the loaded ones.
    std::vector<McpServerConfig> servers = std::move(loaded->servers);
    for (auto& extra : options.extra_servers) servers.push_back(std::move(extra));
    // Must be known before gate_servers and register_approval_settings, which both depend on it.
    state->project_trusted = mcp_trust::is_trusted(options.context.project_dir, options.context.home_dir);
    auto gated = mcp_trust::gate_servers(std::move(servers), state->project_trusted);
    for (auto const& blocked : gated.blocked) {
        {
            std::lock_guard lock(state->statuses_lock);
            state->statuses.insert_or_assign(blocked.name, McpConnectionStatus::blocked());
        }
        McpServerEvent event;
        event.kind = McpServerEvent::Kind::Blocked;
        event.server = blocked.name;
        state->send(std::move(event));
    }
    {
        std::lock_guard lock(state->specs_lock);
        for (auto const& allowed : gated.allowed) state->specs.insert_or_assign(allowed.name, allowed);
    }
    // Approval settings are registered for disabled servers too, so an on-demand connect later
    // finds them in place.
    for (auto const& allowed : gated.allowed) register_approval_settings(*state, allowed);
    {
        std::lock_guard lock(state->started_lock);
        for (auto const& allowed : gated.allowed) state->started.insert(allowed.name);
    }
    // A disabled server is configured, not started.
    std::vector<McpServerConfig> to_connect;
    for (auto& allowed : gated.allowed)
        if (!allowed.disabled) to_connect.push_back(std::move(allowed));
    if (to_connect.empty()) {
        state->ready.cancel();
        return registry;
    }
    // Set to the full count before any task is spawned, so an attempt that ends at once cannot
    // bring the counter to zero early.
    auto remaining = std::make_shared<std::atomic<std::size_t>>(to_connect.size());
    for (auto& config : to_connect)
        state->background->spawn(connect_in_batch(state, std::move(config), remaining, state->background->token()));
    return registry;
}

// Calling it again finds an empty client map and sets the same statuses, so a repeat has no
// further effect.
void McpRegistry::shutdown() {
    state_->stopped.store(true);
    state_->background->cancel();
    std::map<std::string, std::shared_ptr<McpTransport>, std::less<>> closing;
    {
        std::lock_guard lock(state_->clients_lock);
        // Swapped out under the lock so the transports are released after it is dropped.
        closing.swap(state_->clients);
    }
    {
        std::scoped_lock lock(state_->started_lock, state_->statuses_lock);
        // Every started server is marked disconnected, which overrides connected, failed and
        // connecting in snapshot_statuses.
        for (auto const& name : state_->started)
            state_->statuses.insert_or_assign(name, McpConnectionStatus::disconnected());
    }
    // Nobody waits for servers that will not come any more.
    state_->ready.cancel();
    // `closing` goes here, outside the lock: each connection is closed as its last holder lets go
    // (a stdio server's process group is killed then), a call still running keeping its own.
}

async::Task<void> McpRegistry::wait_ready() const {
    // A copy of the latch, so the waiter keeps its own handle while suspended.
    async::CancellationToken const ready = state_->ready;
    // Returns without suspending when the latch is already open.
    if (ready.is_cancelled()) co_return;
    co_await ready.cancelled();
}

bool McpRegistry::is_ready() const {
    return state_->ready.is_cancelled();
}

// Hands out a shared pointer, so a caller's connection stays usable while it holds it, even across
// shutdown.
std::shared_ptr<McpTransport> McpRegistry::client(std::string_view server) const {
    std::lock_guard lock(state_->clients_lock);
    auto found = state_->clients.find(server);
    return found == state_->clients.end() ? nullptr : found->second;
}

std::optional<std::uint64_t> McpRegistry::timeout_of(std::string_view server) const {
    std::lock_guard lock(state_->timeouts_lock);
    auto found = state_->timeouts.find(server);
    if (found == state_->timeouts.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> McpRegistry::error_of(std::string_view server) const {
    std::lock_guard lock(state_->errors_lock);
    auto found = state_->errors.find(server);
    if (found == state_->errors.end()) return std::nullopt;
    return found->second;
}

// Later steps overwrite earlier ones, giving the priority statuses, clients, errors, started. Each
// map is read under its own lock, so a connection that completes between two steps may appear in
// either state.
std::map<std::string, McpConnectionStatus> McpRegistry::snapshot_statuses() const {
    std::map<std::string, McpConnectionStatus> out;
    {
        std::lock_guard lock(state_->started_lock);
        for (auto const& name : state_->started) out[name] = McpConnectionStatus::connecting();
    }
    {
        std::lock_guard lock(state_->errors_lock);
        for (auto const& [name, text] : state_->errors) out[name] = McpConnectionStatus::failed(text);
    }
    {
        std::lock_guard lock(state_->clients_lock);
        for (auto const& entry : state_->clients) out[entry.first] = McpConnectionStatus::connected();
    }
    {
        std::lock_guard lock(state_->statuses_lock);
        for (auto const& [name, status] : state_->statuses) out[name] = status;
    }
    return out;
}

async::Task<std::expected<std::vector<McpServerTool>, std::string>> McpRegistry::list_tools_page(std::string server) {
    // A server that is configured but not connected is reported the same way as an unknown one.
    std::shared_ptr<McpTransport> transport = client(server);
    if (!transport) {
        std::string text = "tools/list skipped: server not found";
        McpServerEvent event;
        event.kind = McpServerEvent::Kind::ToolsListFailed;
        event.server = server;
        event.error = text;
        state_->send(std::move(event));
        co_return std::unexpected(std::move(text));
    }
    auto listed = co_await transport->list_tools();
    if (!listed) {
        std::string text = "tools/list failed: " + listed.error().message;
        {
            std::lock_guard lock(state_->statuses_lock);
            // The failure becomes an explicit status, so snapshot_statuses shows it as failed even
            // while the connection stays in the client map.
            state_->statuses.insert_or_assign(server, McpConnectionStatus::failed(text));
        }
        if (state_->events) {
            McpServerEvent event;
            event.kind = McpServerEvent::Kind::ToolsListFailed;
            event.server = server;
            event.error = text;
            state_->send(std::move(event));
        } else {
            // With no event sink the failure goes to standard error so it is not lost.
            std::cerr << "[mcp] Failed to list tools from " << server << ": " << listed.error().message << "\n";
        }
        co_return std::unexpected(std::move(text));
    }
    {
        std::lock_guard lock(state_->statuses_lock);
        // A successful listing clears an earlier failed-listing status.
        state_->statuses.erase(server);
    }
    std::vector<McpServerTool> tools;
    tools.reserve(listed->size());
    // Each tool is paired with the name the caller passed, keeping the server's order.
    for (auto& tool : *listed) tools.push_back(McpServerTool{server, std::move(tool)});
    co_return tools;
}

async::Task<McpCollectOutcome> McpRegistry::collect_server_tools(std::string server) {
    std::optional<McpServerConfig> config;
    {
        std::lock_guard lock(state_->specs_lock);
        auto found = state_->specs.find(server);
        // Copied out so the lock is not held across the connection below.
        if (found != state_->specs.end()) config = found->second;
    }
    McpCollectOutcome outcome;
    // After shutdown no server is started again.
    if (!config || state_->stopped.load()) {
        outcome.kind = McpCollectOutcome::Kind::NotFound;
        outcome.text = server;
        co_return outcome;
    }
    // An existing connection is reused and never re-initialized.
    if (client(server)) {
        outcome.kind = McpCollectOutcome::Kind::Connected;
        co_return outcome;
    }
    {
        std::lock_guard lock(state_->started_lock);
        // Marks the server as connecting in snapshot_statuses while the attempt runs.
        state_->started.insert(server);
    }
    // Repeats the registration start_servers did; the sets ignore duplicates.
    register_approval_settings(*state_, *config);
    // No shutdown token: this attempt is not cancelled by a race, only dropped by the stopped
    // check in connect_server.
    co_await connect_server(state_, std::move(*config), std::nullopt);
    if (client(server)) {
        outcome.kind = McpCollectOutcome::Kind::Connected;
    } else {
        outcome.kind = McpCollectOutcome::Kind::Failed;
        // Empty when the attempt ended without recording an error, for example when shutdown came
        // first.
        outcome.text = error_of(server).value_or("");
    }
    co_return outcome;
}

bool McpRegistry::is_trusted_server(std::string_view server) const {
    std::lock_guard lock(state_->trusted_lock);
    return state_->trusted_servers.contains(server);
}

bool McpRegistry::is_auto_approved(std::string_view alias) const {
    std::lock_guard lock(state_->auto_approved_lock);
    return state_->auto_approved.contains(alias);
}

void McpRegistry::add_auto_approved(std::string alias) {
    std::lock_guard lock(state_->auto_approved_lock);
    state_->auto_approved.insert(std::move(alias));
}

bool McpRegistry::honours_server_hints(std::string_view server) const {
    // A trusted project honours hints for any name, even one with no spec.
    if (state_->project_trusted) return true;
    std::lock_guard lock(state_->specs_lock);
    auto found = state_->specs.find(server);
    return found != state_->specs.end() && found->second.from_user_config;
}

std::expected<void, std::string> McpRegistry::register_tool_alias(std::string const& alias, std::string const& server,
                                                                  std::string const& tool) {
    std::lock_guard lock(state_->aliases_lock);
    auto [at, inserted] = state_->aliases.try_emplace(alias, server, tool);
    // Registering the same pair twice succeeds, so callers can re-register on every listing.
    if (inserted || (at->second.first == server && at->second.second == tool)) return {};
    // The existing mapping is kept and both pairs are named in the error.
    return std::unexpected("MCP tool alias collision for " + alias + ": (\"" + at->second.first + "\", \"" +
                           at->second.second + "\") conflicts with (\"" + server + "\", \"" + tool + "\")");
}

std::optional<std::pair<std::string, std::string>> McpRegistry::alias_target(std::string_view alias) const {
    std::lock_guard lock(state_->aliases_lock);
    auto found = state_->aliases.find(alias);
    if (found == state_->aliases.end()) return std::nullopt;
    return found->second;
}

void McpRegistry::store_server_instructions(std::string const& server, std::optional<std::string> const& text) {
    // Goes through the same sanitizer as a connection's own instructions.
    store_instructions(*state_, server, text);
}

std::map<std::string, std::string> McpRegistry::instructions() const {
    std::lock_guard lock(state_->instructions_lock);
    // Copies into a map with the default comparator to match the return type.
    return {state_->instructions.begin(), state_->instructions.end()};
}

fs::path McpRegistry::token_store_path() const {
    return state_->token_store;
}

namespace mcp_registry {

std::string server_not_found_error(std::string_view server) {
    return "MCP server '" + std::string(server) + "' not found";
}

namespace {

bool is_tag_end(char c) {
    // Whitespace, '/' and '>' end a tag name, so "<system-reminders" is not matched but
    // "<system-reminder>" is.
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Case-insensitive, with an optional leading '/', so "</System-Reminder>" matches as well.
bool names_prompt_tag(std::string_view rest) {
    if (rest.starts_with('/')) rest.remove_prefix(1);
    for (std::string_view tag : {std::string_view("system-reminder"), std::string_view("mcp-server-instructions")}) {
        if (rest.size() <= tag.size()) continue;
        if (korvane::text::ascii_lower(rest.substr(0, tag.size())) == tag && is_tag_end(rest[tag.size()])) return true;
    }
    return false;
}

// 3988 characters plus the 12 of "\n[truncated]" give at most 4000.
constexpr std::size_t kInstructionChars = 3988;

} // namespace

std::optional<std::string> sanitize_server_instructions(std::string_view text) {
    std::string lines;
    lines.reserve(text.size());
    // CR and CRLF both become one LF, so "a\r\nb" and "a\rb" both give "a\nb".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            lines += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            lines += text[i];
        }
    }
    std::string kept;
    kept.reserve(lines.size());
    for (std::size_t at = 0; at < lines.size();) {
        auto const unit = korvane::text::decode_unit(lines, at);
        std::uint32_t const cp = unit.scalar;
        // Tab (9) and line feed (10) are kept; other C0 controls, DEL and the C1 range 128 to 159
        // are dropped.
        bool const control = (cp <= 8) || (cp >= 11 && cp <= 31) || (cp >= 127 && cp <= 159);
        if (!control) kept.append(lines, at, unit.length);
        at += unit.length;
    }
    // Trimmed after the control characters are gone, so a string of only controls and spaces ends
    // up empty.
    std::string trimmed(korvane::text::trim(kept));
    std::string defused;
    defused.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Only the '<' is replaced: "<system-reminder>" becomes "[system-reminder>", which no
        // longer opens the tag.
        if (trimmed[i] == '<' && names_prompt_tag(std::string_view(trimmed).substr(i + 1))) {
            defused += '[';
        } else {
            defused += trimmed[i];
        }
    }
    if (defused.empty()) return std::nullopt;
    // Counts Unicode scalars, not bytes, so multi-byte text is cut at the same length as ASCII.
    if (korvane::text::count_scalars(defused) > kInstructionChars) {
        std::string cut(korvane::text::cut_chars(defused, kInstructionChars));
        cut += "\n[truncated]";
        return cut;
    }
    return defused;
}

} // namespace mcp_registry

namespace mcp_tool {

namespace {

bool plain_alias_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void append_framed(std::string& out, std::string_view text) {
    std::uint64_t const length = text.size();
    // Eight bytes, most significant first: "fs" is framed as seven zero bytes, 0x02, then "fs".
    // The length prefix keeps ("a_b", "c") and ("a", "b_c") apart in the hashed input.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    out += text;
}

std::string sanitised(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        auto const unit = korvane::text::decode_unit(text, at);
        char const c = text[at];
        // A multi-byte character or any byte outside plain_alias_char becomes a single '-', so
        // "café" gives "caf-".
        bool const keep = unit.length == 1 && c != '-' && plain_alias_char(c);
        out += keep ? c : '-';
        at += unit.length;
    }
    return out;
}

} // namespace

std::string tool_alias(std::string_view server, std::string_view tool) {
    std::string plain = "mcp__" + std::string(server) + "__" + std::string(tool);
    // Example: server "fs", tool "read" gives "mcp__fs__read", 13 plain characters, returned as
    // is.
    if (plain.size() <= 64 && std::all_of(plain.begin(), plain.end(), plain_alias_char)) return plain;
    std::string framed;
    append_framed(framed, server);
    append_framed(framed, tool);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(framed.data(), framed.size(), digest, &digest_length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix = "__";
    // The first 16 digest bytes as 32 hex digits; with "__" the suffix is 34 characters.
    for (int i = 0; i < 16; ++i) {
        suffix += kHex[digest[i] >> 4];
        suffix += kHex[digest[i] & 0xF];
    }
    std::string cut = "mcp__" + sanitised(server) + "__" + sanitised(tool);
    // The sanitised text is ASCII, so 30 characters are 30 bytes.
    if (cut.size() > 30) cut.resize(30);
    // At most 30 plus 34, so a hashed alias never exceeds 64 characters, the same limit the plain
    // form keeps.
    return cut + suffix;
}

} // namespace mcp_tool

} // namespace nimbrell::mcp
