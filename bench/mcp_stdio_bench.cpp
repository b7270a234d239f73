// A tools/call round trip over stdio to server-everything's echo tool, through the MCP client's
// stdio transport, against a minimal JSON-RPC client of the bench's own on the same kind of
// process (write the request line, read until the line feed, parse the reply). One iteration is
// 1,000 calls; the ratio of the two times is the transport's overhead (reader task, channel hand-off,
// id matching, record reading, locks).
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "base/process/child_process.hpp"
#include "engine/capabilities/mcp/transport_stdio.hpp"

namespace {

namespace async = korvane::async;
namespace process = korvane::process;
using korvane::json::Value;
using nimbrell::mcp::StdioTransport;
using nimbrell::mcp::StdioTransportOptions;

// Each timed iteration makes this many echo calls, and SetItemsProcessed multiplies by it, so the
// reported item rate counts single calls.
constexpr int kCalls = 1000;

// Both benchmarks launch node with this script and the "stdio" argument; the server directory
// comes from the KORVANE_MCP_SERVERS macro at build time.
std::string everything() {
    return std::string(KORVANE_MCP_SERVERS) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Stops at the first call that fails or returns no content, so a false result means the timed run
// is broken. The transport stays initialized across iterations.
async::Task<bool> echo_calls(std::shared_ptr<StdioTransport> transport) {
    for (int i = 0; i < kCalls; ++i) {
        // Named first: g++ 12 mishandles a braced temporary inside a co_await expression.
        Value arguments = Value::object();
        arguments["message"] = "ping " + std::to_string(i);
        auto result = co_await transport->call_tool("echo", std::move(arguments));
        if (!result || result->content.empty()) co_return false;
    }
    co_return true;
}

void BM_TransportEcho(benchmark::State& state) {
    async::Runtime runtime;
    StdioTransportOptions options;
    options.name = "everything";
    options.command = "node";
    options.args = {everything(), "stdio"};
    auto transport = StdioTransport::create(runtime, options);
    // The handshake runs once, before the timed loop, so only the tool calls are measured.
    if (!runtime.block_on(transport->initialize()).value()) {
        state.SkipWithError("server did not start");
        return;
    }
    for (auto _ : state) {
        if (!runtime.block_on(echo_calls(transport)).value()) {
            state.SkipWithError("call failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// The minimal client: one line out, one line in, parsed; nothing else.
struct Minimal {
    // The child's stdout is read through this process handle.
    std::unique_ptr<process::Child> child;
    // Holds bytes that have been read but not yet consumed as a full line.
    std::string buffer;
    // Rises by one with each request.
    std::uint64_t next_id = 1;
};

// Only one request is in flight at a time, so the first line that parses to an object with an "id"
// is taken as the answer. Lines without one, such as notifications, or lines that fail to parse
// are dropped.
async::Task<std::optional<Value>> round_trip(Minimal& client, std::string method, Value params) {
    Value request = {{"id", client.next_id++}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    auto written = co_await client.child->write_stdin(request.dump() + "\n");
    if (!written) co_return std::nullopt;
    for (;;) {
        std::size_t const end = client.buffer.find('\n');
        if (end != std::string::npos) {
            Value reply = Value::parse(client.buffer.substr(0, end), nullptr, false);
            // Removes the consumed line and its line feed, so the next find starts at the
            // following line.
            client.buffer.erase(0, end + 1);
            if (reply.is_object() && reply.contains("id")) co_return reply;
            continue;
        }
        auto chunk = co_await client.child->read_stdout(8192);
        // An error or an empty read means stdout has closed, and the round trip gives up.
        if (!chunk || chunk->empty()) co_return std::nullopt;
        client.buffer += *chunk;
    }
}

// With handshake set, this does the initialize round trip and then sends the initialized
// notification, which gets no reply. Otherwise it makes kCalls echo calls.
async::Task<bool> minimal_calls(Minimal& client, bool handshake) {
    if (handshake) {
        Value params = {{"capabilities", Value::object()},
                        {"clientInfo", {{"name", "bench"}, {"version", "1"}}},
                        {"protocolVersion", "2025-11-25"}};
        auto init = co_await round_trip(client, "initialize", std::move(params));
        if (!init) co_return false;
        auto sent = co_await client.child->write_stdin(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                                       "\n");
        co_return sent.has_value();
    }
    for (int i = 0; i < kCalls; ++i) {
        Value params = {{"arguments", {{"message", "ping " + std::to_string(i)}}}, {"name", "echo"}};
        auto reply = co_await round_trip(client, "tools/call", std::move(params));
        if (!reply || !reply->contains("result")) co_return false;
    }
    co_return true;
}

// Runs the calls on the strand the child was spawned on, so all of the child's I/O stays on one
// strand. The client must outlive the block_on that awaits this.
async::Task<bool> on_strand(async::Executor strand, Minimal* client, bool handshake) {
    co_return co_await boost::asio::co_spawn(strand, minimal_calls(*client, handshake), boost::asio::use_awaitable);
}

void BM_MinimalEcho(benchmark::State& state) {
    async::Runtime runtime;
    auto strand = boost::asio::make_strand(runtime.executor());
    process::SpawnOptions spawn;
    spawn.argv = {"node", everything(), "stdio"};
    spawn.stdin_mode = process::Stdio::Pipe;
    spawn.stderr_mode = process::Stdio::Null;
    // Stdin is a pipe for requests and stderr is discarded.
    auto child = process::Child::spawn(strand, spawn);
    if (!child) {
        state.SkipWithError("server did not start");
        return;
    }
    Minimal client;
    client.child = std::move(*child);
    // As in BM_TransportEcho, the handshake stays outside the timed loop.
    if (!runtime.block_on(on_strand(strand, &client, true)).value()) {
        state.SkipWithError("handshake failed");
        return;
    }
    for (auto _ : state) {
        if (!runtime.block_on(on_strand(strand, &client, false)).value()) {
            state.SkipWithError("call failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

// Real time is used because the work happens in runtime threads and in another process, not just
// on the benchmark thread.
BENCHMARK(BM_TransportEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinimalEcho)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
