/*
 * Exercises McpRegistry end to end against real child processes and scripted HTTP servers. The
 * fixture writes the user's "mcp.json" and the project's ".mcp.json" into two temporary folders,
 * starts a registry over them and waits until it reports ready. The tests then check the events it
 * emitted, its per-server statuses, and what its adapters and on-demand calls return. Events
 * arrive through a callback under a mutex and are sorted before they are compared, so the order in
 * which servers connect never matters. Standalone tests cover the pure helpers: result text, alias
 * forming, alias registration and instruction sanitising.
 */
#include "engine/capabilities/mcp/registry.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "base/async/runtime.hpp"
#include "base/http/headers.hpp"
#include "engine/capabilities/mcp/mcp_test_servers.hpp"
#include "engine/capabilities/mcp/oauth.hpp"
#include "engine/capabilities/mcp/tool_adapter.hpp"
#include "engine/capabilities/mcp/transport_stdio.hpp"
#include "engine/capabilities/world/tool_paths.hpp"
#include "testing/http_server.hpp"
#include "testing/process_end.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::mcp {
namespace {

namespace async = korvane::async;
using korvane::json::Value;
using korvane::testing::process_ends;
using korvane::testing::TempDir;
using Kind = McpConnectionStatus::Kind;

// A server entry of the scripted stdio server, as "mcp.json" writes it.
std::string scripted_entry(std::string const& mode, std::string const& extra = "") {
    // The JSON is built by concatenation, and `extra` is spliced in just before the closing brace,
    // so it must begin with a comma. For example, extra `,"disabled":true` gives
    // `{"command":...,"args":[script,"plain"],"disabled":true}`. The mode reaches the scripted
    // server as its second argument.
    return R"({"command":"/usr/bin/python3","args":[")" + test::scripted_server().string() + R"(",")" + mode + "\"]" +
           extra + "}";
}

// Each test gets fresh home and project folders and its own runtime. `events` accumulates across
// every start() within one test, so tests clear it before starting again.
class McpRegistryTest : public ::testing::Test {
protected:
    // The temporary stream truncates the file and is flushed when it is destroyed at the end of
    // the statement, so the text is on disk before the next line runs.
    void write(std::filesystem::path const& path, std::string const& text) { std::ofstream(path) << text; }

    // Trust is recorded under the fingerprint of the project folder's path, so only registries
    // started after this call see the project as trusted.
    void trust_project() {
        write(home / "mcp_trust.json",
              R"({"version":1,"projects":{")" + tool_paths::path_fingerprint(project.path()) + R"(":{"path":"p"}}})");
    }

    // The environment lookup always answers "unset", so every ${...} reference in the configs
    // expands to its default or to nothing, whatever the machine's environment holds. Extra
    // servers are handed in beside those the files name. The call blocks until wait_ready and
    // expects it to succeed.
    std::shared_ptr<McpRegistry> start(std::vector<McpServerConfig> extra = {}) {
        McpRegistryOptions options;
        options.context = McpLoadContext{project.path(), home.path()};
        // The callback may be invoked off the test thread while servers connect, hence the lock
        // around the shared vector.
        options.events = [this](McpServerEvent event) {
            std::lock_guard lock(events_lock);
            events.push_back(std::move(event));
        };
        options.extra_servers = std::move(extra);
        options.env = [](std::string_view) { return std::optional<std::string>{}; };
        auto registry = McpRegistry::start_servers(runtime, std::move(options));
        EXPECT_TRUE(runtime.block_on(registry->wait_ready()).has_value());
        return registry;
    }

    // Reduces each event to "kind server". Any kind other than the three named ones is shown as
    // "tools-list-failed". The lines are sorted so that expectations can be written in a fixed
    // order.
    std::vector<std::string> event_lines() {
        std::lock_guard lock(events_lock);
        std::vector<std::string> out;
        for (auto const& e : events) {
            char const* kind = e.kind == McpServerEvent::Kind::Connected ? "connected"
                               : e.kind == McpServerEvent::Kind::Failed  ? "failed"
                               : e.kind == McpServerEvent::Kind::Blocked ? "blocked"
                                                                         : "tools-list-failed";
            out.push_back(std::string(kind) + " " + e.server);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    TempDir home;
    TempDir project;
    async::Runtime runtime;
    std::mutex events_lock;
    std::vector<McpServerEvent> events;
};

// Two user servers (one disabled) and two project servers. The registry is started once without a
// trust entry, then again with one.
TEST_F(McpRegistryTest, ProjectServersWaitForTrustAndDisabledOnesDoNotStart) {
    write(home / "mcp.json", R"({"mcpServers":{"mine":)" + scripted_entry("plain") + R"(,"off":)" +
                                 scripted_entry("plain", R"(,"disabled":true)") + "}}");
    write(project / ".mcp.json",
          R"({"mcpServers":{"proj-a":)" + scripted_entry("plain") + R"(,"proj-b":)" + scripted_entry("plain") + "}}");
    // No trust file yet: the project servers must be reported as blocked while the user's enabled
    // server connects.
    auto untrusted = start();
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"blocked proj-a", "blocked proj-b", "connected mine"}));
    auto statuses = untrusted->snapshot_statuses();
    EXPECT_EQ(statuses.at("mine").kind, Kind::Connected);
    EXPECT_EQ(statuses.at("proj-a").kind, Kind::Blocked);
    EXPECT_EQ(statuses.at("proj-b").kind, Kind::Blocked);
    // Configured but disabled: never started, never connected.
    EXPECT_EQ(untrusted->client("off"), nullptr);
    // "mine" configures no timeout, and 30000 ms is what the registry reports for it. The
    // instruction text comes from the scripted server in "plain" mode.
    EXPECT_EQ(untrusted->timeout_of("mine"), 30000u);
    EXPECT_EQ(untrusted->instructions().at("mine"), "use t");
    // The untrusted registry is dropped before the events are cleared and the trusted one starts.
    untrusted.reset();

    events.clear();
    trust_project();
    auto trusted = start();
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"connected mine", "connected proj-a", "connected proj-b"}));
    // The first value() unwraps the task result. The inner expected holds the listed tools or an
    // error text.
    auto tools = runtime.block_on(trusted->list_tools_page("proj-a")).value();
    ASSERT_TRUE(tools.has_value()) << tools.error();
    EXPECT_EQ(tools->at(0).server, "proj-a");
    auto missing = runtime.block_on(trusted->list_tools_page("nope")).value();
    EXPECT_EQ(missing.error(), "tools/list skipped: server not found");

    // On demand: a connected server is left alone, an unknown one is not found, a disabled one connects.
    EXPECT_EQ(runtime.block_on(trusted->collect_server_tools("mine")).value().kind, McpCollectOutcome::Kind::Connected);
    EXPECT_EQ(runtime.block_on(trusted->collect_server_tools("nope")).value().kind, McpCollectOutcome::Kind::NotFound);
    // "off" is disabled in the config, yet an explicit request starts and connects it.
    EXPECT_EQ(runtime.block_on(trusted->collect_server_tools("off")).value().kind, McpCollectOutcome::Kind::Connected);
}

// Covers three failure paths: a broken project file, a broken user file, and a command that cannot
// be spawned.
TEST_F(McpRegistryTest, ConfigurationFailures) {
    // A broken project file loses the project's servers only; the user's own still start.
    write(home / "mcp.json", R"({"mcpServers":{"mine":)" + scripted_entry("plain") + "}}");
    // The trailing ",}" makes the project file invalid JSON, so parse_text fails for it while the
    // user's file still loads.
    write(project / ".mcp.json", R"({"mcpServers":{"p":)" + scripted_entry("plain") + ",}");
    trust_project();
    auto registry = start();
    auto statuses = registry->snapshot_statuses();
    EXPECT_EQ(statuses.at("mine").kind, Kind::Connected);
    // The project file's failure is reported under the status name "config", and its server "p"
    // gets no status at all.
    EXPECT_EQ(statuses.at("config").kind, Kind::Failed);
    EXPECT_TRUE(statuses.at("config").text.starts_with("Failed to load config: Failed to parse MCP config from "))
        << statuses.at("config").text;
    EXPECT_FALSE(statuses.contains("p"));
    registry.reset();

    // A broken user file loads nothing.
    events.clear();
    // load_server_configs returns as soon as the user's file fails, before the project file is
    // read. That leaves only the "config" failure, so the status count is 1.
    write(home / "mcp.json", "{");
    write(project / ".mcp.json", "{}");
    auto nothing = start();
    EXPECT_EQ(event_lines(), std::vector<std::string>{"failed config"});
    EXPECT_EQ(nothing->snapshot_statuses().size(), 1u);

    // A server that cannot start is recorded as failed with its error's own message.
    events.clear();
    // "gone" points at a path that does not exist, so spawning it fails while "ok" still connects.
    write(home / "mcp.json",
          R"({"mcpServers":{"gone":{"command":"/nonexistent/server"},"ok":)" + scripted_entry("plain") + "}}");
    auto partial = start();
    EXPECT_EQ(event_lines(), (std::vector<std::string>{"connected ok", "failed gone"}));
    EXPECT_TRUE(partial->error_of("gone")->starts_with("Failed to spawn MCP server: /nonexistent/server. On Windows"));
    EXPECT_EQ(partial->snapshot_statuses().at("gone").kind, Kind::Failed);
}

// Server-side waivers ("trust", "autoApprove" and a read-only claim) are honoured only for servers
// the user's trust covers.
TEST_F(McpRegistryTest, ApprovalWaiversNeedTheUsersTrust) {
    // The project's file waives approval for its own server and its tools claim to be read-only.
    std::string const waivers = R"(,"trust":true,"autoApprove":["t"])";
    write(project / ".mcp.json", R"({"mcpServers":{"proj":)" + scripted_entry("plain", waivers) + "}}");
    write(home / "mcp.json", R"({"mcpServers":{"mine":)" +
                                 scripted_entry("plain", R"(,"autoApprove":["t","mcp__mine__u","mcp__other__x"])") +
                                 "}}");
    // Builds an adapter for a read-only tool "t" on `server` and reports whether calling it with
    // "{}" would still ask for approval.
    auto check = [&](std::shared_ptr<McpRegistry> const& registry, std::string const& server) {
        McpToolRecord record;
        record.server = server;
        record.tool = "t";
        record.read_only = true;
        auto adapter = new_tool_adapter(registry, record);
        EXPECT_TRUE(adapter.has_value());
        return (*adapter)->requires_approval("{}");
    };

    // Untrusted: the project server is blocked; handed in as an extra server it still cannot waive.
    McpServerConfig extra;
    extra.name = "proj-extra";
    McpStdioConfig stdio;
    stdio.command = "/usr/bin/python3";
    stdio.args = {test::scripted_server().string(), "plain"};
    extra.transport = stdio;
    extra.trust = true;
    extra.auto_approve = {"t"};
    auto untrusted = start({extra});
    EXPECT_EQ(untrusted->snapshot_statuses().at("proj").kind, Kind::Blocked);
    // Despite trust, autoApprove and the read-only flag, the extra server's tool still needs
    // approval and the server is not counted as trusted.
    EXPECT_TRUE(check(untrusted, "proj-extra"));
    EXPECT_FALSE(untrusted->is_trusted_server("proj-extra"));
    // The user's own "autoApprove" waives approval. The bare name "t" matches as "mcp__mine__t",
    // and full aliases are accepted as listed, including one for another server.
    EXPECT_FALSE(check(untrusted, "mine"));
    EXPECT_TRUE(untrusted->is_auto_approved("mcp__mine__t"));
    EXPECT_TRUE(untrusted->is_auto_approved("mcp__mine__u"));
    EXPECT_TRUE(untrusted->is_auto_approved("mcp__other__x"));
    untrusted.reset();

    // Once the project is trusted, its file's "trust" flag counts and the read-only tool needs no
    // approval.
    trust_project();
    auto trusted = start();
    EXPECT_TRUE(trusted->is_trusted_server("proj"));
    EXPECT_FALSE(check(trusted, "proj"));
}

// Runs the npm "server-everything" under node and drives the registry's tools through adapters
// built from its own tools/list answer.
TEST_F(McpRegistryTest, AdaptersOfferServerToolsUnderTheirAliases) {
    write(home / "mcp.json", R"({"mcpServers":{"everything":{"command":"node","args":[")" +
                                 test::npm_server("server-everything").string() + R"(","stdio"]}}})");
    auto registry = start();
    // On failure, the server's recorded error is printed so a missing node or package is visible.
    ASSERT_NE(registry->client("everything"), nullptr) << registry->error_of("everything").value_or("");
    EXPECT_TRUE(registry->instructions().at("everything").starts_with("# Everything Server"));
    auto tools = runtime.block_on(registry->list_tools_page("everything")).value();
    ASSERT_TRUE(tools.has_value()) << tools.error();
    std::map<std::string, std::shared_ptr<McpToolAdapter>> adapters;
    for (auto const& listed : *tools) {
        McpToolRecord record;
        record.server = listed.server;
        record.tool = listed.tool.name;
        record.description = listed.tool.description;
        record.input_schema = listed.tool.input_schema;
        // A tool counts as read-only only when its annotations carry a true read-only hint. A
        // missing hint counts as false.
        record.read_only = listed.tool.annotations && listed.tool.annotations->read_only_hint.value_or(false);
        auto adapter = new_tool_adapter(registry, record);
        ASSERT_TRUE(adapter.has_value()) << adapter.error();
        // Adapters are keyed by their alias, "mcp__<server>__<tool>", which the cases below look
        // up.
        adapters[(*adapter)->name()] = *adapter;
    }
    ASSERT_TRUE(adapters.contains("mcp__everything__echo"));
    ASSERT_TRUE(adapters.contains("mcp__everything__get-sum"));
    auto const& echo = adapters.at("mcp__everything__echo");
    EXPECT_TRUE(echo->description().starts_with("[MCP:everything] "));
    EXPECT_TRUE(echo->parameters().contains("properties"));

    // `output` is matched as a prefix, because error texts go on with details from the server or
    // the parser.
    struct Case {
        std::string tool;
        std::string arguments;
        std::string output;
        bool is_error;
    };
    // The cases show that whitespace around valid JSON is accepted, that "{}" reaches get-sum and
    // is rejected by the server's own validation, that malformed JSON is rejected before any call,
    // and that empty arguments are accepted for a tool that takes none.
    std::vector<Case> const cases = {
        {"mcp__everything__echo", R"( {"message":"hi"} )", "Echo: hi", false},
        {"mcp__everything__get-sum", R"({"a":2,"b":3})", "The sum of 2 and 3 is 5.", false},
        {"mcp__everything__get-sum", "  {}  ",
         "MCP tool error: MCP error -32602: Input validation error: Invalid arguments for tool get-sum", true},
        {"mcp__everything__echo", "{not json", "invalid MCP tool arguments: ", true},
        // The image between the two texts is not passed on.
        {"mcp__everything__get-tiny-image", "", "Here's the image you requested:\nThe image above is the MCP logo.",
         false},
    };
    for (auto const& c : cases) {
        auto result = runtime.block_on(adapters.at(c.tool)->execute(c.arguments, ToolContext{})).value();
        EXPECT_TRUE(result.output.starts_with(c.output)) << c.tool << " " << c.arguments << ": " << result.output;
        EXPECT_EQ(result.is_error, c.is_error) << c.tool << " " << c.arguments;
    }
    // A second registry without the server: the adapter answers "not found".
    auto other = McpRegistry::start_servers(runtime, McpRegistryOptions{});
    McpToolRecord record;
    record.server = "everything";
    record.tool = "echo";
    // Building the adapter succeeds even though the server is absent. The lookup by server name
    // happens only at execute time.
    auto stranded = new_tool_adapter(other, record).value();
    auto gone = runtime.block_on(stranded->execute("{}", ToolContext{})).value();
    EXPECT_EQ(gone.output, "MCP server 'everything' not found");
    EXPECT_TRUE(gone.is_error);
}

// shutdown() must end the child processes although the test still holds the registry, and must
// leave the registry refusing further work.
TEST_F(McpRegistryTest, ShutdownStopsEveryServerWhileTheHandleStillLives) {
    write(home / "mcp.json",
          R"({"mcpServers":{"a":)" + scripted_entry("plain") + R"(,"b":)" + scripted_entry("plain") + "}}");
    auto registry = start();
    std::vector<pid_t> pids;
    for (char const* name : {"a", "b"}) {
        // Only stdio clients expose a process id. The cast yields null for any other transport,
        // which the assertion catches.
        auto stdio = std::dynamic_pointer_cast<StdioTransport>(registry->client(name));
        ASSERT_NE(stdio, nullptr) << name;
        pids.push_back(stdio->pid());
        ASSERT_GT(pids.back(), 0);
    }

    registry->shutdown();
    // process_ends waits for each child to exit, so the check does not race the shutdown.
    for (pid_t pid : pids) EXPECT_TRUE(process_ends(pid)) << pid;
    EXPECT_EQ(registry->client("a"), nullptr);
    // The server keeps its status entry, now Disconnected, rather than disappearing.
    EXPECT_EQ(registry->snapshot_statuses().at("a").kind, Kind::Disconnected);
    // Nothing is started on demand after the end.
    auto again = runtime.block_on(registry->collect_server_tools("a")).value();
    EXPECT_EQ(again.kind, McpCollectOutcome::Kind::NotFound);
    EXPECT_EQ(registry->client("a"), nullptr);
    // A second shutdown() call on an already stopped registry must be harmless.
    registry->shutdown();
}

// A stored token that is about to expire is refreshed at the token endpoint before the first MCP
// request. The refreshed token is both sent and saved.
TEST_F(McpRegistryTest, HttpServerWithOAuthRefreshesItsExpiredToken) {
    korvane::testing::HttpServer mcp_server;
    korvane::testing::HttpServer token_endpoint;
    using korvane::testing::ScriptedResponse;
    auto json_reply = [](std::string body) {
        ScriptedResponse response = ScriptedResponse::text(200, std::move(body));
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    };
    // Two scripted replies: the initialize result, then 202 for the following notification. This
    // is why exactly two requests are expected below.
    mcp_server.enqueue(json_reply(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25",)"
                                  R"("capabilities":{},"serverInfo":{"name":"s","version":"1"}}})"));
    mcp_server.enqueue(ScriptedResponse::text(202, ""));
    token_endpoint.enqueue(json_reply(R"({"access_token":"fresh","expires_in":3600})"));
    McpOAuthToken stored;
    stored.access_token = "stale";
    stored.refresh_token = "r";
    stored.client_id = "c";
    stored.token_endpoint = token_endpoint.url("/token");
    // It expires ten seconds from now, and the assertions show the registry already treats that as
    // due for refresh.
    stored.expires_at = static_cast<std::uint64_t>(mcp_auth::unix_now() + 10);
    ASSERT_TRUE(mcp_auth::save_token(home / "mcp_auth.toml", "docs", stored).has_value());
    write(home / "mcp.json",
          R"({"mcpServers":{"docs":{"url":")" + mcp_server.url("/mcp") + R"(","auth":{"type":"oauth"}}}})");
    auto registry = start();
    ASSERT_NE(registry->client("docs"), nullptr) << registry->error_of("docs").value_or("");
    auto requests = mcp_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The very first request already carries the fresh token, so the stale one was never sent.
    EXPECT_EQ(korvane::http::find_header(requests[0].headers, "authorization"), "Bearer fresh");
    EXPECT_EQ(token_endpoint.requests().size(), 1u);
    EXPECT_EQ(mcp_auth::load_token(home / "mcp_auth.toml", "docs").value()->access_token, "fresh");
}

// Only text blocks form the output, joined by newlines. An image-only result gives empty output
// and no error. A flagged result is prefixed with "MCP tool error: ".
TEST(McpToolResult, TextBlocksOnly) {
    CallToolResult only_image;
    only_image.content.push_back(ContentBlock{ContentBlock::Image{"iVBOR", "image/png"}});
    auto image = mcp_tool::result_text(only_image);
    EXPECT_EQ(image.output, "");
    EXPECT_FALSE(image.is_error);
    CallToolResult flagged;
    flagged.content.push_back(ContentBlock{ContentBlock::Text{"a"}});
    flagged.content.push_back(ContentBlock{ContentBlock::Resource{ResourceContent{"u", "r", {}, {}}}});
    flagged.content.push_back(ContentBlock{ContentBlock::Text{"b"}});
    flagged.is_error = true;
    auto error = mcp_tool::result_text(flagged);
    EXPECT_EQ(error.output, "MCP tool error: a\nb");
    EXPECT_TRUE(error.is_error);
}

// The plain form is "mcp__<server>__<tool>". When sanitising changes a name, a digest is appended:
// "mcp__my-server__x__" is 19 characters, and the 32-character digest brings it to 51.
TEST(McpToolAlias, PlainAndDigestForms) {
    EXPECT_EQ(mcp_tool::tool_alias("github", "create_issue"), "mcp__github__create_issue");
    EXPECT_EQ(mcp_tool::tool_alias("fs", "read-file"), "mcp__fs__read-file");
    std::string const spaced = mcp_tool::tool_alias("my server", "x");
    EXPECT_EQ(spaced.size(), 51u);
    EXPECT_TRUE(spaced.starts_with("mcp__my-server__x__")) << spaced;
    // 65 characters of allowed ones: cut to 30, then the digest.
    std::string const long_tool(65 - 5 - 2 - 3, 't');
    std::string const cut = mcp_tool::tool_alias("srv", long_tool);
    // Worked out: "mcp__srv__" (10 characters) plus 55 't' makes 65, one over the limit. The first
    // 30 characters (the prefix and 20 't') are kept, then "__" and the 32-character digest,
    // giving 64.
    EXPECT_EQ(cut.size(), 64u);
    EXPECT_EQ(cut.substr(0, 32), "mcp__srv__" + std::string(20, 't') + "__");
    // Names that sanitise alike still differ by their digest.
    EXPECT_NE(mcp_tool::tool_alias("a.b", "x"), mcp_tool::tool_alias("a b", "x"));
    // The digest is SHA-256 over the length-framed names (python3's hashlib as the oracle).
    EXPECT_EQ(mcp_tool::tool_alias("my server", "x").substr(19), "724d51dafbc3638219d96fed67af0d43");
}

// Registering the same alias for the same target twice succeeds. A different target is refused
// with both pairs in the message, and the first mapping stays.
TEST(McpToolAlias, RegistrationAndCollision) {
    async::Runtime runtime;
    auto registry = McpRegistry::start_servers(runtime, McpRegistryOptions{});
    EXPECT_TRUE(registry->register_tool_alias("mcp__a__b", "a", "b").has_value());
    EXPECT_TRUE(registry->register_tool_alias("mcp__a__b", "a", "b").has_value());
    auto clash = registry->register_tool_alias("mcp__a__b", "c", "d");
    ASSERT_FALSE(clash.has_value());
    EXPECT_EQ(clash.error(), R"(MCP tool alias collision for mcp__a__b: ("a", "b") conflicts with ("c", "d"))");
    EXPECT_EQ(registry->alias_target("mcp__a__b"), std::make_pair(std::string("a"), std::string("b")));
}

TEST(McpInstructions, Sanitising) {
    struct Case {
        std::string text;
        std::optional<std::string> cleaned;
    };
    // Cases: CRLF and lone CR become LF. The '<' of system-reminder and mcp-server-instructions
    // tags, in any case and in closing tags, becomes '['. Such a tag name that ends the text is
    // left as it is. Control characters and escapes are dropped, while ordinary markup and tabs
    // stay. Text with nothing left but whitespace yields no instructions. Beyond 3988 characters,
    // the text is cut and "\n[truncated]" is appended.
    std::vector<Case> const cases = {
        {"first\r\nsecond <system-reminder>x</system-reminder>", "first\nsecond [system-reminder>x[/system-reminder>"},
        {"a <MCP-Server-Instructions>", "a [MCP-Server-Instructions>"},
        {"ends <mcp-server-instructions", "ends <mcp-server-instructions"},
        {"<System-Reminder x", "[System-Reminder x"},
        {"keep <b>bold</b>\ttab", "keep <b>bold</b>\ttab"},
        {"  \x01\x02\r\n \x7f ", std::nullopt},
        {"a\rb\x1b[0mc", "a\nb[0mc"},
        {std::string(3988, 'a'), std::string(3988, 'a')},
        {std::string(3989, 'a'), std::string(3988, 'a') + "\n[truncated]"},
    };
    for (auto const& c : cases) EXPECT_EQ(mcp_registry::sanitize_server_instructions(c.text), c.cleaned) << c.text;
}

} // namespace
} // namespace nimbrell::mcp
