/*
 * Tests the argument repair through its public functions. A table pins the exact output text of
 * `repair_tool_call_arguments` for each tool name and raw input. Separate cases check the
 * `edit_file` and `task` recoveries, the lenient unescaping and the flat scrape. The middleware is
 * run on a tool whose schema asks for arrays and objects, and `collect_schema_types` and
 * `add_type_names` are checked on their own.
 */
#include "engine/capabilities/tools/repair/repair.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::repair {
namespace {

using korvane::json::Value;

// Outputs are compared byte for byte, so the table also fixes spacing. A text that the syntactic
// passes fix keeps its own spacing (`{"a": "b"}`), while one rebuilt from parsed values comes out
// compact (`{"a":1}`).
TEST(ArgumentRepair, EntryPointCases) {
    struct {
        char const* tool;
        std::string in;
        std::string out;
    } const cases[] = {
        // Drive paths under a path key keep their backslashes.
        {"read_file", R"({"file_path":"C:\new\tab.txt"})", R"({"file_path":"C:\\new\\tab.txt"})"},
        {"read_file", R"({"note":"C:\new\tab.txt"})", R"({"note":"C:\new\tab.txt"})"},
        {"read_file", R"({"path":"C:\\x\new"})", R"({"path":"C:\\x\new"})"},
        {"x", "```json\n{\"a\":1}\n```", R"({"a":1})"},
        {"x", "{'a': 'b'}", R"({"a": "b"})"},
        {"x", R"({"a": 'b'})", R"({"a":"'b'"})"},
        {"x", R"({key_1: 1, other: "v"})", R"({"key_1": 1, "other": "v"})"},
        {"x", R"({_hidden: 1})", R"({"_hidden":1})"},
        {"x", R"({"a": [1, 2,]})", R"({"a": [1, 2]})"},
        {"x", R"({"a": 1, })", R"({"a":1})"},
        {"x", R"({"a": {"b": {"c": 1)", R"({"a": {"b": {"c": 1}}})"},
        {"x", R"({"a": [1, 2)", R"({"a":"[1"})"},
        {"x", "", "{}"},
        {"x", "{\"a\": \"line\nbreak\"}", R"({"a": "line\nbreak"})"},
        {"x", R"({"a": "x" "b": "y"})", R"({"a": "x", "b": "y"})"},
        {"x", R"({"re": "\d+"})", R"({"re": "\\d+"})"},
        {"x", R"(command: ls -la)", R"({"command":"ls -la"})"},
        {"x", "nothing to see", "nothing to see"},
    };
    // `<< c.in` adds the failing input to the test report.
    for (auto const& c : cases) EXPECT_EQ(repair_tool_call_arguments(c.tool, c.in), c.out) << c.in;

    // Length is `max_repair_bytes` plus seven framing characters, so it is over the limit. The
    // trailing single quote would otherwise be a repair candidate; the expected result is the
    // input unchanged.
    std::string const big = "{\"a\":\"" + std::string(max_repair_bytes, 'x') + "'";
    EXPECT_EQ(repair_tool_call_arguments("x", big), big);
}

TEST(ArgumentRepair, DedicatedRecoveries) {
    // `old_string` holds a raw line break and unescaped inner quotes. Comparing parsed values
    // rather than text makes key order and spacing irrelevant here.
    std::string const edit =
        "{\"file_path\": \"src/a.rs\", \"old_string\": \"fn a() {\n    \"quoted\"\n}\", \"new_string\": \"fn b() "
        "{}\", \"replace_all\": true}";
    EXPECT_EQ(Value::parse(repair_tool_call_arguments("edit_file", edit)),
              (Value{{"file_path", "src/a.rs"},
                     {"old_string", "fn a() {\n    \"quoted\"\n}"},
                     {"new_string", "fn b() {}"},
                     {"replace_all", true}}));
    // Text after `new_string` ends in a stray `x` and has no closing brace; the test expects no
    // recovery.
    EXPECT_EQ(recover_edit_file_arguments(R"({"old_string":"a", "file_path":"p", "new_string":"b" x)"), std::nullopt);
    // Both strings are empty; the test expects no recovery.
    EXPECT_EQ(recover_edit_file_arguments(R"({"file_path":"p", "old_string":"", "new_string":""})"), std::nullopt);

    // Holds three tasks; the second has no `prompt`, and the list and outer object are left
    // unclosed. The expected value keeps only the first and third tasks.
    std::string const task = "{\"tasks\": [{\"description\": \"one\", \"prompt\": \"do \"it\" now\"}, "
                             "{\"description\": \"no prompt\"}, {\"description\": \"two\", \"prompt\": \"p2\", "
                             "\"scope\": [\"src\", \"lib\"]";
    EXPECT_EQ(Value::parse(repair_tool_call_arguments("task", task)),
              Value::parse(R"({"tasks":[{"description":"one","prompt":"do \"it\" now"},)"
                           R"({"description":"two","prompt":"p2","scope":["src","lib"]}]})"));
    // A list whose only task lacks a `prompt` yields none.
    EXPECT_EQ(recover_task_arguments(R"({"tasks": [{"description": "d"}]})"), std::nullopt);

    EXPECT_EQ(unescape_text(R"(a\nb\"c\u0041\q\)"), "a\nb\"c\\u0041\\q\\");
    // `-1.5` stays a number and the 20-digit integer becomes the double 1e20. `bad: -` is dropped,
    // `tru` stays a string and `false` becomes a boolean.
    EXPECT_EQ(scrape_flat_object(R"(n: -1.5, big: 99999999999999999999, bad: -, flag: tru, ok: false)"),
              (Value{{"n", -1.5}, {"big", 1e20}, {"flag", "tru"}, {"ok", false}}));
}

// A tool whose schema asks for an array, an object, a string-or-array and a number.
class SchemaTool final : public Tool {
public:
    std::string name() const override { return "schema_tool"; }
    std::string description() const override { return ""; }
    // `map` reaches "object" only through anyOf and then oneOf, so the middleware has to walk the
    // nested combinators. `either` also allows "string".
    Value parameters() const override {
        return Value::parse(R"({"type":"object","properties":{
            "list":{"type":"array"},
            "map":{"anyOf":[{"type":"null"},{"oneOf":[{"type":"object"}]}]},
            "either":{"type":["string","array"]},
            "count":{"type":"integer"}}})");
    }
    korvane::async::Task<ToolResult> execute(std::string, ToolContext) override { co_return ToolResult{}; }
};

TEST(ArgumentRepair, MiddlewareConvertsStringsTheSchemaWantsAsArraysOrObjects) {
    korvane::async::Runtime runtime;
    ArgumentRepairMiddleware middleware;
    std::shared_ptr<Tool> const tool = std::make_shared<SchemaTool>();
    ToolCall call;
    call.name = "schema_tool";
    // Mixes string values with an unquoted key and a single-quoted value, so the syntactic passes
    // and the schema conversion both apply.
    call.arguments = R"({"list":"[1,2]","map":"{\"k\":1}","either":"[3]","count":"4",extra:'x'})";
    // No host requests are passed; the middleware is expected to continue without them.
    auto decision = runtime.block_on(middleware.before_tool(call, tool, nullptr));
    ASSERT_TRUE(decision);
    EXPECT_TRUE(std::holds_alternative<MiddlewareDecision::Continue>(decision->value));
    // Keys come out sorted and compact. `list` and `map` are parsed into an array and an object.
    // `either` stays a string because its schema allows one, and `count` stays the string "4":
    // only arrays and objects are converted.
    EXPECT_EQ(call.arguments, R"({"count":"4","either":"[3]","extra":"'x'","list":[1,2],"map":{"k":1}})");

    std::set<std::string> types;
    Value deep = Value{{"type", "array"}};
    // Nine anyOf wrappers put "array" nine levels below the starting depth of 0. The expected
    // empty set shows the walk stops before reaching it.
    for (int i = 0; i < 9; ++i) deep = Value{{"anyOf", Value::array({deep})}};
    collect_schema_types(deep, types, 0);
    EXPECT_TRUE(types.empty());
}

TEST(ArgumentRepair, TypeNamesOfATypeArray) {
    struct Case {
        Value elements;
        std::set<std::string> names;
    };
    Case const cases[] = {
        {Value::array({"string", "null"}), {"null", "string"}},
        {Value::array({"integer", 3, nullptr, "integer", Value::array({"array"}), Value{{"type", "object"}}}),
         {"integer"}},
        {Value::array(), {}},
    };
    for (Case const& c : cases) {
        // Seeding "kept" shows the function only adds names and never clears what `types` already
        // holds.
        std::set<std::string> types{"kept"};
        add_type_names(c.elements, types);
        std::set<std::string> expected = c.names;
        expected.insert("kept");
        EXPECT_EQ(types, expected) << c.elements.dump();
    }
}

} // namespace
} // namespace nimbrell::repair
