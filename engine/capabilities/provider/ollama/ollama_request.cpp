/*
 * Turns the kernel's message list into the streaming chat body for an Ollama server.
 * build_request_body walks the messages once and maps each role to its JSON message, using the
 * helpers above it for images and tool calls. It then merges adjacent user messages through the
 * shared list helper. Finally it adds the model, the stream flag, the model options, the think
 * switch and the tools. The result is a JSON value; nothing here touches the network.
 */
#include "engine/capabilities/provider/ollama/ollama_request.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.hpp"
#include "base/text/utf8.hpp"
#include "engine/capabilities/provider/message_list.hpp"

namespace nimbrell::ollama {

namespace json = korvane::json;

json::Value images_json(std::span<ImageContent const> images) {
    // Entries with empty data are dropped, so images that are all empty give an empty array, and
    // the caller then leaves the key out.
    json::Value out = json::Value::array();
    for (auto const& image : images)
        if (!image.data.empty()) out.push_back(image.data);
    return out;
}

json::Value assistant_tool_call_json(ToolCall const& call) {
    // The server wants an object; a model's broken argument text must not fail the request.
    auto parsed = json::parse(korvane::text::trim(call.arguments));
    // A failed parse or a non-object becomes {}: an array like [1,2] or text like "not json" both
    // do. Trimming comes first, so padded JSON such as " {"path":"a"} " still parses.
    json::Value arguments = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    return json::Value{{"function", {{"name", call.name}, {"arguments", std::move(arguments)}}}};
}

json::Value tool_definition_json(ToolDefinition const& tool) {
    return json::Value{
        {"type", "function"},
        {"function", {{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}}},
    };
}

json::Value build_request_body(OllamaConfig const& config, std::span<Message const> messages,
                               std::span<ToolDefinition const> tools, RequestOptions const& options,
                               CallOptions const& call) {
    std::vector<json::Value> list;
    list.reserve(messages.size());
    for (auto const& message : messages) {
        switch (message.role) {
            case Role::System:
                // As the golden body shows, push_system_text joins back-to-back system texts with
                // a blank line: "A" and "B" become "A\n\nB".
                provider::push_system_text(list, message.text);
                break;
            case Role::User: {
                json::Value user{{"role", "user"}, {"content", message.text}};
                // Images go only to a model marked for vision; otherwise they are dropped and only
                // the text is sent.
                if (config.supports_vision) {
                    json::Value images = images_json(message.images);
                    if (!images.empty()) user["images"] = std::move(images);
                }
                list.push_back(std::move(user));
                break;
            }
            case Role::Assistant: {
                json::Value assistant{{"role", "assistant"}, {"content", message.text}};
                // The "tool_calls" key appears only when the message has calls; a plain assistant
                // reply carries just its content.
                if (!message.tool_calls.empty()) {
                    json::Value calls = json::Value::array();
                    for (auto const& tool_call : message.tool_calls)
                        calls.push_back(assistant_tool_call_json(tool_call));
                    assistant["tool_calls"] = std::move(calls);
                }
                list.push_back(std::move(assistant));
                break;
            }
            case Role::Tool:
                // A tool result sends only its text under role "tool"; the tool call id is not
                // part of the message.
                list.push_back(json::Value{{"role", "tool"}, {"content", message.text}});
                break;
        }
    }

    json::Value body = json::Value::object();
    body["model"] = config.model;
    // Merging runs once the whole list is built, so the user messages "x" and "y" in a row become
    // one message "x\n\ny", and their images go with it.
    body["messages"] = json::Value(provider::merge_consecutive_user_messages(std::move(list)));
    // The reply is therefore newline-delimited JSON, which ollama_stream reads line by line.
    body["stream"] = true;

    json::Value model_options = json::Value::object();
    if (call.temperature) {
        double const temperature = *call.temperature;
        // JSON has no NaN or infinity, so a non-finite temperature is sent as null instead of an
        // unwritable number.
        model_options["temperature"] = std::isfinite(temperature) ? json::Value(temperature) : json::Value(nullptr);
    }
    // The call's limit wins over the configured one: with a configured 7 and a call limit of 100,
    // the body sends 100.
    if (auto predict = options.max_output_tokens ? options.max_output_tokens : config.max_tokens)
        model_options["num_predict"] = *predict;
    if (config.num_ctx) model_options["num_ctx"] = *config.num_ctx;
    // The "options" object is left out when none of temperature, num_predict or num_ctx was set.
    if (!model_options.empty()) body["options"] = std::move(model_options);

    // An effort is sent as its name (for example "high"). Without one, configured thinking sends
    // true. With neither, there is no "think" key at all.
    if (options.reasoning_effort)
        body["think"] = std::string(to_string(*options.reasoning_effort));
    else if (config.thinking)
        body["think"] = true;

    // The "tools" key is left out when no tools are given.
    if (!tools.empty()) {
        json::Value definitions = json::Value::array();
        for (auto const& tool : tools) definitions.push_back(tool_definition_json(tool));
        body["tools"] = std::move(definitions);
    }
    return body;
}

} // namespace nimbrell::ollama
