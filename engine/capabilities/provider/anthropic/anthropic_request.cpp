#include "engine/capabilities/provider/anthropic/anthropic_request.hpp"

#include <cmath>
#include <utility>

#include "base/json/reader.hpp"
#include "engine/capabilities/provider/message_list.hpp"

namespace nimbrell::anthropic {

namespace json = korvane::json;

namespace {

// The API allows four breakpoints per request.
constexpr int kCacheBreakpoints = 4;
// Breakpoints on messages: the newest two, so that a request reads what the one before wrote.
constexpr int kMessageBreakpoints = 2;

json::Value ephemeral_marker() {
    return json::Value{{"type", "ephemeral"}};
}

json::Value text_block(std::string const& text) {
    return json::Value{{"type", "text"}, {"text", text}};
}

json::Value image_block(ImageContent const& image) {
    return json::Value{
        {"type", "image"},
        {"source",
         {{"type", "base64"},
          {"media_type", image.media_type.empty() ? std::string("application/octet-stream") : image.media_type},
          {"data", image.data}}},
    };
}

json::Value reasoning_block(ReasoningBlock const& block) {
    // A block whose text was withheld by the API comes back as the opaque data alone.
    std::string opaque = block.opaque.value_or(std::string{});
    if (!block.text.empty())
        return json::Value{{"type", "thinking"}, {"thinking", block.text}, {"signature", std::move(opaque)}};
    return json::Value{{"type", "redacted_thinking"}, {"data", std::move(opaque)}};
}

json::Value tool_use_block(ToolCall const& call) {
    // The API wants the arguments as an object; whatever the model produced that is not one is
    // sent as {} rather than failing the whole request.
    auto parsed = json::parse(call.arguments);
    json::Value input = parsed && parsed->is_object() ? std::move(*parsed) : json::Value::object();
    return json::Value{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", std::move(input)}};
}

json::Value tool_result_block(Message const& message) {
    return json::Value{{"type", "tool_result"},
                       {"tool_use_id", *message.tool_call_id},
                       {"content", message.text},
                       {"is_error", message.is_error}};
}

json::Value role_message(char const* role, json::Value content) {
    return json::Value{{"role", role}, {"content", std::move(content)}};
}

json::Value user_message(Message const& message, bool supports_vision) {
    if (supports_vision && !message.images.empty()) {
        json::Value blocks = json::Value::array();
        if (!message.text.empty()) blocks.push_back(text_block(message.text));
        for (auto const& image : message.images)
            if (!image.data.empty()) blocks.push_back(image_block(image));
        if (!blocks.empty()) return role_message("user", std::move(blocks));
    }
    return role_message("user", message.text);
}

json::Value assistant_message(Message const& message, bool thinking) {
    bool replays_any = false;
    for (auto const& block : message.reasoning_blocks)
        replays_any = replays_any || replays_reasoning_block(thinking, block);
    if (message.tool_calls.empty() && !replays_any) return role_message("assistant", message.text);
    json::Value blocks = json::Value::array();
    for (auto const& block : message.reasoning_blocks)
        if (replays_reasoning_block(thinking, block)) blocks.push_back(reasoning_block(block));
    if (!message.text.empty()) blocks.push_back(text_block(message.text));
    for (auto const& call : message.tool_calls) blocks.push_back(tool_use_block(call));
    return role_message("assistant", std::move(blocks));
}

bool has_call_id(Message const& message) {
    return message.tool_call_id && !message.tool_call_id->empty();
}

// Whether a content block may carry a breakpoint: thinking blocks may not, nor empty text.
bool is_cacheable_block(json::Value const& block) {
    if (!block.is_object()) return false;
    auto const type = block.find("type");
    if (type == block.end() || !type->is_string()) return false;
    auto const& name = type->get_ref<std::string const&>();
    if (name == "text") {
        auto const text = block.find("text");
        return text != block.end() && text->is_string() && !text->get_ref<std::string const&>().empty();
    }
    return name == "image" || name == "tool_use" || name == "tool_result";
}

bool is_nonempty_string(json::Value const& value) {
    return value.is_string() && !value.get_ref<std::string const&>().empty();
}

} // namespace

BuiltMessages build_messages(std::span<Message const> messages, bool supports_vision, bool thinking) {
    BuiltMessages built;
    std::string system;
    bool first_system = true;
    for (auto const& message : messages) {
        if (message.role != Role::System) continue;
        if (!first_system) system += "\n\n";
        system += message.text;
        first_system = false;
    }
    if (!system.empty()) built.system = std::move(system);

    std::vector<json::Value> out;
    out.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        Message const& message = messages[i];
        switch (message.role) {
            case Role::System:
                break;
            case Role::User:
                out.push_back(user_message(message, supports_vision));
                break;
            case Role::Assistant:
                out.push_back(assistant_message(message, thinking));
                break;
            case Role::Tool: {
                // The API takes the results of one assistant turn's calls together, in one user message.
                json::Value blocks = json::Value::array();
                for (; i < messages.size() && messages[i].role == Role::Tool; ++i)
                    if (has_call_id(messages[i])) blocks.push_back(tool_result_block(messages[i]));
                --i;
                if (!blocks.empty()) out.push_back(role_message("user", std::move(blocks)));
                break;
            }
        }
    }
    built.messages = provider::merge_consecutive_user_messages(std::move(out));
    return built;
}

json::Value tool_definition_json(ToolDefinition const& tool) {
    return json::Value{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}};
}

json::Value tool_definitions(std::span<ToolDefinition const> tools) {
    json::Value out = json::Value::array();
    for (auto const& tool : tools) out.push_back(tool_definition_json(tool));
    return out;
}

void apply_cache_breakpoints(json::Value& body) {
    if (!body.is_object()) return;
    int budget = kCacheBreakpoints;
    if (auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
        if (tools->back().is_object()) {
            tools->back()["cache_control"] = ephemeral_marker();
            --budget;
        }
    }
    if (auto system = body.find("system"); system != body.end() && is_nonempty_string(*system)) {
        json::Value block = text_block(system->get<std::string>());
        block["cache_control"] = ephemeral_marker();
        *system = json::Value::array({std::move(block)});
        --budget;
    }
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return;
    int marked = 0;
    for (auto it = messages->rbegin(); it != messages->rend() && budget > 0 && marked < kMessageBreakpoints; ++it) {
        if (!it->is_object()) continue;
        auto content = it->find("content");
        if (content == it->end()) continue;
        if (is_nonempty_string(*content)) *content = json::Value::array({text_block(content->get<std::string>())});
        if (!content->is_array() || content->empty()) continue;
        for (auto block = content->rbegin(); block != content->rend(); ++block) {
            if (is_cacheable_block(*block)) {
                (*block)["cache_control"] = ephemeral_marker();
                --budget;
                ++marked;
                break;
            }
        }
    }
}

json::Value build_request_body(AnthropicConfig const& config, std::span<Message const> messages,
                               std::span<ToolDefinition const> tools, RequestOptions const& options,
                               CallOptions const& call) {
    BuiltMessages built = build_messages(messages, config.supports_vision, config.thinking);
    json::Value body = json::Value::object();
    body["model"] = config.model;
    body["max_tokens"] = options.max_output_tokens.value_or(config.max_tokens);
    body["stream"] = true;
    if (built.system) body["system"] = std::move(*built.system);
    body["messages"] = json::Value(std::move(built.messages));
    if (config.send_temperature && call.temperature) {
        double const temperature = *call.temperature;
        body["temperature"] = std::isfinite(temperature) ? json::Value(temperature) : json::Value(nullptr);
    }
    using Kind = ToolChoice::Kind;
    switch (call.tool_choice.kind) {
        case Kind::Auto:
            break;
        case Kind::Any:
            body["tool_choice"] = json::Value{{"type", "any"}};
            break;
        case Kind::Specific:
            body["tool_choice"] = json::Value{{"type", "tool"}, {"name", call.tool_choice.name}};
            break;
        case Kind::None:
            body["tool_choice"] = json::Value{{"type", "none"}};
            break;
    }
    // The API refuses thinking together with a forced tool.
    if (config.thinking && (call.tool_choice.kind == Kind::Auto || call.tool_choice.kind == Kind::None))
        body["thinking"] = json::Value{{"type", "adaptive"}};
    if (options.reasoning_effort)
        body["output_config"] = json::Value{{"effort", std::string(to_string(*options.reasoning_effort))}};
    if (!tools.empty()) body["tools"] = tool_definitions(tools);
    apply_cache_breakpoints(body);
    return body;
}

bool replays_reasoning_block(bool replay, ReasoningBlock const& block) {
    return replay && block.provider && *block.provider == "anthropic";
}

} // namespace nimbrell::anthropic
