/*
 * Pins down the JSON form of messages: the exact written text, agreement with python's compact
 * json output, and round trips through text and parsed values. It also checks defaults for absent
 * keys, the null utilization case, and the exact wording and position of read errors. Every field
 * is set to a non-default value somewhere, so a field dropped from a writer or a `Record` shows up
 * as a failed comparison.
 */
#include "engine/kernel/message_json.hpp"

#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "testing/testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrell {
namespace {

namespace json = korvane::json;
using namespace std::string_literals;

// Loads each line with python3's json module and dumps it again with compact separators and
// non-ASCII kept, in the key order the text has (no sorting): the same text comes back only if the
// writer's output is what python writes for it.
std::vector<std::string> python_redump(std::vector<std::string> const& lines) {
    // The script reads the temporary file line by line, so each written text must hold no raw
    // newline. The writer has to escape newlines in strings for the line count to match.
    return korvane::testing::python_lines("import json, sys\n"
                                          "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                                          "    print(json.dumps(json.loads(line), separators=(\",\", \":\"), "
                                          "ensure_ascii=False))\n",
                                          lines);
}

// Every field gets a distinct non-zero value, so a swapped or missing key in either direction
// breaks the comparisons.
MessageMeta full_meta() {
    MessageMeta meta;
    meta.tokens = {1200, 340, 1000};
    meta.elapsed_ms = 5123;
    meta.reasoning_elapsed_ms = 800;
    meta.ctx_window = 200000;
    meta.used_tokens = 1540;
    meta.utilization = 0.25f;
    meta.round = 3;
    meta.turn_id = 7;
    meta.request_id = 19;
    meta.provider_response_id = "resp_1";
    meta.provider_model = "model-x";
    meta.session_id = "s-1";
    meta.finish_reason = "tool_calls";
    meta.first_token_ms = 420;
    meta.generation_ms = 4700;
    return meta;
}

// The text carries non-ASCII and a newline, and the arguments hold quotes that need escaping
// inside a string. One reasoning block has every optional set and one has none, which covers both
// the value and the null writing paths.
Message full_assistant() {
    Message m = message::assistant_with_tool_calls("我来读文件。\n",
                                                   {{"call_1", "read_file", R"({"file_path":"a.txt","offset":"20"})"}});
    m.meta = full_meta();
    m.reasoning = "think \"twice\"";
    m.reasoning_blocks = {{"block", "sig==", "anthropic"}, {"plain", std::nullopt, std::nullopt}};
    return m;
}

// Returns the error text, or a marker string that can never equal an expected error, so a case
// that wrongly succeeds still fails its comparison.
std::string text_error_of(std::string_view text) {
    auto const r = json::read_text<Message>(text);
    return r ? "(read without error)"s : r.error().text();
}

// Writing -----------------------------------------------------------------------------------------

TEST(MessageJsonWrite, KeysInDeclarationOrderAndAbsentValuesAsNull) {
    // A bare message still writes every key but `internal_origin`, with empty arrays, false and
    // null.
    EXPECT_EQ(to_json_text(message::user_message("hi")),
              R"({"role":"User","text":"hi","tool_calls":[],"tool_call_id":null,"is_error":false,"meta":null,)"
              R"("synthetic":false,"reasoning":null,"images":[],"reasoning_blocks":[]})");

    // The tool-call arguments are JSON text stored as a string, so their quotes come out
    // backslash-escaped rather than nested as an object.
    EXPECT_EQ(
        to_json_text(full_assistant()),
        R"({"role":"Assistant","text":"我来读文件。\n","tool_calls":[{"id":"call_1","name":"read_file",)"
        R"("arguments":"{\"file_path\":\"a.txt\",\"offset\":\"20\"}"}],"tool_call_id":null,"is_error":false,)"
        R"("meta":{"tokens":{"prompt":1200,"completion":340,"cached":1000},"elapsed_ms":5123,)"
        R"("reasoning_elapsed_ms":800,"ctx_window":200000,"used_tokens":1540,"utilization":0.25,"round":3,)"
        R"("turn_id":7,"request_id":19,"provider_response_id":"resp_1","provider_model":"model-x",)"
        R"("session_id":"s-1","finish_reason":"tool_calls","first_token_ms":420,"generation_ms":4700},)"
        R"("synthetic":false,"reasoning":"think \"twice\"","images":[],"reasoning_blocks":[)"
        R"({"text":"block","opaque":"sig==","provider":"anthropic"},{"text":"plain","opaque":null,"provider":null}]})");
}

TEST(MessageJsonWrite, InternalOriginIsLeftOutWhenAbsentAndSitsBeforeReasoning) {
    Message marker = message::user_interruption_marker();
    ASSERT_TRUE(marker.internal_origin);
    std::string const text = to_json_text(marker);
    // `find` returns npos when a key is missing, so the order checks would pass vacuously for
    // absent keys. The ASSERT on `origin` rules that out.
    auto const synthetic = text.find(R"("synthetic":true)");
    auto const origin = text.find(R"("internal_origin":"nimbrell.user_interruption")");
    auto const reasoning = text.find(R"("reasoning":null)");
    ASSERT_NE(origin, std::string::npos) << text;
    // The key must sit after `synthetic` and before `reasoning`, its declaration position.
    EXPECT_LT(synthetic, origin);
    EXPECT_LT(origin, reasoning);

    // A tool result has no origin, so the key is missing entirely rather than null.
    Message plain = message::tool_result_message("call_1", "ok", true);
    EXPECT_EQ(to_json_text(plain).find("internal_origin"), std::string::npos);
    EXPECT_NE(to_json_text(plain).find(R"("tool_call_id":"call_1","is_error":true)"), std::string::npos);
}

// A default meta has zero numbers and an empty `finish_reason`. NaN utilization must still write
// every key, with only `utilization` as null.
TEST(MessageJsonWrite, MetaWritesEveryKeyAndNonFiniteUtilizationAsNull) {
    MessageMeta meta;
    meta.utilization = std::numeric_limits<float>::quiet_NaN();
    std::string out;
    append_json(out, meta);
    EXPECT_EQ(out, R"({"tokens":{"prompt":0,"completion":0,"cached":0},"elapsed_ms":0,"reasoning_elapsed_ms":0,)"
                   R"("ctx_window":0,"used_tokens":0,"utilization":null,"round":0,"turn_id":0,"request_id":0,)"
                   R"("provider_response_id":null,"provider_model":null,"session_id":null,"finish_reason":"",)"
                   R"("first_token_ms":null,"generation_ms":null})");
    // Infinity is non-finite too, so it takes the same null path as NaN.
    meta.utilization = std::numeric_limits<float>::infinity();
    out.clear();
    append_json(out, meta);
    EXPECT_NE(out.find(R"("utilization":null)"), std::string::npos);
}

TEST(MessageJsonWrite, CompactTextIsWhatPythonWrites) {
    // The string holds a surrogate-pair emoji, U+2028, a tab, an embedded NUL, a unit-separator
    // control and DEL. Python escapes controls below 0x20 and leaves the others as raw UTF-8, so
    // the writer must do the same byte for byte.
    Message images = message::user_message_with_images("看图 😀 \u2028 tab\t nul"s + '\0' + " \x1f\x7f",
                                                       {{"image/png", "iVBORw0KGgo="}});
    Message tool = message::tool_result_message("call_1", "line1\r\nline2 \\ \"q\" /", false);
    Message system = message::system_message("");
    MessageMeta meta = full_meta();
    // 0.7f is not exact in binary, so the line matches only if the writer prints the number as
    // python reprints the double it parses. The u64 and u32 maxima check that big integers are
    // written in full.
    meta.utilization = 0.7f;
    meta.elapsed_ms = 18446744073709551615u;
    meta.ctx_window = 4294967295u;
    Message with_meta = full_assistant();
    with_meta.meta = meta;
    std::vector<Message> const conversation = {system, images, with_meta, tool, message::user_interruption_marker()};

    std::vector<std::string> lines;
    for (auto const& m : conversation) lines.push_back(to_json_text(m));
    // The whole conversation is also checked as one array line, which exercises the vector writer.
    lines.push_back(to_json_text(conversation));

    auto const python = python_redump(lines);
    // A short answer means the script failed or split a line, and comparing by index would then
    // report the wrong lines.
    ASSERT_EQ(python.size(), lines.size()) << "python3 did not answer every line";
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], python[i]);
}

// Reading -----------------------------------------------------------------------------------------

TEST(MessageJsonRead, WrittenMessagesReadBackEqual) {
    std::vector<Message> const conversation = {
        message::system_message("sys"),
        message::user_message_with_images("图", {{"image/jpeg", "/9j/"}}),
        full_assistant(),
        message::tool_result_message("call_1", "result", true),
        message::user_interruption_marker(),
    };
    std::string const text = to_json_text(conversation);

    // Both reading paths must give back messages equal to the originals, field by field through
    // `operator==`.
    auto const from_text = json::read_text<std::vector<Message>>(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    EXPECT_EQ(*from_text, conversation);

    auto const value = json::parse(text);
    ASSERT_TRUE(value);
    auto const from_value = json::read_value<std::vector<Message>>(*value);
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, conversation);

    // Reading accepts blanks anywhere between tokens.
    auto const spaced =
        json::read_text<Message>(" {\n  \"role\" : \"Tool\" ,\r\n\t\"text\": \"x\", \"tool_calls\" : [ ] ,"
                                 " \"is_error\" : true }\n");
    ASSERT_TRUE(spaced) << spaced.error().text();
    EXPECT_EQ(spaced->role, Role::Tool);
    EXPECT_TRUE(spaced->is_error);
}

TEST(MessageJsonRead, AbsentOptionalKeysTakeTheirDefaults) {
    // Only the four required keys are given; `operator==` against the constructor result shows
    // every other field at its default.
    auto const m = json::read_text<Message>(R"({"role":"User","text":"hi","tool_calls":[],"is_error":false})");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, message::user_message("hi"));
    EXPECT_FALSE(m->synthetic);
    EXPECT_FALSE(m->meta);
    EXPECT_TRUE(m->images.empty());
    EXPECT_TRUE(m->reasoning_blocks.empty());

    // Nulls where the model types the field optional; unknown keys of any kind are skipped.
    auto const nulls = json::read_text<Message>(
        R"({"role":"User","text":"","tool_calls":[],"tool_call_id":null,"is_error":false,"meta":null,)"
        R"("internal_origin":null,"reasoning":null,"future":{"a":[1,2.5,"x",null]},"future":7})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    EXPECT_FALSE(nulls->internal_origin);

    // The four `or_default` fields are absent here and come back as zero or empty. Absent
    // optionals stay unset.
    auto const meta = json::read_text<MessageMeta>(
        R"({"tokens":{"prompt":1,"completion":2,"cached":3},"elapsed_ms":4,"ctx_window":5,"used_tokens":6,)"
        R"("utilization":0.5,"round":1})");
    ASSERT_TRUE(meta) << meta.error().text();
    EXPECT_EQ(meta->reasoning_elapsed_ms, 0u);
    EXPECT_EQ(meta->turn_id, 0u);
    EXPECT_EQ(meta->request_id, 0u);
    EXPECT_EQ(meta->finish_reason, "");
    EXPECT_FALSE(meta->provider_model);
    EXPECT_FALSE(meta->first_token_ms);
    EXPECT_EQ(meta->utilization, 0.5f);
}

TEST(MessageJsonRead, NullUtilizationReadsBackAsNotANumber) {
    // A stored conversation holding one non-finite utilization stays readable as a whole.
    Message m = full_assistant();
    // Infinity is written as null, so after reading it comes back as NaN, not infinity.
    m.meta->utilization = std::numeric_limits<float>::infinity();
    std::string const text = to_json_text(std::vector<Message>{message::user_message("q"), m});
    ASSERT_NE(text.find(R"("utilization":null)"), std::string::npos);

    auto const from_text = json::read_text<std::vector<Message>>(text);
    ASSERT_TRUE(from_text) << from_text.error().text();
    ASSERT_EQ(from_text->size(), 2u);
    EXPECT_TRUE(std::isnan((*from_text)[1].meta->utilization));

    auto const from_value = json::read_value<std::vector<Message>>(*json::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_TRUE(std::isnan((*from_value)[1].meta->utilization));

    // The field is still required, and still a number otherwise.
    std::string const base = R"({"tokens":[1,2,3],"elapsed_ms":4,"ctx_window":5,"used_tokens":6,"round":1)";
    EXPECT_EQ(json::read_text<MessageMeta>(base + "}").error().text(),
              "missing field `utilization` at line 1 column 74");
    // The string starts at column 89, after the 15 characters of the key and colon, and the error
    // points at its closing quote in column 93.
    EXPECT_EQ(json::read_text<MessageMeta>(base + R"(,"utilization":"0.5"})").error().text(),
              "invalid type: string \"0.5\", expected f32 at line 1 column 93");
    // The `n` sits at column 89; `}` at column 92 breaks the `ull` match.
    EXPECT_EQ(json::read_text<MessageMeta>(base + R"(,"utilization":nul})").error().text(),
              "expected ident at line 1 column 92");
    EXPECT_EQ(json::read_value<MessageMeta>(*json::parse(base + R"(,"utilization":true})")).error().text(),
              "invalid type: boolean `true`, expected f32");
    // An integer reads as the equal float, because the kind accepts every numeric form.
    auto const integer = json::read_text<MessageMeta>(base + R"(,"utilization":1})");
    ASSERT_TRUE(integer) << integer.error().text();
    EXPECT_EQ(integer->utilization, 1.0f);
    // Here 1e300 goes through `narrow` and becomes infinity rather than undefined behavior.
    auto const huge = json::read_text<MessageMeta>(base + R"(,"utilization":1e300})");
    ASSERT_TRUE(huge) << huge.error().text();
    EXPECT_TRUE(std::isinf(huge->utilization));
}

TEST(MessageJsonRead, ErrorsFromTextNameWhatAndWhere) {
    struct Case {
        std::string text;
        std::string_view error;
    };
    // Each column is the 1-based position of the last character read when the error arose. For
    // example, `{"text":"t"}` is 12 characters long, so "missing field `role`" reports column 12,
    // its closing brace, and empty text reports column 0.
    Case const cases[] = {
        {R"({"role":"User","text":"t","tool_calls":[]})", "missing field `is_error` at line 1 column 42"},
        {R"({"text":"t"})", "missing field `role` at line 1 column 12"},
        {R"({"role":"User","role":"User"})", "duplicate field `role` at line 1 column 21"},
        {R"({"role":"user"})",
         "unknown variant `user`, expected one of `System`, `User`, `Assistant`, `Tool` at line 1 column 14"},
        {R"({"role":"USER"})",
         "unknown variant `USER`, expected one of `System`, `User`, `Assistant`, `Tool` at line 1 column 14"},
        {R"({"role":1})", "expected value at line 1 column 9"},
        {R"({"role":null})", "expected value at line 1 column 9"},
        {R"({"role":"User","text":5})", "invalid type: integer `5`, expected a string at line 1 column 23"},
        {R"({"role":"User","tool_calls":null})", "invalid type: null, expected a sequence at line 1 column 32"},
        {R"({"role":"User","tool_calls":[{"id":"c","name":"n"}]})", "missing field `arguments` at line 1 column 50"},
        {R"({"role":"User","tool_calls":[{"id":"c","name":"n","arguments":{"path":"a"}}]})",
         "invalid type: map, expected a string at line 1 column 62"},
        {R"({"role":"User","is_error":"false"})",
         "invalid type: string \"false\", expected a boolean at line 1 column 33"},
        {R"({"role":"User","synthetic":null})", "invalid type: null, expected a boolean at line 1 column 31"},
        {R"({"role":"User","images":null})", "invalid type: null, expected a sequence at line 1 column 28"},
        {R"({"role":"User","reasoning_blocks":null})", "invalid type: null, expected a sequence at line 1 column 38"},
        {R"({"role":"User","reasoning_blocks":[{"opaque":null}]})", "missing field `text` at line 1 column 50"},
        {R"({"role":"User","images":[["image/png"]]})",
         "invalid length 1, expected struct ImageContent with 2 elements at line 1 column 38"},
        {R"({"role":"User","meta":5})", "invalid type: integer `5`, expected struct MessageMeta at line 1 column 23"},
        {R"({"role":"User","meta":{"tokens":{"prompt":-1}}})",
         "invalid value: integer `-1`, expected u32 at line 1 column 44"},
        {R"({"role":"User","meta":{"tokens":[1,2,4294967296]}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
        {R"({"role":"User","meta":{"tokens":[1,2]}})",
         "invalid length 2, expected struct TokenUsage with 3 elements at line 1 column 37"},
        {R"({"role":"User","meta":{"elapsed_ms":1.5}})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
        {R"({"role":"User","meta":{"first_token_ms":4294967296}})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        // The array form, by position in declaration order.
        {R"(["User","t",[]])", "invalid length 3, expected struct Message with 11 elements at line 1 column 15"},
        {R"(["User","t",[],null,false,null,false,null,null,[],[],"extra"])", "trailing characters at line 1 column 54"},
        {R"(["User","t",[],null,false,[],false])",
         "invalid length 0, expected struct MessageMeta with 15 elements at line 1 column 28"},
        // The text around the message.
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("User")", "invalid type: string \"User\", expected struct Message at line 1 column 6"},
        {R"({"role":"User","text":"t","tool_calls":[],"is_error":false} x)", "trailing characters at line 1 column 61"},
        {R"({"role":"User","text":"t")", "EOF while parsing an object at line 1 column 25"},
        {"{\n  \"role\": \"User\",\n  \"text\": \"t\",\n  \"tool_calls\": [],\n  \"is_error\": 0\n}",
         "invalid type: integer `0`, expected a boolean at line 5 column 15"},
    };
    // The case text goes into the failure message, so a mismatch shows which input broke.
    for (auto const& c : cases) EXPECT_EQ(text_error_of(c.text), c.error) << c.text;
}

TEST(MessageJsonRead, ArrayFormFillsFieldsInDeclarationOrder) {
    auto const m = json::read_text<Message>(
        R"(["Assistant","t",[["c1","bash","{}"]],null,false,null,true,"origin","why",[["image/png","AA=="]],[["r"]]])");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->role, Role::Assistant);
    EXPECT_EQ(m->tool_calls, (std::vector<ToolCall>{{"c1", "bash", "{}"}}));
    EXPECT_TRUE(m->synthetic);
    EXPECT_EQ(m->internal_origin, "origin");
    EXPECT_EQ(m->reasoning, "why");
    EXPECT_EQ(m->images, (std::vector<ImageContent>{{"image/png", "AA=="}}));
    EXPECT_EQ(m->reasoning_blocks, (std::vector<ReasoningBlock>{{"r", std::nullopt, std::nullopt}}));

    // Five values fill the required fields; the rest take their defaults.
    auto const short_form = json::read_text<Message>(R"(["User","t",[],null,false])");
    ASSERT_TRUE(short_form) << short_form.error().text();
    EXPECT_EQ(*short_form, message::user_message("t"));
}

TEST(MessageJsonRead, ValuesReadWithoutPositions) {
    // The parsed-value path accepts both array and object forms; in the object, keys may come in
    // any order.
    auto const image = image_content_from_json_value(json::Value::parse(R"(["image/png","AA=="])"));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, (ImageContent{"image/png", "AA=="}));
    auto const object =
        image_content_from_json_value(json::Value::parse(R"({"data":"AA==","media_type":"image/gif"})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->media_type, "image/gif");

    struct Case {
        std::string_view json;
        std::string_view error;
    };
    Case const images[] = {
        {R"(["image/png"])", "invalid length 1, expected struct ImageContent with 2 elements"},
        {R"(["image/png","AA==","x"])", "invalid length 3, expected fewer elements in array"},
        {R"("image/png")", "invalid type: string \"image/png\", expected struct ImageContent"},
        {R"(null)", "invalid type: null, expected struct ImageContent"},
        {R"({"media_type":"image/png"})", "missing field `data`"},
        {R"({"media_type":1,"data":""})", "invalid type: integer `1`, expected a string"},
    };
    for (auto const& c : images)
        EXPECT_EQ(image_content_from_json_value(json::Value::parse(c.json)).error().text(), c.error) << c.json;

    // The value path words some errors differently from the text path: a numeric role is "expected
    // string or map" here, but "expected value" when read from text.
    Case const messages[] = {
        {R"({"role":"User","text":"t","tool_calls":[]})", "missing field `is_error`"},
        {R"({"role":"user","text":"t","tool_calls":[],"is_error":false})",
         "unknown variant `user`, expected one of `System`, `User`, `Assistant`, `Tool`"},
        {R"({"role":7,"text":"t","tool_calls":[],"is_error":false})",
         "invalid type: integer `7`, expected string or map"},
        {R"({"role":"User","text":"t","tool_calls":[],"is_error":false,"images":null})",
         "invalid type: null, expected a sequence"},
    };
    for (auto const& c : messages)
        EXPECT_EQ(json::read_value<Message>(json::Value::parse(c.json)).error().text(), c.error) << c.json;
}

TEST(MessageJsonRole, NamesMatchExactly) {
    // Every name must map to a role and back to the same name, which ties the enum order to
    // `kRoleNames`.
    for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
        auto const role = role_from_name(kRoleNames[i]);
        ASSERT_TRUE(role);
        EXPECT_EQ(role_name(*role), kRoleNames[i]);
    }
    // Matching is exact, so lower case fails, and the empty name yields an empty variant in the
    // message.
    EXPECT_EQ(role_from_name("assistant").error(),
              "unknown variant `assistant`, expected one of `System`, `User`, `Assistant`, `Tool`");
    EXPECT_EQ(role_from_name("").error(), "unknown variant ``, expected one of `System`, `User`, `Assistant`, `Tool`");
}

} // namespace
} // namespace nimbrell
