/*
 * Checks each payload's JSON form in both directions: the exact compact text from to_json_value,
 * round trips back to equal values, and reading from parsed text. The reading checks cover
 * defaults, the positional array form and the exact error text of each failure. Inputs are written
 * as JSON text, parsed by value_of, then handed to from_json_value. error_of flattens any result
 * to one string so that a table of ErrorCase rows can be checked in a loop.
 */
#include "engine/kernel/host_payload_json.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrell {
namespace {

namespace json = korvane::json;
using json::Value;

// One reading failure: the input text and the full error message it must produce.
struct ErrorCase {
    std::string_view json;
    std::string_view error;
};

// JSON text parsed by the foundation's parser (a key given twice keeps its last value).
Value value_of(std::string_view text) {
    // A parse failure is reported, but the test goes on with a null Value, which then shows up as
    // the reader's own error.
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

template <class R>
std::string error_of(std::string_view text) {
    // Success becomes a marker string that no expected error equals, so a case that reads without
    // error fails its comparison with readable output.
    auto const r = R::from_json_value(value_of(text));
    return r ? "(read without error)" : r.error().text();
}

// ApprovalRequest ----------------------------------------------------------------------------------

TEST(ApprovalRequestJson, WritesOnlyWhatIsSet) {
    // The aggregate order is call_id, tool, args, reason, allow_all_bash.
    ApprovalRequest request{"call_1", "write_file", R"({"path":"a.txt"})", std::nullopt, false};
    // Keys come out in sorted order, and the unset reason and false allow_all_bash are left out.
    EXPECT_EQ(json::write_compact(request.to_json_value()),
              R"({"args":"{\"path\":\"a.txt\"}","call_id":"call_1","tool":"write_file"})");

    request.allow_all_bash = true;
    // A non-ASCII reason is written unescaped.
    request.reason = "删除文件";
    EXPECT_EQ(json::write_compact(request.to_json_value()),
              R"({"allow_all_bash":true,"args":"{\"path\":\"a.txt\"}","call_id":"call_1","reason":"删除文件",)"
              R"("tool":"write_file"})");

    // With every field set, the round trip must give back an equal request.
    auto const back = ApprovalRequest::from_json_value(request.to_json_value());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, request);
}

TEST(ApprovalRequestJson, ReadsWithTheHostsDefaults) {
    // A null reason reads as absent, while the missing call_id and allow_all_bash take their
    // defaults.
    auto const r = ApprovalRequest::from_json_value(value_of(R"({"tool":"bash","args":"ls","reason":null})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->call_id, "");
    EXPECT_FALSE(r->reason);
    EXPECT_FALSE(r->allow_all_bash);

    // Required fields are reported in record order. Null is refused for call_id and allow_all_bash
    // even though both may be omitted. An array must carry all five fields, and a bare string is
    // not a struct at all.
    ErrorCase const cases[] = {
        {R"({"call_id":"c","args":"ls"})", "missing field `tool`"},
        {R"({"tool":"bash"})", "missing field `args`"},
        {R"({"tool":"bash","args":{"command":"ls"}})", "invalid type: map, expected a string"},
        {R"({"tool":"bash","args":"ls","allow_all_bash":null})", "invalid type: null, expected a boolean"},
        {R"({"tool":"bash","args":"ls","call_id":null})", "invalid type: null, expected a string"},
        {R"(["c"])", "invalid length 1, expected struct ApprovalRequest with 5 elements"},
        {R"("bash")", "invalid type: string \"bash\", expected struct ApprovalRequest"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of<ApprovalRequest>(c.json), c.error) << c.json;
}

// UserInputMode ------------------------------------------------------------------------------------

TEST(UserInputModeJson, NameOrSingleKeyObject) {
    EXPECT_EQ(user_input_mode_to_json_value(UserInputMode::Multiple), Value("multiple"));
    EXPECT_EQ(user_input_mode_from_name("text"), UserInputMode::Text);
    // The one-key object form with a null value reads the same as the bare name.
    EXPECT_EQ(user_input_mode_from_json_value(value_of(R"({"text":null})")), UserInputMode::Text);
    EXPECT_EQ(user_input_mode_from_json_value(Value("single")), UserInputMode::Single);

    // Names are matched exactly. A one-key object needs a null value and exactly one key. Any
    // other kind of JSON value is refused before names are looked at.
    ErrorCase const cases[] = {
        {R"("Single")", "unknown variant `Single`, expected one of `single`, `multiple`, `text`"},
        {R"("")", "unknown variant ``, expected one of `single`, `multiple`, `text`"},
        {R"({"text":true})", "invalid type: boolean `true`, expected unit"},
        {R"({"text":{}})", "invalid type: map, expected unit"},
        {R"({"Text":null})", "unknown variant `Text`, expected one of `single`, `multiple`, `text`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"text":null,"single":null})", "invalid value: map, expected map with a single key"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(2)", "invalid type: integer `2`, expected string or map"},
        {R"(["text"])", "invalid type: sequence, expected string or map"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(user_input_mode_from_json_value(value_of(c.json)).error().text(), c.error) << c.json;
}

// UserInputRequest and UserInputOption -------------------------------------------------------------

TEST(UserInputRequestJson, WritesAllFiveKeysAndOptionDescriptionsOnlyWhenGiven) {
    // Even with no options and custom false, all five keys are written.
    UserInputRequest question{"Which one?", "Pick", UserInputMode::Single, {}, false};
    EXPECT_EQ(json::write_compact(question.to_json_value()),
              R"({"custom":false,"header":"Pick","mode":"single","options":[],"question":"Which one?"})");

    question.mode = UserInputMode::Multiple;
    // The first option carries a description and the second has none, so only the first writes
    // that key.
    question.options = {{"A", "the first"}, {"B", std::nullopt}};
    question.custom = true;
    EXPECT_EQ(json::write_compact(question.to_json_value()),
              R"({"custom":true,"header":"Pick","mode":"multiple","options":[{"description":"the first","label":"A"},)"
              R"({"label":"B"}],"question":"Which one?"})");

    // The round trip covers a non-default mode and a mix of described and undescribed options.
    auto const back = UserInputRequest::from_json_value(question.to_json_value());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, question);

    // A null description reads as absent and is then left out when written.
    auto const option = UserInputOption::from_json_value(value_of(R"({"label":"L","description":null})"));
    ASSERT_TRUE(option);
    EXPECT_FALSE(option->description);
    EXPECT_EQ(json::write_compact(option->to_json_value()), R"({"label":"L"})");
}

TEST(UserInputRequestJson, ReadsDefaultsArraysAndErrors) {
    // options and custom are omitted, so they take the struct's defaults: empty and true.
    auto const bare = UserInputRequest::from_json_value(value_of(R"({"question":"q","header":"h","mode":"text"})"));
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_TRUE(bare->options.empty());
    EXPECT_TRUE(bare->custom);
    EXPECT_EQ(bare->mode, UserInputMode::Text);

    // An array of only the first three fields is enough; the trailing two take their defaults.
    auto const array = UserInputRequest::from_json_value(value_of(R"(["q","h","single"])"));
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->mode, UserInputMode::Single);
    EXPECT_TRUE(array->options.empty());
    EXPECT_TRUE(array->custom);

    // Array form with every field: the mode is given as a one-key object, and the options mix
    // object and array forms, the second giving label then description.
    auto const full =
        UserInputRequest::from_json_value(value_of(R"(["q","h",{"multiple":null},[{"label":"a"},["b","why"]],false])"));
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->options, (std::vector<UserInputOption>{{"a", std::nullopt}, {"b", "why"}}));
    EXPECT_FALSE(full->custom);

    // A key given twice in the text keeps its last value.
    auto const twice = UserInputRequest::from_json_value(
        value_of(R"({"question":"first","header":"h","mode":"text","question":"last"})"));
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->question, "last");

    // Missing required fields come one at a time in record order: question, then header, then
    // mode. Six array elements exceed the five fields, and a bare boolean is not a struct.
    ErrorCase const cases[] = {
        {R"({})", "missing field `question`"},
        {R"({"question":"q"})", "missing field `header`"},
        {R"({"question":"q","header":"h"})", "missing field `mode`"},
        {R"({"question":"q","header":"h","mode":"Single"})",
         "unknown variant `Single`, expected one of `single`, `multiple`, `text`"},
        {R"({"question":"q","header":"h","mode":null})", "invalid type: null, expected string or map"},
        {R"({"question":"q","header":"h","mode":"text","custom":null})", "invalid type: null, expected a boolean"},
        {R"({"question":"q","header":"h","mode":"text","options":null})", "invalid type: null, expected a sequence"},
        {R"({"question":"q","header":"h","mode":"text","options":["a"]})",
         "invalid type: string \"a\", expected struct UserInputOption"},
        {R"({"question":"q","header":"h","mode":"text","options":[{}]})", "missing field `label`"},
        // Wrong kinds fail at once, before missing fields are looked for ("header" sorts first).
        {R"({"header":5})", "invalid type: integer `5`, expected a string"},
        {R"(["q"])", "invalid length 1, expected struct UserInputRequest with 5 elements"},
        {R"(["q","h","text",[],true,1])", "invalid length 6, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct UserInputRequest"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of<UserInputRequest>(c.json), c.error) << c.json;

    // An option without its label fails even when description is given.
    EXPECT_EQ(error_of<UserInputOption>(R"({"description":"d"})"), "missing field `label`");
    // A floating-point number is named as such in the error.
    EXPECT_EQ(error_of<UserInputOption>(R"(1.5)"),
              "invalid type: floating point `1.5`, expected struct UserInputOption");
}

// UserInputResponse --------------------------------------------------------------------------------

TEST(UserInputResponseJson, WritesTextAsNullAndImagesOnlyWhenThereAreSome) {
    // A declined answer with nothing else still writes selected as [] and text as null, and it
    // reads back equal.
    UserInputResponse declined{true, {}, std::nullopt, {}};
    EXPECT_EQ(json::write_compact(declined.to_json_value()), R"({"declined":true,"selected":[],"text":null})");
    auto const back = UserInputResponse::from_json_value(declined.to_json_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, declined);

    // With every field set and one image, images appears between declined and selected in sorted
    // key order.
    UserInputResponse answer{false, {"A", "B"}, "also this", {{"image/png", "AA=="}}};
    EXPECT_EQ(json::write_compact(answer.to_json_value()),
              R"({"declined":false,"images":[{"data":"AA==","media_type":"image/png"}],"selected":["A","B"],)"
              R"("text":"also this"})");
    auto const again = UserInputResponse::from_json_value(answer.to_json_value());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, answer);
}

TEST(UserInputResponseJson, ReadsOneOrAList) {
    // Only declined is required.
    auto const minimal = UserInputResponse::from_json_value(value_of(R"({"declined":false})"));
    ASSERT_TRUE(minimal);
    EXPECT_TRUE(minimal->selected.empty());
    EXPECT_FALSE(minimal->text);
    EXPECT_TRUE(minimal->images.empty());

    auto const text = UserInputResponse::from_json_value(value_of(R"({"declined":false,"text":""})"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, ""); // present and empty, not absent

    // An image may be given in array form: media type, then data.
    auto const images =
        UserInputResponse::from_json_value(value_of(R"({"declined":false,"images":[["image/png","AA=="]]})"));
    ASSERT_TRUE(images) << images.error().text();
    EXPECT_EQ(images->images.size(), 1u);

    // Type errors inside selected and images name the element's kind. A missing data key inside an
    // image is reported like a top-level missing field.
    ErrorCase const cases[] = {
        {R"({})", "missing field `declined`"},
        {R"({"declined":false,"selected":[3]})", "invalid type: integer `3`, expected a string"},
        {R"({"declined":false,"selected":"A"})", "invalid type: string \"A\", expected a sequence"},
        {R"({"declined":"no"})", "invalid type: string \"no\", expected a boolean"},
        {R"({"declined":false,"images":[{"media_type":"image/png"}]})", "missing field `data`"},
        {R"({"declined":false,"images":[5]})", "invalid type: integer `5`, expected struct ImageContent"},
        {R"(null)", "invalid type: null, expected struct UserInputResponse"},
    };
    for (auto const& c : cases) EXPECT_EQ(error_of<UserInputResponse>(c.json), c.error) << c.json;

    // A list may mix object and array forms; the second element sets declined to false and
    // selected to x.
    auto const list = UserInputResponse::list_from_json_value(value_of(R"([{"declined":true},[false,["x"]]])"));
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].selected, std::vector<std::string>{"x"});
    // An object is not a list, even when it is a valid single answer.
    EXPECT_EQ(UserInputResponse::list_from_json_value(value_of(R"({"declined":true})")).error().text(),
              "invalid type: map, expected a sequence");
    // The second element's missing declined fails the whole list even though the first element is
    // fine.
    EXPECT_EQ(UserInputResponse::list_from_json_value(value_of(R"([{"declined":true},{}])")).error().text(),
              "missing field `declined`");
}

} // namespace
} // namespace nimbrell
