/*
 * Checks the built-in registration as hosts meet it: the tool list offered to the model against a
 * golden file under each mix of the three switches, the web tools each host flag adds, the policy
 * answers of registered tools, the reading of switch values, replacement of a same-named host
 * tool, and grep keeping the engine home's credential files out. Each test makes its own runtime
 * and tool map, registers into it, then reads tools back with collect or runs one through
 * runtime.block_on.
 */
#include "engine/capabilities/tools/builtin_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "engine/capabilities/codeintel/register_tools.hpp"
#include "testing/scripted_tool.hpp"
#include "testing/source_path.hpp"
#include "testing/temp_dir.hpp"

namespace nimbrell::tools {
namespace {

namespace fs = std::filesystem;
using korvane::json::Value;

// The tool list as the model is offered it: name, description and schema of each, in order.
Value offered(ToolMap const& map) {
    // Besides builtin_tool_names it asks for the bash_start, bash_poll and bash_kill names and the
    // code-intelligence names, so any of those the registration adds also lands in the golden
    // output; registry_build_subset decides which of them appear and in what order.
    std::vector<std::string> names;
    for (std::string_view name : builtin_tool_names) names.emplace_back(name);
    for (std::string_view name : {"bash_start", "bash_poll", "bash_kill"}) names.emplace_back(name);
    for (std::string_view name : codeintel::tool_names) names.emplace_back(name);
    ToolSnapshot const snapshot = tool::registry_build_subset(map, names);
    Value list = Value::array();
    for (ToolDefinition const& definition : snapshot.definitions)
        list.push_back(Value{
            {"name", definition.name}, {"description", definition.description}, {"parameters", definition.parameters}});
    return list;
}

TEST(BuiltinTools, TheOfferedListUnderEverySwitchMatchesTheGoldenFile) {
    korvane::async::Runtime runtime;
    EngineDirs dirs;
    dirs.home = "/home/dev/.config/korvane";
    auto const path = korvane::testing::testdata_dir(__FILE__) / "builtin_tools.golden.json";
    std::stringstream golden;
    golden << std::ifstream(path).rdbuf();

    // The golden file holds every tool switched on; a switch that is off takes out its tool alone.
    Value const all_on = Value::parse(golden.str());
    for (int bits = 0; bits < 8; ++bits) {
        BuiltinToolOptions options;
        options.switches.todowrite = (bits & 1) != 0;
        options.switches.request_user_input = (bits & 2) != 0;
        options.switches.memory = (bits & 4) != 0;
        // Empty user folders keep this process's home and git excludes out of the registration, so
        // the output does not depend on who runs the test.
        options.user_folders = {};
        auto map = new_tool_map();
        register_builtin_tools(*map, runtime, dirs, options);
        Value const actual = offered(*map);
        // Only the all-on run may rewrite the golden file, because the file holds every tool
        // switched on; the comparison below still uses the content parsed before the loop.
        if (bits == 7 && std::getenv("KORVANE_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << actual.dump(2) << "\n";
        Value expected = Value::array();
        for (Value const& tool : all_on) {
            std::string const name = tool["name"].get<std::string>();
            // Expected is the golden list minus the tools whose switch is off, in the golden
            // order, so each switch must remove exactly its own tool and change nothing else.
            bool const off = (name == "todowrite" && !options.switches.todowrite) ||
                             (name == "request_user_input" && !options.switches.request_user_input) ||
                             (name == "memory" && !options.switches.memory);
            if (!off) expected.push_back(tool);
        }
        EXPECT_EQ(actual.dump(2), expected.dump(2)) << "switch bits " << bits;
    }
}

TEST(BuiltinTools, WebToolsJoinWhereTheHostAsks) {
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    // Without fetch only one of the two names is in the map; registering again with fetch on the
    // same map then yields both.
    register_web_tools(*map, runtime, web_search::WebSearchTool{}, /*with_fetch=*/false);
    std::vector<std::string> const names{"web_fetch", "web_search"};
    EXPECT_EQ(map->collect(names).size(), 1u);
    register_web_tools(*map, runtime, web_search::WebSearchTool{});
    auto const both = map->collect(names);
    ASSERT_EQ(both.size(), 2u);
    for (auto const& [name, tool] : both) {
        EXPECT_FALSE(tool->requires_approval("{}")) << name;
        EXPECT_FALSE(tool->parallel_safe("{}")) << name;
    }
}

TEST(BuiltinTools, PolicyAnswersOfTheRegisteredTools) {
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    register_builtin_tools(*map, runtime, EngineDirs{}, BuiltinToolOptions{});
    register_skill_tools(*map, runtime, std::make_shared<SkillCatalogue>());
    std::vector<std::string> const names{"read_file", "write_file", "edit_file",   "list_directory",
                                         "open_file", "grep",       "glob",        "ast_grep",
                                         "todowrite", "use_skill",  "list_skills", "request_user_input"};
    auto const tools = map->collect(names);
    ASSERT_EQ(tools.size(), names.size());
    // One argument object with the file_path, path and pattern keys, shared by every policy query
    // below.
    std::string const raw = R"({"file_path":"a","path":"b","pattern":"c"})";
    struct Answers {
        bool approval, read_only, reader, parallel;
        bool raw_text;
    };
    // One row per entry of names, fields in Answers order: read_file needs no approval, is
    // read-only, a file reader and parallel-safe, and shows the raw arguments; write_file and
    // edit_file need approval and show no text.
    Answers const expected[] = {
        {false, true, true, true, true},    {true, false, false, false, false}, {true, false, false, false, false},
        {false, true, false, true, true},   {true, false, false, false, true},  {false, true, false, true, true},
        {false, true, false, true, true},   {false, false, false, false, true}, {false, false, false, false, false},
        {false, false, false, false, true}, {false, false, false, false, true}, {false, false, false, false, true},
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        Tool const& t = *tools[i].second;
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(t.requires_approval(raw), expected[i].approval);
        EXPECT_EQ(t.is_read_only(), expected[i].read_only);
        EXPECT_EQ(t.is_file_reader(), expected[i].reader);
        EXPECT_EQ(t.parallel_safe(raw), expected[i].parallel);
        // A tool either shows the raw arguments unchanged as its approval text or shows an empty
        // one, and none of these tools groups its approvals.
        EXPECT_EQ(t.approval_text(raw), expected[i].raw_text ? raw : "");
        EXPECT_EQ(t.approval_group(raw), std::nullopt);
    }
}

TEST(BuiltinTools, SwitchValues) {
    struct Case {
        std::optional<std::string_view> value;
        bool on;
    };
    // Only the three words turn a tool off, in any letter case and with surrounding white space
    // such as the ideographic space U+3000 or a tab; near misses like "offf", other negatives like
    // "no" and a byte that is not UTF-8 leave it on.
    Case const cases[] = {
        {std::nullopt, true},   {"", true},     {"1", true},      {"no", true},
        {"disabled", true},     {"0", false},   {" OFF ", false}, {"False", false},
        {"\u3000off\t", false}, {"\xff", true}, {"offf", true},
    };
    for (Case const& c : cases) EXPECT_EQ(switch_enabled(c.value), c.on) << (c.value ? *c.value : "(unset)");
}

TEST(BuiltinTools, RegisteringReplacesATheHostsToolOfTheSameName) {
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    korvane::testing::ScriptedToolOptions options;
    options.name = "read_file";
    tool::register_tool(*map, korvane::testing::scripted_tool(options));
    register_builtin_tools(*map, runtime, EngineDirs{}, BuiltinToolOptions{});
    std::vector<std::string> const names{"read_file"};
    auto const found = map->collect(names);
    ASSERT_EQ(found.size(), 1u);
    // The tool found under read_file is not the scripted one, so the built-in replaced the host's
    // tool registered before it.
    EXPECT_EQ(dynamic_cast<korvane::testing::ScriptedTool*>(found[0].second.get()), nullptr);
}

TEST(BuiltinTools, GrepLeavesTheEngineHomesCredentialFilesOut) {
    korvane::testing::TempDir dir;
    fs::path const home = fs::canonical(dir.path());
    // Every file holds the same marker; the four credential files, one of them in a subfolder,
    // must be skipped so that notes.md is the single match.
    for (char const* file : {"auth.toml", "config.toml", "mcp_auth.toml", "auth/token", "notes.md"}) {
        fs::create_directories((home / file).parent_path());
        std::ofstream(home / file) << "secret-marker\n";
    }
    korvane::async::Runtime runtime;
    auto map = new_tool_map();
    EngineDirs dirs;
    dirs.home = home;
    register_builtin_tools(*map, runtime, dirs, BuiltinToolOptions{});
    std::vector<std::string> const names{"grep"};
    auto grep = map->collect(names).at(0).second;
    ToolContext context;
    context.working_dir = home;
    auto result = runtime.block_on(grep->execute(R"({"pattern":"secret-marker"})", context));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->output, "notes.md:1:secret-marker");
}

} // namespace
} // namespace nimbrell::tools
