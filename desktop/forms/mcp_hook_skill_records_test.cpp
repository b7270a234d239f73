/*
 * Checks the JSON forms of the MCP and skill records. DesktopMcpServer is read the way the upsert
 * command reads its argument and written back as a view, and every failure text is compared whole.
 * The other tests check the written forms, including which keys are left out and the sort order of
 * the status rows.
 */
#include "desktop/forms/mcp_hook_skill_records.hpp"

#include "desktop/forms/command_args.hpp"
#include "desktop/forms/json_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::forms {
namespace {

TEST(DesktopMcpServer, ReadCasesAsTheUpsertArgument) {
    struct Case {
        std::string server;
        std::string result; // the view written from it, or the command's failure
    };
    // This is the view of a server given only a name and type: enabled is true because disabled
    // defaults to false, empty optionals are written as null, and maps and lists are written
    // empty.
    std::string const bare = R"({"name":"fs","type":"stdio","enabled":true,"command":null,"args":[],"url":null,)"
                             R"("env":{},"headers":{},"timeoutMs":null,"trust":false,"autoApprove":[]})";
    // Failures are this prefix followed by the reader's message, with no line or column, because
    // the argument is read from a parsed value.
    std::string const failure = "invalid args `server` for command `mcp_config_upsert`: ";
    // The second case shows "timeout_ms" is ignored while "timeoutMs":null leaves no time-out. The
    // third shows headers written in ascending key order and disabled turned into enabled false.
    // The fourth shows the alias and the name together rejected as duplicates. The last reads an
    // array by position as name, type, disabled.
    std::vector<Case> const cases = {
        {R"({"name":"fs","type":"stdio"})", bare},
        {R"({"name":"fs","type":"stdio","timeout_ms":5,"timeoutMs":null,"command":null})", bare},
        {R"({"name":"w","type":"sse","disabled":true,"url":"http://127.0.0.1:9/mcp","headers":{"b":"2","a":"1"},)"
         R"("timeoutMs":30000,"trust":true,"auto_approve":["read"],"env":{"Z":"z"},"args":["-x"],"command":"c"})",
         R"({"name":"w","type":"sse","enabled":false,"command":"c","args":["-x"],"url":"http://127.0.0.1:9/mcp",)"
         R"("env":{"Z":"z"},"headers":{"a":"1","b":"2"},"timeoutMs":30000,"trust":true,"autoApprove":["read"]})"},
        {R"({"name":"fs","type":"stdio","autoApprove":["a"],"auto_approve":["b"]})",
         failure + "duplicate field `autoApprove`"},
        {R"({"name":"fs","type":"stdio","timeoutMs":-1})", failure + "invalid value: integer `-1`, expected u64"},
        {R"({"name":"fs","type":"stdio","timeoutMs":1.5})",
         failure + "invalid type: floating point `1.5`, expected u64"},
        {R"({"name":"fs","type":"stdio","timeoutMs":"5"})", failure + "invalid type: string \"5\", expected u64"},
        {R"({"name":"fs","type":"http"})", failure + "unknown variant `http`, expected `stdio` or `sse`"},
        {R"({"name":"fs","type":"stdio","trust":"yes"})", failure + "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"stdio"})", failure + "missing field `name`"},
        {R"(["fs","sse",true])", R"({"name":"fs","type":"sse","enabled":false,"command":null,"args":[],"url":null,)"
                                 R"("env":{},"headers":{},"timeoutMs":null,"trust":false,"autoApprove":[]})"},
    };
    for (auto const& c : cases) {
        // Each case is wrapped under "server" so it is decoded as that named argument of a command
        // object.
        command_args::CommandArgs const args = json::Value::parse(R"({"server":)" + c.server + "}");
        auto const server = command_args::decode_arg<DesktopMcpServer>(args, "mcp_config_upsert", "server");
        if (!server) {
            EXPECT_EQ(server.error().get<std::string>(), c.result) << c.server;
            continue;
        }
        // The view is copied field by field, with enabled as the inverse of disabled, so the
        // written text shows exactly what was read.
        McpServerView view;
        view.name = server->name;
        view.type = server->type;
        view.enabled = !server->disabled;
        view.command = server->command;
        view.args = server->args;
        view.url = server->url;
        view.env = server->env;
        view.headers = server->headers;
        view.timeout_ms = server->timeout_ms;
        view.trust = server->trust;
        view.auto_approve = server->auto_approve;
        EXPECT_EQ(json_forms::write_compact(view), c.result) << c.server;
    }
}

// Checks that "error" appears only when set, that non-ASCII text is written as is, and that an
// empty list is written as [].
TEST(McpEvents, ErrorOnlyWhenThereIsOne) {
    EXPECT_EQ(json_forms::write_compact(McpConnectPayload{"fs", "connected", std::nullopt, "/w"}),
              R"({"server":"fs","state":"connected","working_dir":"/w"})");
    EXPECT_EQ(json_forms::write_compact(McpConnectPayload{"fs", "failed", "spawn: 找不到程序", "/w"}),
              R"({"server":"fs","state":"failed","error":"spawn: 找不到程序","working_dir":"/w"})");
    std::vector<McpServerStatus> statuses = {
        {"b", "connected", std::nullopt, "/w2"},
        {"a", "failed", "boom", "/w2"},
        {"z", "connecting", std::nullopt, "/w1"},
        {"B", "blocked", std::nullopt, "/w2"},
    };
    // Traced: z sorts first because "/w1" < "/w2"; within "/w2" the order is B, a, b because
    // upper-case letters have lower byte values.
    sort_server_statuses(statuses);
    EXPECT_EQ(
        json_forms::write_compact(statuses),
        R"([{"name":"z","status":"connecting","working_dir":"/w1"},{"name":"B","status":"blocked","working_dir":"/w2"},)"
        R"({"name":"a","status":"failed","error":"boom","working_dir":"/w2"},)"
        R"({"name":"b","status":"connected","working_dir":"/w2"}])");
    EXPECT_EQ(json_forms::write_compact(McpServerList{"/h/mcp.json", {}}),
              R"({"config_path":"/h/mcp.json","servers":[]})");
}

// plain has no warning and no project folder, so both are written as null; warned changes only
// scope and warning, to show their enum texts.
TEST(SkillRecords, WrittenForms) {
    SkillEntry plain{"review", "审查代码", SkillScope::Plugin, "/s/SKILL.md", "/s", false, true, std::nullopt};
    SkillEntry warned = plain;
    warned.scope = SkillScope::External;
    warned.warning = SkillRepoWarning::WrapperRepo;
    EXPECT_EQ(json_forms::write_compact(SkillsOverview{"/g", std::nullopt, {plain}}),
              R"({"global_dir":"/g","project_dir":null,"skills":[{"name":"review","description":"审查代码",)"
              R"("scope":"plugin","source_path":"/s/SKILL.md","skill_dir":"/s","executable":false,"enabled":true,)"
              R"("warning":null}]})");
    EXPECT_EQ(json_forms::write_compact(DiscoverableSkillSource{"Claude Code", "/c", {warned}}),
              R"({"tool":"Claude Code","path":"/c","skills":[{"name":"review","description":"审查代码",)"
              R"("scope":"external","source_path":"/s/SKILL.md","skill_dir":"/s","executable":false,"enabled":true,)"
              R"("warning":"wrapper_repo"}]})");
}

} // namespace
} // namespace korvane::forms
