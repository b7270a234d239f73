/*
 * Checks the bodies build_request_body makes by writing them compactly and comparing the text. The
 * tests cover one golden body (merging, images, tool calls, options and think), a table of option
 * and think cases, and the vision gate on images. Keys in the written text come out in
 * alphabetical order, as every expected string shows, so expectations must list them that way.
 */
#include "engine/capabilities/provider/ollama/ollama_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json/write.hpp"

namespace nimbrell::ollama {
namespace {

namespace json = korvane::json;

// Writes the built body compactly; tools, request options and call options default to empty, so
// most calls pass only a config and messages.
std::string body_text(OllamaConfig const& config, std::vector<Message> const& messages,
                      std::vector<ToolDefinition> const& tools = {}, RequestOptions const& options = {},
                      CallOptions const& call = {}) {
    return json::write_compact(build_request_body(config, messages, tools, options, call));
}

TEST(OllamaRequest, GoldenBodyWithMergedMessagesImagesToolCallsAndOptions) {
    // The model name makes the vision check true; the assertion confirms this before images are
    // expected in the body.
    OllamaConfig config("http://127.0.0.1:11434", "qwen3-vl:8b");
    ASSERT_TRUE(config.supports_vision);
    config.max_tokens = 2048;
    config.num_ctx = 32768;
    // "A" and "B" join into one system text, and "x" and "y" join into one user message that keeps
    // only the non-empty image. Of the tool calls, the padded object parses, while the array and
    // "not json" both become {}.
    std::vector<Message> const messages = {
        message::system_message("A"),
        message::system_message("B"),
        message::user_message("x"),
        message::user_message_with_images("y", {{"image/png", "iVBORw0"}, {"image/png", ""}}),
        message::system_message("C"),
        message::assistant_with_tool_calls(
            "", {{"c1", "read", R"( {"path":"a"} )"}, {"c2", "list", "[1,2]"}, {"c3", "glob", "not json"}}),
        message::tool_result_message("c1", "alpha", false),
        message::user_message("next"),
    };
    std::vector<ToolDefinition> const tools = {
        {"read", "Reads a file", json::Value::parse(R"({"type":"object","required":["path"]})")}};
    RequestOptions options;
    options.reasoning_effort = ReasoningEffort::High;
    CallOptions call;
    call.temperature = 0.25f;
    // The tool result goes out as content "alpha" alone, with no call id. The options come from
    // both the config (num_ctx, num_predict) and the call (temperature).
    EXPECT_EQ(
        body_text(config, messages, tools, options, call),
        R"({"messages":[)"
        R"({"content":"A\n\nB","role":"system"},)"
        R"({"content":"x\n\ny","images":["iVBORw0"],"role":"user"},)"
        R"({"content":"C","role":"system"},)"
        R"({"content":"","role":"assistant","tool_calls":[)"
        R"({"function":{"arguments":{"path":"a"},"name":"read"}},)"
        R"({"function":{"arguments":{},"name":"list"}},)"
        R"({"function":{"arguments":{},"name":"glob"}}]},)"
        R"({"content":"alpha","role":"tool"},)"
        R"({"content":"next","role":"user"}],)"
        R"("model":"qwen3-vl:8b",)"
        R"("options":{"num_ctx":32768,"num_predict":2048,"temperature":0.25},)"
        R"("stream":true,"think":"high",)"
        R"("tools":[{"function":{"description":"Reads a file","name":"read","parameters":{"required":["path"],"type":"object"}},"type":"function"}]})");
}

// Each case changes one input against a single "hi" message, so only "options" and "think" differ
// between the expected bodies.
TEST(OllamaRequest, OptionsAndThinkFollowTheCallAndTheConfiguration) {
    struct Case {
        char const* what;
        bool thinking;
        std::optional<std::uint32_t> config_max;
        RequestOptions options;
        CallOptions call;
        std::string members; // besides messages, model and stream
    };
    RequestOptions limit;
    limit.max_output_tokens = 100;
    RequestOptions low;
    low.reasoning_effort = ReasoningEffort::Low;
    CallOptions nan;
    // An infinite temperature takes the non-finite branch, which sends null.
    nan.temperature = std::numeric_limits<float>::infinity();
    std::vector<Case> const cases = {
        {"nothing set", false, std::nullopt, {}, {}, ""},
        {"thinking without effort", true, std::nullopt, {}, {}, R"("think":true)"},
        {"effort with thinking off", false, std::nullopt, low, {}, R"("think":"low")"},
        {"effort wins over thinking", true, std::nullopt, low, {}, R"("think":"low")"},
        {"configured maximum", false, 7, {}, {}, R"("options":{"num_predict":7})"},
        {"the call's maximum first", false, 7, limit, {}, R"("options":{"num_predict":100})"},
        {"a temperature that is not finite", false, std::nullopt, {}, nan, R"("options":{"temperature":null})"},
    };
    for (auto const& c : cases) {
        // The base URL's trailing slash cannot affect the body, since the body holds no URL.
        OllamaConfig config("http://localhost:11434/", "llama3");
        config.thinking = c.thinking;
        config.max_tokens = c.config_max;
        // Each case's members are put before "messages". Parsing and rewriting the expected text
        // puts its keys in the same order as the body's, so the position given here does not
        // matter.
        std::string const members = c.members.empty() ? std::string() : c.members + ",";
        auto const expected = json::Value::parse(
            "{" + members + R"("messages":[{"content":"hi","role":"user"}],"model":"llama3","stream":true})");
        EXPECT_EQ(body_text(config, {message::user_message("hi")}, {}, c.options, c.call),
                  json::write_compact(expected))
            << c.what;
    }
}

// The same image is dropped or sent depending only on supports_vision. The model name "llama3"
// leaves that flag off, and the test then switches it on by hand.
TEST(OllamaRequest, ImagesOnlyWithVision) {
    OllamaConfig config("http://localhost:11434", "llama3");
    ASSERT_FALSE(config.supports_vision);
    std::vector<Message> const messages = {message::user_message_with_images("see", {{"image/png", "AAAA"}})};
    EXPECT_EQ(body_text(config, messages),
              R"({"messages":[{"content":"see","role":"user"}],"model":"llama3","stream":true})");
    config.supports_vision = true;
    EXPECT_EQ(body_text(config, messages),
              R"({"messages":[{"content":"see","images":["AAAA"],"role":"user"}],"model":"llama3","stream":true})");
    // Only empty images: no "images" key at all.
    std::vector<Message> const empty = {message::user_message_with_images("see", {{"image/png", ""}})};
    // The vision flag is still on here, so the key is missing only because the one image has empty
    // data.
    EXPECT_EQ(body_text(config, empty),
              R"({"messages":[{"content":"see","role":"user"}],"model":"llama3","stream":true})");
}

} // namespace
} // namespace nimbrell::ollama
