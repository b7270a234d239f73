/*
 * Tests the MCP reply readers at three levels: recorded server replies read end to end, responses
 * read from raw text whose errors end in a line and column, and each record read from an already
 * parsed value whose errors carry the message alone. The helpers load a fixture, read it as a
 * response, then read its result as a call result. Each helper reports a failure through a
 * nonfatal EXPECT and still returns a default-constructed record, so a test can go on to its next
 * check. The ErrorCase tables compare exact message text, so any change to a reader's wording,
 * column counting or key names shows up here.
 */
#include "engine/capabilities/mcp/protocol.hpp"

#include "base/io/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "testing/source_path.hpp"

namespace nimbrell::mcp {
namespace {

namespace fs = std::filesystem;

// Replies captured from @modelcontextprotocol/server-everything (testing/mcp/capture_everything.py).
std::string fixture(std::string_view name) {
    // The path is the test data directory of this source file plus the name and ".json"; for
    // example "initialize" reads initialize.json there. A file that fails to read adds a failure
    // and yields empty text, and reading that empty text then fails with the EOF message.
    auto const path = korvane::testing::testdata_dir(__FILE__) / (std::string(name) + ".json");
    auto text = korvane::io::read_file(path);
    EXPECT_TRUE(text) << path;
    return text.value_or("");
}

// The response read from text, and its result value.
JsonRpcResponse response(std::string_view name) {
    auto read = JsonRpcResponse::from_json_text(fixture(name));
    // The streamed message is built only when the check fails, so read.error() is reached only
    // when read holds an error.
    EXPECT_TRUE(read) << name << ": " << read.error().text();
    // A failed read returns a default response with id 0 and no result, which makes the caller's
    // own checks fail rather than crash.
    return read.value_or(JsonRpcResponse{});
}

// Chains response() and CallToolResult::from_json_value; a reply without a result is read as a
// default Value, and the failure is reported against the fixture name.
CallToolResult call_result(std::string_view name) {
    auto const reply = response(name);
    EXPECT_TRUE(reply.result.has_value()) << name;
    auto read = CallToolResult::from_json_value(reply.result.value_or(Value()));
    EXPECT_TRUE(read) << name << ": " << read.error().text();
    return read.value_or(CallToolResult{});
}

template <class T>
T const& block_as(ContentBlock const& block) {
    // A wrong alternative is reported here; the static default object returned below keeps
    // std::get from throwing bad_variant_access, so the caller's field comparisons fail instead.
    // There is one static object per T, and it lives for the whole program, so the returned
    // reference stays valid.
    EXPECT_TRUE(std::holds_alternative<T>(block.block));
    static T const empty{};
    return std::holds_alternative<T>(block.block) ? std::get<T>(block.block) : empty;
}

template <class R>
std::string value_error(std::string_view json_text) {
    // Parses the text first, so the message comes from the value reader and has no position
    // suffix. A successful read returns a sentinel string that can never equal an expected
    // message.
    auto const read = R::from_json_value(Value::parse(json_text));
    return read ? "(read without error)" : read.error().text();
}

// text is an owning string because some cases are built at run time (the deep nesting ones); error
// views a string literal.
struct ErrorCase {
    std::string text;
    std::string_view error;
};

// Real replies -----------------------------------------------------------------------------------

TEST(McpRealReplies, InitializeResult) {
    auto const reply = response("initialize");
    EXPECT_EQ(reply.jsonrpc, "2.0");
    EXPECT_EQ(reply.id, 1u);
    EXPECT_FALSE(reply.error);
    ASSERT_TRUE(reply.result);
    auto const init = InitializeResult::from_json_value(*reply.result);
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ(init->protocol_version, "2025-06-18");
    EXPECT_TRUE(init->capabilities.tools); // {"listChanged":true}; prompts, resources... skipped
    EXPECT_EQ(init->server_info.name, "mcp-servers/everything");
    EXPECT_EQ(init->server_info.version, "2.0.0");
    ASSERT_TRUE(init->instructions);
    EXPECT_TRUE(init->instructions->starts_with("# Everything Server"));
}

TEST(McpRealReplies, ToolsList) {
    auto const reply = response("tools_list");
    ASSERT_TRUE(reply.result);
    auto const list = ListToolsResult::from_json_value(*reply.result);
    ASSERT_TRUE(list) << list.error().text();
    // Comparing with the raw array's size shows that the reader kept every tool of the page and
    // dropped none.
    ASSERT_EQ(list->tools.size(), (*reply.result)["tools"].size());
    auto const& echo = list->tools.front();
    EXPECT_EQ(echo.name, "echo");
    EXPECT_EQ(echo.description, "Echoes back the input string");
    // The input schema is kept as the whole raw Value, not rebuilt, so it compares equal to the
    // fixture's own member.
    EXPECT_EQ(echo.input_schema, (*reply.result)["tools"][0]["inputSchema"]);
    EXPECT_EQ(echo.input_schema["properties"]["message"]["type"], "string");
    ASSERT_TRUE(echo.annotations);
    EXPECT_EQ(echo.annotations->read_only_hint, true);
    EXPECT_EQ(echo.annotations->destructive_hint, false);
    // Every tool in the fixture has an object schema; a null here would mean the "inputSchema" key
    // was missed.
    for (auto const& tool : list->tools) EXPECT_TRUE(tool.input_schema.is_object()) << tool.name;
}

TEST(McpRealReplies, ToolCallContentBlocks) {
    auto const text = call_result("call_text");
    ASSERT_EQ(text.content.size(), 1u);
    // Non-ASCII text comes back as the same UTF-8, unchanged.
    EXPECT_EQ(block_as<ContentBlock::Text>(text.content[0]).text, "Echo: hello 你好");
    EXPECT_FALSE(text.is_error);

    auto const image = call_result("call_image");
    ASSERT_EQ(image.content.size(), 3u);
    // The picture is the middle one of three blocks, so index 1 is checked.
    auto const& picture = block_as<ContentBlock::Image>(image.content[1]);
    EXPECT_EQ(picture.mime_type, "image/png");
    EXPECT_TRUE(picture.data.starts_with("iVBORw0KGgo")); // base64 of the PNG signature

    auto const text_resource = call_result("call_resource_text");
    ASSERT_EQ(text_resource.content.size(), 3u);
    auto const& embedded = block_as<ContentBlock::Resource>(text_resource.content[1]).resource;
    EXPECT_EQ(embedded.uri, "demo://resource/dynamic/text/1");
    EXPECT_EQ(embedded.mime_type, "text/plain");
    ASSERT_TRUE(embedded.text);
    EXPECT_TRUE(embedded.text->starts_with("Resource 1: This is a plaintext resource"));
    EXPECT_FALSE(embedded.blob);

    auto const blob_resource = call_result("call_resource_blob");
    // at() throws if the result has fewer than two blocks, because no size check comes before it.
    auto const& blob = block_as<ContentBlock::Resource>(blob_resource.content.at(1)).resource;
    EXPECT_EQ(blob.uri, "demo://resource/dynamic/blob/2");
    EXPECT_FALSE(blob.text);
    ASSERT_TRUE(blob.blob);
    EXPECT_TRUE(blob.blob->starts_with("UmVzb3VyY2UgMj")); // "Resource 2"

    // Annotations on blocks and structured content beside them are skipped.
    auto const annotated = call_result("call_annotated");
    ASSERT_EQ(annotated.content.size(), 2u);
    EXPECT_EQ(block_as<ContentBlock::Text>(annotated.content[0]).text, "Error: Operation failed");
    EXPECT_EQ(block_as<ContentBlock::Image>(annotated.content[1]).mime_type, "image/png");
    auto const structured = call_result("call_structured");
    ASSERT_EQ(structured.content.size(), 1u);
    EXPECT_TRUE(block_as<ContentBlock::Text>(structured.content[0]).text.starts_with("{\"temperature\""));
}

TEST(McpRealReplies, ErrorFlagAndErrorReplies) {
    // A tool that reports failure and a call to an unknown tool both arrive as successful JSON-RPC
    // results with isError set and one text block, not as error replies.
    for (auto const* name : {"call_error_flag", "call_unknown_tool"}) {
        auto const result = call_result(name);
        EXPECT_TRUE(result.is_error) << name;
        ASSERT_EQ(result.content.size(), 1u) << name;
        EXPECT_TRUE(block_as<ContentBlock::Text>(result.content[0]).text.starts_with("MCP error -32602: ")) << name;
    }

    // A reply that fails at the JSON-RPC level carries an error and no result, and its id still
    // names the request answered.
    auto const failed = response("error_method_not_found");
    EXPECT_EQ(failed.id, 12u);
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.error, (JsonRpcError{-32601, "Method not found"}));
}

TEST(McpRealReplies, ResourceLinkBlocksAreNotReadAndFailTheResult) {
    auto const reply = response("call_resource_links");
    ASSERT_TRUE(reply.result);
    // One resource_link block fails the whole result, so a caller gets no blocks at all from such
    // a call; the message has no position because it comes from the value reader.
    auto const read = CallToolResult::from_json_value(*reply.result);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "unknown variant `resource_link`, expected one of `text`, `image`, `resource`");
}

// The response read from text -------------------------------------------------------------------

TEST(JsonRpcResponseText, ReadsRepliesInEitherForm) {
    // The leading space and the trailing CR LF are whitespace around the one object and are
    // accepted; the result stays a raw Value.
    auto const ok = JsonRpcResponse::from_json_text(" {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"a\":[1]}}\r\n");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->id, 7u);
    EXPECT_EQ(ok->result, Value::parse(R"({"a":[1]})"));
    EXPECT_FALSE(ok->error);

    // null result reads as no result, exactly as a missing key; the error's "data" is skipped.
    auto const failed = JsonRpcResponse::from_json_text(
        R"({"jsonrpc":"2.0","id":18446744073709551615,"result":null,"error":{"code":-32601,"message":"m","data":{"x":[]}}})");
    ASSERT_TRUE(failed) << failed.error().text();
    // The largest u64 reads exactly, so ids use the full unsigned range.
    EXPECT_EQ(failed->id, 18446744073709551615u);
    EXPECT_FALSE(failed->result);
    EXPECT_EQ(failed->error, (JsonRpcError{-32601, "m"}));

    // A request from the server reads as a reply holding neither result nor error.
    auto const request = JsonRpcResponse::from_json_text(R"({"jsonrpc":"2.0","id":3,"method":"roots/list"})");
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->result);
    EXPECT_FALSE(request->error);

    // In the array form the elements are, in order, jsonrpc, id, result and error; the null result
    // reads as absent, and the error is itself an array of code and message.
    auto const array = JsonRpcResponse::from_json_text(R"(["2.0", 4, null, [-1, "bad"]])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->id, 4u);
    EXPECT_FALSE(array->result);
    EXPECT_EQ(array->error, (JsonRpcError{-1, "bad"}));
    // Two elements leave result and error absent; the cases below show that one element and five
    // elements both fail.
    auto const short_array = JsonRpcResponse::from_json_text(R"(["2.0", 5])");
    ASSERT_TRUE(short_array);
    EXPECT_FALSE(short_array->result);

    auto const error = JsonRpcError::from_json_text(R"({"message":"x","code":-2147483648})");
    ASSERT_TRUE(error);
    // The i32 minimum is accepted; it is written as -2147483647 - 1 because the literal 2147483648
    // does not fit in int.
    EXPECT_EQ(error->code, -2147483647 - 1);
}

TEST(JsonRpcResponseText, ErrorsNameWhatAndWhere) {
    // The prefix before the result is 33 characters. With 126 arrays plus the response's own
    // object the text nests 127 deep and reads. With 127 arrays it nests 128 deep and fails at the
    // 127th '[', column 33 + 127 = 160.
    std::string const deep_ok =
        R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(126, '[') + std::string(126, ']') + "}";
    std::string const too_deep =
        R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(127, '[') + std::string(127, ']') + "}";
    ASSERT_TRUE(JsonRpcResponse::from_json_text(deep_ok)) << "127 levels, the response's own object counted";

    ErrorCase const cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n\t", "EOF while parsing a value at line 2 column 1"},
        {R"({"id":1})", "missing field `jsonrpc` at line 1 column 8"},
        {R"({"jsonrpc":"2.0"})", "missing field `id` at line 1 column 17"},
        {R"({"jsonrpc":"2.0","method":"notifications/progress"})", "missing field `id` at line 1 column 51"},
        {R"({"jsonrpc":"2.0","id":1,"id":2})", "duplicate field `id` at line 1 column 28"},
        {R"({"jsonrpc":"2.0","id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":null})", "invalid type: null, expected u64 at line 1 column 26"},
        {R"({"jsonrpc":"2.0","id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 24"},
        {R"({"jsonrpc":"2.0","id":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 25"},
        {R"({"jsonrpc":2,"id":1})", "invalid type: integer `2`, expected a string at line 1 column 12"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 50"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", "missing field `message` at line 1 column 42"},
        {R"({"jsonrpc":"2.0","id":1,"error":"boom"})",
         "invalid type: string \"boom\", expected struct JsonRpcError at line 1 column 38"},
        {R"({"jsonrpc":"2.0","id":1} x)", "trailing characters at line 1 column 26"},
        {R"({"jsonrpc":"2.0","id":1}{})", "trailing characters at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1,})", "trailing comma at line 1 column 25"},
        {R"({"jsonrpc":"2.0","id":1)", "EOF while parsing an object at line 1 column 23"},
        {"[\"2.0\"]", "invalid length 1, expected struct JsonRpcResponse with 4 elements at line 1 column 7"},
        {R"(["2.0",1,null,null,5])", "trailing characters at line 1 column 20"},
        {R"(["2.0",1,])", "trailing comma at line 1 column 10"},
        {"7", "invalid type: integer `7`, expected struct JsonRpcResponse at line 1 column 1"},
        {"null", "invalid type: null, expected struct JsonRpcResponse at line 1 column 4"},
        {"{\n  \"jsonrpc\": \"2.0\",\n  \"id\": true\n}",
         "invalid type: boolean `true`, expected u64 at line 3 column 12"},
        {too_deep, "recursion limit exceeded at line 1 column 160"},
        // Counted in skipped values too.
        {R"({"jsonrpc":"2.0","id":1,"meta":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column 158"},
    };
    for (auto const& c : cases) {
        // The expected text includes the " at line L column C" suffix that only the text reader
        // adds.
        auto const read = JsonRpcResponse::from_json_text(c.text);
        EXPECT_EQ(read ? "(read without error)" : read.error().text(), c.error) << c.text;
    }

    ErrorCase const error_cases[] = {
        {"[1]", "invalid length 1, expected struct JsonRpcError with 2 elements at line 1 column 3"},
        {R"({"code":1,"code":2,"message":"m"})", "duplicate field `code` at line 1 column 16"},
        {R"({"code":1.0,"message":"m"})", "invalid type: floating point `1.0`, expected i32 at line 1 column 11"},
    };
    for (auto const& c : error_cases) {
        // Both json_forms error readers must give identical messages for each case, positions
        // included.
        auto const read = json_forms::read_jsonrpc_error(c.text);
        EXPECT_EQ(read ? "(read without error)" : read.error().text(), c.error) << c.text;
        auto const same = json_forms::read_jsonrpc_error_b(c.text);
        EXPECT_EQ(same ? "(read without error)" : same.error().text(), c.error) << c.text;
    }
    // An id of 0 is a valid id, and a reply holding neither result nor error still reads.
    EXPECT_TRUE(json_forms::read_jsonrpc_response_b(R"({"jsonrpc":"2.0","id":0})"));
}

// Records read from values ------------------------------------------------------------------------

TEST(McpRecordValues, ResponseAndErrorWithoutPositions) {
    // These are the same faults as in the text cases, but read from a parsed value: the message
    // has no position. A five-element array is reported here as "invalid length 5, expected fewer
    // elements in array", whereas the text reader reports "trailing characters".
    ErrorCase const cases[] = {
        {R"({"jsonrpc":"2.0","id":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"jsonrpc":"2.0","id":null})", "invalid type: null, expected u64"},
        {R"({"jsonrpc":"2.0","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"jsonrpc":"2.0"})", "missing field `id`"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "missing field `code`"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-2147483649,"message":"m"}})",
         "invalid value: integer `-2147483649`, expected i32"},
        {"[]", "invalid length 0, expected struct JsonRpcResponse with 4 elements"},
        {R"(["2.0",1,null,null,null])", "invalid length 5, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct JsonRpcResponse"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_error<JsonRpcResponse>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<JsonRpcError>(R"({"code":1})"), "missing field `message`");
    EXPECT_EQ(value_error<JsonRpcError>("[1]"), "invalid length 1, expected struct JsonRpcError with 2 elements");

    // This is the path a server-sent event takes: the value was parsed already, and its result is
    // kept as given.
    auto const event =
        JsonRpcResponse::from_json_value(Value::parse(R"({"jsonrpc":"2.0","id":9,"result":{"tools":[]}})"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->result, Value::parse(R"({"tools":[]})"));
}

TEST(McpRecordValues, InitializeResultAndCapabilities) {
    // Only protocolVersion, capabilities and serverInfo are required; empty capabilities leave
    // tools absent, and missing instructions read as absent.
    auto const minimal = InitializeResult::from_json_value(
        Value::parse(R"({"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"s","version":"1"}})"));
    ASSERT_TRUE(minimal) << minimal.error().text();
    EXPECT_FALSE(minimal->capabilities.tools);
    EXPECT_FALSE(minimal->instructions);
    // serverInfo may be the array form [name, version], and null instructions read the same as a
    // missing key.
    auto const null_instructions = InitializeResult::from_json_value(Value::parse(
        R"({"protocolVersion":"v","capabilities":{"tools":{}},"serverInfo":["s","1"],"instructions":null})"));
    ASSERT_TRUE(null_instructions) << null_instructions.error().text();
    EXPECT_TRUE(null_instructions->capabilities.tools);
    EXPECT_FALSE(null_instructions->instructions);
    EXPECT_EQ(null_instructions->server_info.name, "s");

    // When several fields are missing, the first one in declaration order is named:
    // protocolVersion, then capabilities, then serverInfo. Empty capabilities in array form are
    // accepted, so the second case fails only on the one-element serverInfo.
    ErrorCase const cases[] = {
        {R"({"protocolVersion":"v"})", "missing field `capabilities`"},
        {R"({"protocolVersion":"v","capabilities":{}})", "missing field `serverInfo`"},
        {R"({"capabilities":{},"serverInfo":{"name":"s","version":"1"}})", "missing field `protocolVersion`"},
        {R"({"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"s"}})", "missing field `version`"},
        {R"({"protocolVersion":"v","capabilities":[],"serverInfo":["s"]})",
         "invalid length 1, expected struct ServerInfo with 2 elements"},
        {R"({"protocolVersion":"v","capabilities":{"tools":[1]},"serverInfo":["s","1"]})",
         "invalid length 1, expected fewer elements in array"},
        {R"({"protocolVersion":"v","capabilities":5,"serverInfo":["s","1"]})",
         "invalid type: integer `5`, expected struct ServerCapabilities"},
        {R"({"protocolVersion":"v","capabilities":{"tools":true},"serverInfo":["s","1"]})",
         "invalid type: boolean `true`, expected struct ToolsCapability"},
        {"[]", "invalid length 0, expected struct InitializeResult with 4 elements"},
        {"{\"protocolVersion\":\"v\",\"capabilities\":{},\"serverInfo\":{\"name\":\"s\",\"version\":\"1\"},"
         "\"instructions\":7}",
         "invalid type: integer `7`, expected a string"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_error<InitializeResult>(c.text), c.error) << c.text;

    // Only the presence of the tools capability is read: any object, or an empty array.
    struct ToolsCase {
        std::string_view capabilities;
        bool tools;
    };
    // Null tools counts as absent. The array form of the capabilities puts tools first, so "[{}]"
    // offers tools and "[]" does not.
    ToolsCase const tools_cases[] = {
        {"{}", false},
        {R"({"tools":null})", false},
        {R"({"tools":{}})", true},
        {R"({"tools":{"listChanged":true}})", true},
        {R"({"tools":[]})", true},
        {R"({"prompts":{},"resources":{"subscribe":true}})", false},
        {"[]", false},
        {"[{}]", true},
    };
    for (auto const& c : tools_cases) {
        auto const read = ServerCapabilities::from_json_value(Value::parse(c.capabilities));
        ASSERT_TRUE(read) << c.capabilities << ": " << read.error().text();
        EXPECT_EQ(read->tools.has_value(), c.tools) << c.capabilities;
    }
    // Read directly, a null is rejected; only as a member does null stand for absent.
    EXPECT_EQ(value_error<ToolsCapability>("null"), "invalid type: null, expected struct ToolsCapability");
    EXPECT_EQ(value_error<ServerInfo>("[]"), "invalid length 0, expected struct ServerInfo with 2 elements");
}

TEST(McpRecordValues, ToolDefinitionsAndAnnotations) {
    // Only name is required: description defaults to empty, the schema to null, and the
    // annotations to absent.
    auto const bare = McpToolDefinition::from_json_value(Value::parse(R"({"name":"t"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->description, "");
    EXPECT_TRUE(bare->input_schema.is_null());
    EXPECT_FALSE(bare->annotations);

    // Annotation keys other than the two hints (title, idempotentHint) are skipped, and the hint
    // the server omitted stays unknown.
    auto const hinted = McpToolDefinition::from_json_value(Value::parse(
        R"({"name":"t","annotations":{"readOnlyHint":true,"title":"T","idempotentHint":false},"inputSchema":{"type":"object"}})"));
    ASSERT_TRUE(hinted);
    ASSERT_TRUE(hinted->annotations);
    EXPECT_EQ(hinted->annotations->read_only_hint, true);
    EXPECT_EQ(hinted->annotations->destructive_hint, std::nullopt);
    EXPECT_EQ(hinted->input_schema, Value::parse(R"({"type":"object"})"));

    auto const null_hints = McpToolDefinition::from_json_value(Value::parse(R"({"name":"t","annotations":null})"));
    ASSERT_TRUE(null_hints);
    EXPECT_FALSE(null_hints->annotations);
    auto const null_flag = McpToolAnnotations::from_json_value(Value::parse(R"({"destructiveHint":null})"));
    ASSERT_TRUE(null_flag);
    EXPECT_EQ(null_flag->destructive_hint, std::nullopt);

    // Tools may mix the object form and the array form [name, description, ...]; the next-page
    // cursor is skipped.
    auto const page =
        ListToolsResult::from_json_value(Value::parse(R"({"tools":[{"name":"a"},["b","B"]],"nextCursor":"page-2"})"));
    ASSERT_TRUE(page) << page.error().text();
    ASSERT_EQ(page->tools.size(), 2u);
    EXPECT_EQ(page->tools[1].description, "B");

    // A null description fails because description is a plain string with a default, not an
    // optional, unlike annotations.
    ErrorCase const cases[] = {
        {R"({"description":"d"})", "missing field `name`"},
        {R"({"name":"t","description":null})", "invalid type: null, expected a string"},
        {R"({"name":"t","annotations":{"readOnlyHint":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"name":"t","annotations":7})", "invalid type: integer `7`, expected struct McpToolAnnotations"},
        {"[]", "invalid length 0, expected struct McpToolDefinition with 4 elements"},
        {R"(["t","d",{},null,1])", "invalid length 5, expected fewer elements in array"},
    };
    for (auto const& c : cases) EXPECT_EQ(value_error<McpToolDefinition>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<ListToolsResult>("{}"), "missing field `tools`");
    EXPECT_EQ(value_error<ListToolsResult>("[]"), "invalid length 0, expected struct ListToolsResult with 1 element");
    // One bad tool fails the whole page, and the message does not say which tool it was.
    EXPECT_EQ(value_error<ListToolsResult>(R"({"tools":[{"name":"a"},{}]})"), "missing field `name`");
}

TEST(McpRecordValues, ToolCallResultsAndContentBlocks) {
    // An empty content array is valid, and isError defaults to false when missing.
    auto const empty = CallToolResult::from_json_value(Value::parse(R"({"content":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->content.empty());
    EXPECT_FALSE(empty->is_error);

    // Covers each block form: a text with skipped annotations, an image as the array [type, data,
    // mimeType], a resource whose "type" key comes after its payload, and a resource given as an
    // array whose first element is the uri.
    auto const mixed = CallToolResult::from_json_value(Value::parse(R"({"isError":true,"content":[
        {"type":"text","text":"hi","annotations":{"audience":["user"]}},
        ["image","AAAA","image/png"],
        {"resource":{"text":"t","blob":"Yg==","mimeType":"text/plain"},"type":"resource"},
        {"type":"resource","resource":["file:///a"]}],"structuredContent":{"x":1}})"));
    ASSERT_TRUE(mixed) << mixed.error().text();
    EXPECT_TRUE(mixed->is_error);
    ASSERT_EQ(mixed->content.size(), 4u);
    EXPECT_EQ(block_as<ContentBlock::Text>(mixed->content[0]).text, "hi");
    EXPECT_EQ(block_as<ContentBlock::Image>(mixed->content[1]).data, "AAAA");
    EXPECT_EQ(block_as<ContentBlock::Image>(mixed->content[1]).mime_type, "image/png");
    auto const& both = block_as<ContentBlock::Resource>(mixed->content[2]).resource;
    EXPECT_EQ(both.uri, ""); // no uri: empty
    EXPECT_EQ(both.text, "t");
    EXPECT_EQ(both.blob, "Yg==");
    EXPECT_EQ(both.mime_type, "text/plain");
    EXPECT_EQ(block_as<ContentBlock::Resource>(mixed->content[3]).resource.uri, "file:///a");

    // The audio case shows that a valid first block does not save the result; a block of an
    // unknown type fails it all.
    ErrorCase const results[] = {
        {"{}", "missing field `content`"},
        {R"({"content":[],"isError":null})", "invalid type: null, expected a boolean"},
        {R"({"content":{}})", "invalid type: map, expected a sequence"},
        {R"({"content":[{"type":"text","text":"a"},{"type":"audio","data":"x","mimeType":"audio/wav"}]})",
         "unknown variant `audio`, expected one of `text`, `image`, `resource`"},
        {"[]", "invalid length 0, expected struct CallToolResult with 2 elements"},
    };
    for (auto const& c : results) EXPECT_EQ(value_error<CallToolResult>(c.text), c.error) << c.text;

    // The type must be a string that matches exactly, so "Text" fails. A bare string or null is
    // not a block. In the array form, lengths count the elements after the type: ["text"] has 0 of
    // the 1 it needs, and a surplus element fails.
    ErrorCase const blocks[] = {
        {R"({"text":"a"})", "missing field `type`"},
        {"[]", "missing field `type`"},
        {R"({"type":5,"text":"a"})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"type":null})", "invalid type: null, expected variant identifier"},
        {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
        {R"({"type":"Text","text":"a"})", "unknown variant `Text`, expected one of `text`, `image`, `resource`"},
        {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentBlock"},
        {"null", "invalid type: null, expected internally tagged enum ContentBlock"},
        {R"({"type":"text"})", "missing field `text`"},
        {R"({"type":"text","text":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"image","data":"AAAA"})", "missing field `mimeType`"},
        {R"({"type":"image","mimeType":"image/png"})", "missing field `data`"},
        {R"({"type":"resource"})", "missing field `resource`"},
        {R"({"type":"resource","resource":null})", "invalid type: null, expected struct ResourceContent"},
        {R"({"type":"resource","resource":{"blob":1}})", "invalid type: integer `1`, expected a string"},
        {R"(["text"])", "invalid length 0, expected struct variant ContentBlock::Text with 1 element"},
        {R"(["image","AAAA"])", "invalid length 1, expected struct variant ContentBlock::Image with 2 elements"},
        {R"(["resource"])", "invalid length 0, expected struct variant ContentBlock::Resource with 1 element"},
        {R"(["text","a","b"])", "invalid length 2, expected fewer elements in array"},
    };
    for (auto const& c : blocks) EXPECT_EQ(value_error<ContentBlock>(c.text), c.error) << c.text;
}

} // namespace
} // namespace nimbrell::mcp
