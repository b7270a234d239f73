/*
 * Checks family detection, byte-quarter and tokenizer counts, the cache key against an independent
 * Python hash, the cache's whole clearing at its limit, the per-message estimates and the hook's
 * emitted payload. Counts planted under cache_key let the message estimates be checked with small
 * chosen numbers instead of real tokenizer output. The hook tests run observe_request on an async
 * runtime and capture the single emitted event.
 */
#include "desktop/runtime/context_stats.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "desktop/runtime/tokenizer.hpp"
#include "desktop/runtime/tokenizer_definitions.hpp"
#include "testing/python_oracle.hpp"

namespace korvane::context_stats {
namespace {

using nimbrell::Message;
using nimbrell::Role;
using nimbrell::ToolDefinition;

// Counts with the DeepSeek tokenizer itself, past every cache.
std::uint32_t deepseek_count(std::string_view text) {
    // Loaded once for the whole test binary; value() throws and fails the test if the definition
    // does not load.
    static auto const tokenizer = tokenizer::Tokenizer::load(tokenizer::deepseek_definition());
    return static_cast<std::uint32_t>(tokenizer.value()->count(text).value());
}

TEST(ContextStatsTest, ModelFamilyFromTheLowerCasedName) {
    std::pair<std::string_view, ModelFamily> const cases[] = {
        {"glm-4.5", ModelFamily::glm},
        {"GLM-4-Air", ModelFamily::glm},
        {"DeepSeek-V3", ModelFamily::deepseek},
        {"deepseek-glm-merge", ModelFamily::glm}, // "glm" is tested first
        {"GLM-on-DEEPSEEK", ModelFamily::glm},
        {"DEEPSEE\u212A-R1", ModelFamily::deepseek}, // the Kelvin sign lower-cases to "k"
        {"gpt-4o", ModelFamily::other},
        {"", ModelFamily::other},
    };
    for (auto const& [name, family] : cases) EXPECT_EQ(model_family(name), family) << name;
}

// Every family counts "" as 0. The other family turns 7 bytes into 1 and 4000 into 1000. DeepSeek
// must match the raw tokenizer, and the EXPECT_NE shows that match is not the byte-quarter
// fallback.
TEST(ContextStatsTest, CountsByFamily) {
    TokenCache cache;
    for (auto family : {ModelFamily::glm, ModelFamily::deepseek, ModelFamily::other})
        EXPECT_EQ(count_tokens(cache, family, ""), 0u);
    EXPECT_EQ(count_tokens(cache, ModelFamily::other, "1234567"), 1u);
    EXPECT_EQ(count_tokens(cache, ModelFamily::other, std::string(4000, 'x')), 1000u);

    std::string const text = "你好，世界。The quick brown fox jumps over the lazy dog.";
    EXPECT_EQ(count_tokens(cache, ModelFamily::deepseek, text), deepseek_count(text));
    EXPECT_NE(deepseek_count(text), text.size() / 4);
    // This build carries no GLM definition: GLM models fall back to the quarter of the bytes.
    EXPECT_EQ(count_tokens(cache, ModelFamily::glm, std::string(4000, 'x')), 1000u);
}

// A child Python with PYTHONHASHSEED=0 prints the hash of the family byte, the text and byte 255
// for three cases. The % 2**64 turns Python's signed hash into the unsigned value that
// std::to_string prints.
TEST(ContextStatsTest, CacheKeyIsSipHash13OfFamilyTextAndEndByte) {
    // CPython hashes bytes with SipHash-1-3, keyed with zeros under PYTHONHASHSEED=0.
    std::string const out = testing::run_python(
        "import os, subprocess, sys\n"
        "code = 'import sys\\nfor f, t in ((0, b\"\"), (1, b\"hello\"), (2, \"你好 world\".encode())):\\n"
        "    print(hash(bytes([f]) + t + bytes([255])) % 2**64)'\n"
        "env = dict(os.environ, PYTHONHASHSEED='0')\n"
        "sys.stdout.write(subprocess.run([sys.executable, '-c', code], env=env, capture_output=True, "
        "text=True).stdout)\n");
    EXPECT_EQ(out, std::to_string(cache_key(ModelFamily::glm, "")) + "\n" +
                       std::to_string(cache_key(ModelFamily::deepseek, "hello")) + "\n" +
                       std::to_string(cache_key(ModelFamily::other, "你好 world")) + "\n");
}

TEST(ContextStatsTest, CacheHitsPerFamilyAndEmptiesWholeWhenFull) {
    TokenCache cache;
    // A count planted under a text's key is what a second count of that text returns.
    cache.counts[cache_key(ModelFamily::deepseek, "planted")] = 999;
    // The planted 999 wins over the tokenizer, which proves the lookup comes first.
    EXPECT_EQ(count_tokens(cache, ModelFamily::deepseek, "planted"), 999u);
    // Another family is another key: counted afresh.
    EXPECT_EQ(count_tokens(cache, ModelFamily::other, "planted"), 1u);
    EXPECT_EQ(cache.counts.at(cache_key(ModelFamily::other, "planted")), 1u);

    // Fills the map with distinct other-family texts until it holds exactly the limit of 8192.
    while (cache.counts.size() < cache.limit)
        (void)count_tokens(cache, ModelFamily::other, "text " + std::to_string(cache.counts.size()));
    // A hit inserts nothing, so the size stays at the limit.
    EXPECT_EQ(count_tokens(cache, ModelFamily::deepseek, "planted"), 999u); // still held at the limit
    EXPECT_EQ(cache.counts.size(), 8192u);

    (void)count_tokens(cache, ModelFamily::other, "one text too many");
    // The new text found the map full, cleared it and was inserted alone, so the planted count is
    // gone and "planted" is counted again by the tokenizer.
    EXPECT_EQ(cache.counts.size(), 1u);
    EXPECT_EQ(count_tokens(cache, ModelFamily::deepseek, "planted"), deepseek_count("planted"));
}

TEST(ContextStatsTest, MessageEstimates) {
    // Planted counts T = 5, name = 2, args = 3 and why = 7 make every expected DeepSeek value a
    // sum of these and the fixed overheads.
    TokenCache cache;
    for (auto const& [text, count] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"T", 5}, {"name", 2}, {"args", 3}, {"why", 7}})
        cache.counts[cache_key(ModelFamily::deepseek, text)] = count;

    auto with = [](Role role, std::string text) {
        Message m;
        m.role = role;
        m.text = std::move(text);
        return m;
    };
    Message calls = with(Role::Assistant, "T");
    calls.tool_calls = {{"1", "name", "args"}, {"2", "name", "args"}};
    calls.reasoning = "why";
    Message reasoning_only = with(Role::Assistant, "T");
    reasoning_only.reasoning = "why"; // without calls the reasoning is not part of the estimate
    Message images = with(Role::User, "T");
    images.images = {{"image/png", "AAAA"}, {"image/png", "BBBB"}};
    Message images_no_text = with(Role::User, "");
    images_no_text.images = {{"image/png", "AAAA"}};

    struct Case {
        char const* name;
        Message message;
        std::uint32_t deepseek;
    };
    // For example, "calls and reasoning" is 5 + 2 × (2 + 3 + 20) + 7 + 4 = 66, and "images, no
    // text" is floored to 1 for its empty text.
    Case const cases[] = {
        {"plain", with(Role::User, "T"), 5 + 4},
        {"empty", with(Role::User, ""), 0 + 1 + 4},
        {"tool result", with(Role::Tool, "T"), 5 + 10 + 4},
        {"calls and reasoning", calls, 5 + 2 * (2 + 3 + 20) + 7 + 4},
        {"reasoning without calls", reasoning_only, 5 + 4},
        {"images", images, 5 + 2 * 1600 + 4},
        {"images, no text", images_no_text, 0 + 1600 + 1 + 4},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(estimate_message_tokens(c.message, ModelFamily::deepseek, cache), c.deepseek) << c.name;
        // Every other family uses the engine's own byte estimate.
        EXPECT_EQ(estimate_message_tokens(c.message, ModelFamily::other, cache),
                  nimbrell::message::estimate_message_tokens(c.message))
            << c.name;
    }
    TokenCounter counter(ModelFamily::deepseek);
    // A new counter starts with an empty cache: "" counts 0, is floored to 1 and gets 4 more,
    // giving 5.
    EXPECT_EQ(counter.estimate(with(Role::User, "")), 5u);
}

// Records every emitted event under a mutex so the test can read them after the hook runs.
class CapturingEmitter : public driver::Emitter {
public:
    void emit(std::string_view name, json::Value payload) override {
        std::scoped_lock lock(mutex_);
        events_.emplace_back(name, std::move(payload));
    }
    std::vector<std::pair<std::string, json::Value>> events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

class ContextStatsHookTest : public ::testing::Test {
protected:
    // Builds a fresh hook for each call with a 128,000-token window, expects exactly one
    // "agent-context-stats" event and returns its payload, or an empty value when none came.
    json::Value observe(std::string model, std::vector<Message> const& messages,
                        std::vector<ToolDefinition> const& tools) {
        auto emitter = std::make_shared<CapturingEmitter>();
        auto hook = new_counter_state(emitter, std::move(model));
        nimbrell::RequestOptions options;
        nimbrell::TurnContext context;
        context.ctx_window = 128'000;
        auto done = runtime_.block_on(hook->observe_request(messages, tools, options, context));
        EXPECT_TRUE(done.has_value());
        auto events = emitter->events();
        EXPECT_EQ(events.size(), 1u);
        if (events.empty()) return {};
        EXPECT_EQ(events[0].first, "agent-context-stats");
        return events[0].second;
    }

    static Message message(Role role, std::string text, std::optional<std::string> reasoning = std::nullopt) {
        Message m;
        m.role = role;
        m.text = std::move(text);
        m.reasoning = std::move(reasoning);
        return m;
    }

    async::Runtime runtime_;
};

TEST_F(ContextStatsHookTest, EstimatedPayloadForOtherModels) {
    Message with_call = message(Role::Assistant, "ok", "thinking hard");
    with_call.tool_calls = {{"c1", "read_file", R"({"path":"a"})"}};
    std::vector<Message> const messages = {
        message(Role::System, "You are terse."),           // 14 bytes: 3 + 4
        message(Role::User, "hello there"),                // 2 + 4
        with_call,                                         // (2+13+9+12+20)/4 + 4 = 18, less the reasoning's 3
        message(Role::Assistant, "done", ""),              // 1 + 4; empty reasoning is not counted
        message(Role::Tool, "file contents"),              // (13+10)/4 + 4
        message(Role::Assistant, "x", std::string("abc")), // 1 + 4; reasoning 0 + 1 + 4
    };
    json::Value const object = json::Value::object();
    std::vector<ToolDefinition> const tools = {
        {"read_file", "Reads a file.", json::Value::parse(R"({"type":"object"})")}, // 39 bytes
        {"mcp__fs__list", "Lists.", object},                                        // 22
        {"use_skill", "Use a skill.", object},                                      // 23
        {"list_skills", "", object},                                                // 13
        {"mcp__", "x", object},                                                     // 8: exactly the prefix
        {"mcp_x", "", object},                                                      // 7: not MCP
    };
    // Sent is 6 + 15 + 5 + 9 + 5 = 40, and reasoning is (3 + 4) + (0 + 1 + 4) = 12. Plain tools
    // are read_file 9 + mcp_x 1 = 10, MCP tools are 5 + 2 = 7, and skill tools are 5 + 3 = 8.
    EXPECT_EQ(observe("gpt-4o", messages, tools), json::Value::parse(R"({
        "system_tokens": 7, "sent_tokens": 40, "reasoning_tokens": 12, "total_messages": 6,
        "tool_defs_tokens": 10, "mcp_tool_defs_tokens": 7, "skill_tool_defs_tokens": 8,
        "ctx_window": 128000, "ctx_name": "gpt-4o", "counter": "estimate"})"));
}

TEST_F(ContextStatsHookTest, TokenizerPayloadForDeepSeek) {
    std::string const system = "你是一个简洁的助手。Answer briefly.";
    std::string const reasoning = "The user wants a file; read it first.";
    Message with_call = message(Role::Assistant, "", reasoning);
    with_call.tool_calls = {{"c1", "read_file", R"({"path":"src/main.cpp"})"}};
    std::vector<ToolDefinition> const tools = {
        {"read_file", "Reads a file from the workspace.", json::Value::parse(R"({"type":"object"})")},
    };
    json::Value const payload =
        observe("DeepSeek-V3", {message(Role::System, system), message(Role::User, "hi"), with_call}, tools);

    // Expected values come from the raw tokenizer. The call's estimate includes the reasoning
    // count r, which is then held back from sent tokens and reported as r + 4 reasoning tokens.
    std::uint32_t const r = deepseek_count(reasoning);
    std::uint32_t const call_estimate =
        deepseek_count("read_file") + deepseek_count(R"({"path":"src/main.cpp"})") + 20 + r + 4;
    EXPECT_EQ(payload["system_tokens"], deepseek_count(system) + 4);
    EXPECT_EQ(payload["sent_tokens"], deepseek_count("hi") + 4 + call_estimate - r);
    EXPECT_EQ(payload["reasoning_tokens"], r + 4);
    EXPECT_EQ(payload["tool_defs_tokens"], deepseek_count("read_file") +
                                               deepseek_count("Reads a file from the workspace.") +
                                               deepseek_count(R"({"type":"object"})"));
    EXPECT_EQ(payload["counter"], "tokenizer");
    EXPECT_EQ(payload["ctx_name"], "DeepSeek-V3");
}

} // namespace
} // namespace korvane::context_stats
