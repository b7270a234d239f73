/*
 * Tests the MCP configuration helpers: expanding environment references and the home directory in
 * strings, parsing one config text into server entries, and loading the user and project files
 * with their merge and error rules. Every test builds its environment through env_of, so no real
 * process variable reaches the expanders. The load test writes files into temporary directories
 * and loads again after each write, so the order of the writes decides what each load sees.
 */
#include "engine/capabilities/mcp/server_config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.hpp"

namespace nimbrell::mcp {
namespace {

using korvane::testing::TempDir;

// Builds an environment lookup over a fixed map. The lambda owns its own copy of the map, so the
// lookup stays valid after the argument is gone. An absent name yields nullopt, while a name
// mapped to an empty string yields an empty value; the expansion cases rely on this to tell unset
// apart from empty.
mcp_config::EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto found = vars.find(std::string(name));
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
}

TEST(McpConfigExpand, EnvironmentReferencesAndHome) {
    // EMPTY is set but empty, A:B has a colon inside its name, and BAD maps to a single byte that
    // is not valid UTF-8; each one drives a different case below.
    auto const env = env_of({{"TOKEN", "abc"}, {"EMPTY", ""}, {"A:B", "colon"}, {"BAD", "\xff"}});
    struct Case {
        char const* text;
        char const* expanded;
    };
    // Only the braced form is expanded, and a bare $ stays as text. A default after ':-' is used
    // only when the name is unset (EMPTY expands to empty, not to its fallback) or its value is
    // not valid UTF-8 (BAD). Everything after the first ':-' is the literal default and is not
    // expanded again. A name holding a colon without '-' is looked up whole. An unclosed reference
    // still expands, and an unset name with no default becomes empty.
    std::vector<Case> const cases = {
        {"Bearer ${TOKEN}", "Bearer abc"},
        {"${UNSET:-fallback:-more}", "fallback:-more"},
        {"${EMPTY:-fallback}", ""},
        {"${A:B}", "colon"},
        {"${UNSET}x", "x"},
        {"${BAD:-kept}", "kept"},
        {"$TOKEN and $", "$TOKEN and $"},
        {"${TOKEN", "abc"},
        {"pre ${UNSET:-${TOKEN}} post", "pre ${TOKEN} post"},
        {"命令 ${TOKEN}", "命令 abc"},
    };
    // Each case streams its input text on failure, so a mismatch names the case that broke.
    for (auto const& c : cases) EXPECT_EQ(mcp_config::expand_env(c.text, env), c.expanded) << c.text;
    // expand_home replaces a leading '~' only when it stands alone or is followed by '/'. The
    // '~user' form, a tilde inside the path and a missing home directory all leave the text
    // unchanged.
    std::optional<std::filesystem::path> const home = "/home/u";
    EXPECT_EQ(mcp_config::expand_home("~", home), "/home/u");
    EXPECT_EQ(mcp_config::expand_home("~/bin/srv", home), "/home/u/bin/srv");
    EXPECT_EQ(mcp_config::expand_home("~other/x", home), "~other/x");
    EXPECT_EQ(mcp_config::expand_home("a/~/x", home), "a/~/x");
    EXPECT_EQ(mcp_config::expand_home("~/x", std::nullopt), "~/x");
}

TEST(McpConfigParse, EntriesResolveOrFailByName) {
    auto const env = env_of({{"KEY", "k1"}, {"HOST", "example.test"}});
    std::optional<std::filesystem::path> const home = "/home/u";
    // After the text come the source path used in error messages, a flag that shows up below as
    // from_user_config, the environment and the home directory.
    auto parsed = mcp_config::parse_text(R"json({
      // comments are allowed
      "mcpServers": {
        "both": {"command": "~/bin/srv", "args": ["--key=${KEY}", "~/data"], "env": {"P": "~/${KEY}"},
                 "url": "https://ignored", "timeout_ms": 5, "disabled": true},
        "web": {"url": "https://${HOST}/mcp", "headers": {"Authorization": "from-headers", "X": "${KEY}"},
                "auth": {"header": "Authorization", "bearer": "Bearer ${KEY}"}, "trust": true,
                "autoApprove": ["read"]},
        "static": {"url": "https://h", "auth": {"header": "X-Api-Key", "bearer": "${KEY}"}},
        "signin": {"url": "https://h", "auth": {"type": "oauth", "scopes": ["s-${KEY}"], "client_id": "${KEY}"}}
      }})json",
                                         "/p/mcp.json", true, env, home);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    // Entries come back ordered by name, not in file order: both, signin, static, web.
    ASSERT_EQ(parsed->size(), 4u);
    auto const& both = (*parsed)[0];
    EXPECT_EQ(both.name, "both");
    // With both command and url present, the entry becomes stdio and the url is dropped. Command
    // and args get home and environment expansion, but env values get only environment expansion,
    // so P keeps its '~'.
    auto const& stdio = std::get<McpStdioConfig>(both.transport);
    EXPECT_EQ(stdio.command, "/home/u/bin/srv");
    EXPECT_EQ(stdio.args, (std::vector<std::string>{"--key=k1", "/home/u/data"}));
    EXPECT_EQ(stdio.env.at("P"), "~/k1");
    EXPECT_EQ(both.timeout_ms, 5u);
    EXPECT_TRUE(both.disabled);
    EXPECT_TRUE(both.from_user_config);

    // An auth block of type oauth yields OAuth settings whose provider is the server's name, with
    // scopes and client_id expanded.
    auto const& signin = std::get<McpHttpConfig>((*parsed)[1].transport);
    ASSERT_TRUE(signin.oauth.has_value());
    EXPECT_EQ(signin.oauth->provider, "signin");
    EXPECT_EQ(signin.oauth->scopes, (std::vector<std::string>{"s-k1"}));
    EXPECT_EQ(signin.oauth->client_id, "k1");

    // An auth block without a type becomes a plain header: the named header maps to the expanded
    // bearer value, and no OAuth settings are made.
    auto const& static_key = std::get<McpHttpConfig>((*parsed)[2].transport);
    EXPECT_EQ(static_key.headers, (std::map<std::string, std::string>{{"X-Api-Key", "k1"}}));
    EXPECT_FALSE(static_key.oauth.has_value());

    // Here headers already set Authorization, and the headers entry wins over auth.bearer.
    auto const& web = std::get<McpHttpConfig>((*parsed)[3].transport);
    EXPECT_EQ(web.url, "https://example.test/mcp");
    EXPECT_EQ(web.headers, (std::map<std::string, std::string>{{"Authorization", "from-headers"}, {"X", "k1"}}));
    EXPECT_TRUE((*parsed)[3].trust);
    EXPECT_EQ((*parsed)[3].auto_approve, std::vector<std::string>{"read"});

    struct Bad {
        char const* text;
        char const* error;
    };
    // Entries are checked in name order, so 'a' is reported before 'b' even though 'b' comes first
    // in the text. auth.type is matched case-sensitively. An auth block on a stdio entry is not
    // checked, so the nullptr case must parse. A syntax error names the file path.
    std::vector<Bad> const bad = {
        {R"({"mcpServers":{"b":{"args":[]},"a":{"env":{}}}})",
         "MCP server 'a' must have either 'command' (stdio) or 'url' (http)"},
        {R"({"mcpServers":{"x":{"url":"u","auth":{"type":"bearer"}}}})",
         "MCP server 'x' has unsupported auth.type 'bearer'"},
        {R"({"mcpServers":{"x":{"url":"u","auth":{"type":"OAuth"}}}})",
         "MCP server 'x' has unsupported auth.type 'OAuth'"},
        {R"({"mcpServers":{"x":{"command":"c","auth":{"type":"bearer"}}}})", nullptr},
        {R"({"mcpServers": [)", "Failed to parse MCP config from /p/mcp.json: "},
    };
    for (auto const& c : bad) {
        auto result = mcp_config::parse_text(c.text, "/p/mcp.json", true, env, home);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << c.text;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.text;
        // Only a prefix is compared, because the parser's own detail follows the fixed text.
        EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    }
}

TEST(McpConfigLoad, ProjectReplacesByNameAndABrokenProjectFileCostsOnlyItsOwnServers) {
    TempDir home;
    TempDir project;
    auto const env = env_of({});
    McpLoadContext const context{project.path(), home.path()};
    // With neither file present, loading succeeds with no servers and no project error.
    auto none = mcp_config::load_server_configs(context, env, std::nullopt);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->servers.empty());
    EXPECT_FALSE(none->project_error.has_value());

    // The user file is mcp.json in the home directory and the project file is .mcp.json in the
    // project directory. A project entry replaces the user entry of the same name and is marked as
    // not from the user config.
    std::ofstream(home / "mcp.json") << R"({"mcpServers":{"mine":{"command":"a"},"shared":{"command":"user"}}})";
    std::ofstream(project / ".mcp.json") << R"({"mcpServers":{"shared":{"command":"project"}}})";
    auto merged = mcp_config::load_server_configs(context, env, std::nullopt);
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->servers.size(), 2u);
    EXPECT_EQ(merged->servers[1].name, "shared");
    EXPECT_EQ(std::get<McpStdioConfig>(merged->servers[1].transport).command, "project");
    EXPECT_FALSE(merged->servers[1].from_user_config);

    // A trailing comma breaks the project file. Loading still succeeds, with the failure in
    // project_error, and both user entries stay, 'shared' keeping its user command.
    std::ofstream(project / ".mcp.json") << R"({"mcpServers":{"shared":{"command":"project"}},})";
    auto broken_project = mcp_config::load_server_configs(context, env, std::nullopt);
    ASSERT_TRUE(broken_project.has_value());
    ASSERT_TRUE(broken_project->project_error.has_value());
    EXPECT_TRUE(broken_project->project_error->message.starts_with("Failed to parse MCP config from "));
    ASSERT_EQ(broken_project->servers.size(), 2u);
    EXPECT_TRUE(broken_project->servers[0].from_user_config && broken_project->servers[1].from_user_config);
    EXPECT_EQ(std::get<McpStdioConfig>(broken_project->servers[1].transport).command, "user");

    // A broken user file, by contrast, fails the whole load with the file's path in the message.
    std::ofstream(home / "mcp.json") << "{";
    auto broken_user = mcp_config::load_server_configs(context, env, std::nullopt);
    ASSERT_FALSE(broken_user.has_value());
    EXPECT_EQ(broken_user.error().message, "Failed to parse MCP config from " + (home / "mcp.json").string());
}

} // namespace
} // namespace nimbrell::mcp
