// A whole engine turn through the OpenAI-compatible provider against a scripted chat-completions
// server: the model answers with text and a tool call, the tool runs, and the model's final answer
// ends the turn.
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/provider/openai/openai_compat.hpp"
#include "engine/kernel/agent/engine.hpp"
#include "engine/kernel/agent/turn_task.hpp"
#include "testing/event_collector.hpp"
#include "testing/http_server.hpp"
#include "testing/scripted_tool.hpp"

namespace nimbrell::openai_compat {
namespace {

using korvane::json::Value;
using korvane::testing::HttpServer;
using korvane::testing::ScriptedResponse;

// Frames one JSON chunk as a server-sent event: a "data: " line followed by the blank line that
// ends the event.
std::string sse(Value const& chunk) {
    return "data: " + chunk.dump() + "\n\n";
}

// Serves the parts as a chunked response with the event-stream content type, so the provider reads
// it as a streamed completion.
ScriptedResponse event_stream(std::vector<std::string> const& parts) {
    ScriptedResponse response = ScriptedResponse::pieces(parts, ScriptedResponse::Framing::Chunked);
    response.headers.push_back({"Content-Type", "text/event-stream"});
    return response;
}

// A streamed chunk with one choice whose delta is `d`, carrying the id and model fields a
// chat-completions chunk has.
Value delta(Value d) {
    return Value{{"id", "chatcmpl-1"}, {"model", "served-model"}, {"choices", {{{"delta", std::move(d)}}}}};
}

// The closing chunk of a round: an empty delta plus the finish reason.
Value finish(std::string reason) {
    return Value{{"choices", {{{"delta", Value::object()}, {"finish_reason", std::move(reason)}}}}};
}

// A usage-only chunk: an empty choices array and the round's token counts.
Value usage(int prompt, int completion) {
    return Value{{"choices", Value::array()},
                 {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}

// Wraps one tool-call fragment in a delta; fragments with the same index belong to one call.
Value tool_piece(Value piece) {
    return delta(Value{{"tool_calls", {std::move(piece)}}});
}

TEST(OpenAiTurn, TextAToolRoundAndAFinalAnswer) {
    HttpServer server;
    // First round: text, then one call whose arguments arrive split over two chunks, finish reason
    // "tool_calls", usage and the end marker.
    server.enqueue(event_stream({
        sse(delta({{"content", "Let me look."}})),
        sse(tool_piece({{"index", 0},
                        {"id", "call_1"},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", "{\"pa"}}}})),
        sse(tool_piece({{"index", 0}, {"function", {{"arguments", "th\":\"a.txt\"}"}}}})),
        sse(finish("tool_calls")),
        sse(usage(20, 8)),
        "data: [DONE]\n\n",
    }));
    // Second round, requested after the tool has run: two text pieces, then "stop".
    server.enqueue(event_stream({
        sse(delta({{"content", "It says "}})),
        sse(delta({{"content", "hello."}})),
        sse(finish("stop")),
        sse(usage(40, 3)),
        "data: [DONE]\n\n",
    }));

    korvane::async::Runtime runtime;
    // A tool that records each call it gets and answers "hello".
    korvane::testing::ScriptedToolOptions tool_options;
    tool_options.name = "read_file";
    tool_options.output = "hello";
    auto tool = korvane::testing::scripted_tool(tool_options);
    auto tools = new_tool_map();
    // Only the registered tools named here are handed to the engine, through `registry_subset`.
    std::vector<std::string> const names{"read_file"};
    tool::register_tool(*tools, tool);

    auto made = new_provider(runtime, OpenAiCompatConfig::make("sk-turn", server.url("/v1"), "gpt-4o"));
    ASSERT_TRUE(made);
    EngineBuilder builder = engine::engine_builder_new();
    builder = engine::builder_set_provider(std::move(builder), *made);
    builder = engine::builder_set_tools(std::move(builder), tool::registry_subset(*tools, names));
    korvane::testing::EventCollector host(
        runtime, engine::start_turn(runtime, engine::build_engine(std::move(builder)).value()));

    std::vector<EngineEvent> const events = host.run_turn("what is in a.txt?");
    ASSERT_FALSE(events.empty());
    auto const* complete = events.back().get_if<EngineEvent::TurnComplete>();
    // On failure, the message shows the kind of the last event.
    ASSERT_NE(complete, nullptr) << korvane::testing::event_kinds(events).back();
    // The turn ends on the second round's "stop", not on the first round's tool-call finish.
    EXPECT_EQ(complete->stop_reason, StopReason::Stopped);

    std::string text;
    std::vector<ToolResult> results;
    for (auto const& e : events) {
        if (auto const* t = e.get_if<EngineEvent::TextDelta>()) text += t->text;
        if (auto const* r = e.get_if<EngineEvent::ToolCallResult>()) results.push_back(r->result);
        EXPECT_FALSE(e.is<EngineEvent::Error>());
    }
    // Text deltas from both rounds are joined with no separator.
    EXPECT_EQ(text, "Let me look.It says hello.");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].call_id, "call_1");
    EXPECT_EQ(results[0].output, "hello");
    ASSERT_EQ(tool->calls().size(), 1u);
    // The two fragments "{\"pa" and "th\":\"a.txt\"}" are joined into one argument string.
    EXPECT_EQ(tool->calls()[0].arguments, R"({"path":"a.txt"})");

    // The second request carries the first round back: the assistant's call and the tool's answer.
    auto const requests = server.requests();
    // One request per round: the first asks, the second carries back the tool's answer.
    ASSERT_EQ(requests.size(), 2u);
    Value const second = Value::parse(requests[1].body);
    Value const& messages = second.at("messages");
    ASSERT_GE(messages.size(), 3u);
    // The assistant's call is second to last, just before the tool result.
    Value const& call_message = messages[messages.size() - 2];
    EXPECT_EQ(call_message.at("role"), "assistant");
    EXPECT_EQ(call_message.at("content"), "Let me look.");
    // The expected text lists keys alphabetically, as the dump writes them, and keeps the
    // arguments as a JSON string.
    EXPECT_EQ(
        call_message.at("tool_calls").dump(),
        R"([{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read_file"},"id":"call_1","type":"function"}])");
    Value const& result_message = messages.back();
    EXPECT_EQ(result_message.at("role"), "tool");
    EXPECT_EQ(result_message.at("tool_call_id"), "call_1");
    // The tool list is sent again with the second round.
    EXPECT_EQ(second.at("tools").at(0).at("function").at("name"), "read_file");
}

} // namespace
} // namespace nimbrell::openai_compat
