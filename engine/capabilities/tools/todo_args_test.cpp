/*
 * Checks that Args and RawItem accept any status text, extra fields, arrays in place of objects
 * and empty lists, and that each malformed shape gives the reader's exact error text.
 */
#include "engine/capabilities/tools/todo_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrell::todo {
namespace {

namespace json = korvane::json;

TEST(TodoArgs, ReadsTheWholeListWithoutCheckingStatuses) {
    // "done" is not a status the tool accepts, yet it reads here. The unknown "merge" field is
    // ignored, and the second item is an array read by position.
    auto const list = Args::from_json_value(
        json::Value::parse(R"({"todos":[{"content":"写测试","status":"in_progress"},["ship","done"]],"merge":true})"));
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->todos, (std::vector<RawItem>{{"写测试", "in_progress"}, {"ship", "done"}}));

    auto const empty = Args::from_json_value(json::Value::parse(R"({"todos":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->todos.empty());

    auto const item = RawItem::from_json_value(json::Value::parse(R"({"content":"","status":""})"));
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (RawItem{"", ""}));

    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // An array stands for a record by position: Args has one field, so [] is too short and [[],1]
    // too long.
    Case const cases[] = {
        {R"({})", "missing field `todos`"},
        {R"({"todos":null})", "invalid type: null, expected a sequence"},
        {R"({"todos":[{"content":"x"}]})", "missing field `status`"},
        {R"({"todos":["x"]})", "invalid type: string \"x\", expected struct RawItem"},
        {R"({"todos":[["x"]]})", "invalid length 1, expected struct RawItem with 2 elements"},
        {R"({"todos":[{"content":"x","status":1}]})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected struct Args with 1 element"},
        {R"([[],1])", "invalid length 2, expected fewer elements in array"},
        {R"("todos")", "invalid type: string \"todos\", expected struct Args"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Args::from_json_value(json::Value::parse(c.json)).error().text(), c.error) << c.json;
    // A default json::Value is null and is refused with the record's name.
    EXPECT_EQ(RawItem::from_json_value(json::Value()).error().text(), "invalid type: null, expected struct RawItem");
}

} // namespace
} // namespace nimbrell::todo
