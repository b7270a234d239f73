#include "engine/capabilities/provider/openai/openai_compat.hpp"

#include <cmath>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
#include "engine/capabilities/provider/message_list.hpp"
#include "engine/capabilities/provider/model_vision.hpp"
#include "engine/capabilities/provider/openai/latency.hpp"
#include "engine/capabilities/provider/openai/openai_open.hpp"
#include "engine/capabilities/provider/openai/openai_stream.hpp"
#include "engine/capabilities/provider/reasoning.hpp"
#include "engine/capabilities/provider/retry.hpp"
#include "engine/capabilities/provider/wire_dump.hpp"

namespace nimbrell::openai_compat {

namespace async = korvane::async;
namespace http = korvane::http;
namespace json = korvane::json;
namespace text = korvane::text;
using json::Value;

namespace {

// Schemas deeper than this are left as they are below it: tool schemas come from MCP servers and
// plugins, and cleaning them must not recurse without bound.
constexpr int kSchemaDepthLimit = 128;

void sanitize_at(Value& schema, int depth) {
    if (!schema.is_object() || depth > kSchemaDepthLimit) return;
    if (auto type = schema.find("type"); type != schema.end()) {
        bool object_type = type->is_string() && type->get_ref<std::string const&>() == "object";
        if (type->is_array()) {
            for (auto const& entry : *type) {
                if (entry.is_string() && entry.get_ref<std::string const&>() == "object") object_type = true;
            }
        }
        if (object_type) {
            if (!schema.contains("properties")) schema["properties"] = Value::object();
            if (!schema.contains("required")) schema["required"] = Value::array();
        }
    }
    if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
        for (auto& [name, value] : properties->items()) sanitize_at(value, depth + 1);
    }
    for (char const* key : {"items", "prefixItems", "anyOf", "oneOf", "allOf"}) {
        auto found = schema.find(key);
        if (found == schema.end()) continue;
        if (found->is_array()) {
            for (auto& element : *found) sanitize_at(element, depth + 1);
        } else {
            sanitize_at(*found, depth + 1);
        }
    }
    if (auto extra = schema.find("additionalProperties"); extra != schema.end() && !extra->is_boolean())
        sanitize_at(*extra, depth + 1);
    for (char const* key : {"$defs", "definitions"}) {
        if (auto found = schema.find(key); found != schema.end() && found->is_object()) {
            for (auto& [name, value] : found->items()) sanitize_at(value, depth + 1);
        }
    }
}

// The model name as the DeepSeek test reads it: trimmed, lower case, "_" and blanks as "-".
std::string normalised_model(std::string_view model) {
    std::string name = text::ascii_lower(text::trim(model));
    for (char& c : name) {
        if (c == '_' || c == ' ') c = '-';
    }
    return name;
}

Value user_message(Message const& message, bool vision) {
    if (!message.images.empty() && vision) {
        Value parts = Value::array();
        if (!message.text.empty()) parts.push_back(Value{{"type", "text"}, {"text", message.text}});
        for (auto const& image : message.images) {
            if (image.data.empty()) continue;
            std::string const& media =
                image.media_type.empty() ? std::string("application/octet-stream") : image.media_type;
            parts.push_back(
                Value{{"type", "image_url"}, {"image_url", Value{{"url", "data:" + media + ";base64," + image.data}}}});
        }
        if (!parts.empty()) return Value{{"role", "user"}, {"content", std::move(parts)}};
    }
    return Value{{"role", "user"}, {"content", message.text}};
}

Value assistant_message(Message const& message, ReasoningDialect dialect, bool reasoning_key_flag) {
    Value out{{"role", "assistant"}, {"content", message.text}};
    if (!message.tool_calls.empty()) out["tool_calls"] = tool_calls_json(message.tool_calls);
    std::string const reasoning = message.reasoning.value_or(std::string());
    switch (dialect) {
        case ReasoningDialect::RequiredEcho:
            // These servers refuse an assistant message without its reasoning; "·" stands in.
            out["reasoning_content"] = reasoning.empty() ? std::string("·") : reasoning;
            break;
        case ReasoningDialect::OptionalEcho:
            if (!reasoning.empty()) out[reasoning_key_flag ? "reasoning" : "reasoning_content"] = reasoning;
            break;
        case ReasoningDialect::NoEcho:
            break;
    }
    return out;
}

bool mentions_reasoning_effort(std::string_view message) {
    std::string const lowered = text::ascii_lower(message);
    return lowered.find("reasoning_effort") != std::string::npos ||
           lowered.find("reasoningeffort") != std::string::npos;
}

} // namespace

ChatOptions chat_options(RequestOptions const& options) {
    ChatOptions out;
    out.max_tokens = options.max_output_tokens;
    out.reasoning_effort = options.reasoning_effort;
    return out;
}

OpenAiCompatConfig OpenAiCompatConfig::make(std::string api_key, std::string base_url, std::string model) {
    OpenAiCompatConfig config;
    config.api_key = std::move(api_key);
    config.base_url = std::move(base_url);
    config.model = std::move(model);
    config.supports_vision = provider::model_supports_vision(config.model);
    return config;
}

std::string endpoint_for(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

std::expected<std::shared_ptr<OpenAiCompatProvider>, ProviderFailure> new_provider(async::Runtime& runtime,
                                                                                   OpenAiCompatConfig config) {
    auto shared = std::make_shared<OpenAiCompatProvider::Shared>();
    shared->dialect = config.reasoning_dialect.value_or(reasoning::dialect_for_model(config.model, config.base_url));
    shared->endpoint = endpoint_for(config.base_url);
    http::ClientOptions options;
    options.user_agent = config.user_agent;
    options.connect_timeout = config.timeouts.connect;
    options.header_timeout = config.timeouts.header;
    options.insecure = config.client_switch;
    TRY_ASSIGN(auto handle,
               http_client::new_client_handle(runtime, std::move(options),
                                              http_client::tls12_cap_for(shared->endpoint, config.env), config.env));
    shared->handle = std::move(handle);
    shared->clock = runtime.clock_ptr();
    shared->config = std::move(config);
    return std::make_shared<OpenAiCompatProvider>(std::move(shared));
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
OpenAiCompatProvider::chat(std::span<Message const> messages, std::span<ToolDefinition const> tools,
                           RequestOptions const& options) {
    return chat_with(messages, tools, chat_options(options));
}

async::Task<std::expected<std::unique_ptr<ProviderStream>, ProviderFailure>>
OpenAiCompatProvider::chat_with(std::span<Message const> messages, std::span<ToolDefinition const> tools,
                                ChatOptions options) {
    std::shared_ptr<Shared> const shared = shared_;
    OpenAiCompatConfig const& config = shared->config;
    bool const effort_disabled_at_start = shared->reasoning_effort_disabled.load();
    if (effort_disabled_at_start) options.reasoning_effort.reset();

    // Everything borrowed from the caller is read before the first suspension.
    Value const body = build_request_body(config.model, messages, tools, options, config, shared->dialect,
                                          shared->reasoning_key_flag->load(std::memory_order_relaxed));
    provider::wire_dump(config.wire_dump_dir, config.model, body, config.env);
    auto bytes = std::make_shared<std::string>();
    bytes->reserve(128);
    json::append_json(*bytes, body);

    auto timing =
        std::make_unique<latency::RequestLatency>(config.diagnostics, shared->clock, latency::next_request_id());
    timing->mark("request_start");
    log_request_parameters(config.diagnostics.get(), timing->request_id(), config.model, body, bytes->size(),
                           messages.size(), tools.size());

    auto request = std::make_shared<OpenRequest>();
    request->handle = shared->handle;
    request->endpoint = shared->endpoint;
    request->body = std::move(bytes);
    request->signer = config.signer;
    request->api_key = config.api_key;
    request->session = shared->session.get();
    request->policy = config.retry;
    request->header_timeout = config.timeouts.header;
    request->no_retry_on_429 = options.no_retry_on_429;
    request->clock = shared->clock;
    request->sink = config.diagnostics;
    request->env = config.env;

    auto opened = co_await open_with_budget(request);
    if (!opened) {
        timing->set_outcome("open_error");
        ProviderFailure failure = std::move(opened).error();
        failure = without_secret(std::move(failure), config.api_key);
        if (!effort_disabled_at_start && failure.status == std::optional<std::uint16_t>(400) &&
            mentions_reasoning_effort(failure.message)) {
            shared->reasoning_effort_disabled.store(true);
            failure = make_failure(std::string(kReasoningEffortRefused), std::nullopt, 400, 0, false);
        }
        co_return std::unexpected(std::move(failure));
    }
    timing->mark("response_headers");
    StreamInputs inputs;
    inputs.request = request;
    inputs.first_chunk_timeout = config.timeouts.first_chunk;
    inputs.idle_timeout = config.timeouts.idle;
    inputs.reasoning_key_flag = shared->reasoning_key_flag;
    inputs.latency = std::move(timing);
    co_return event_stream(std::move(*opened), std::move(inputs));
}

Value build_request_body(std::string_view model, std::span<Message const> messages,
                         std::span<ToolDefinition const> tools, ChatOptions const& options,
                         OpenAiCompatConfig const& config, ReasoningDialect dialect, bool reasoning_key_flag) {
    std::vector<Value> list;
    list.reserve(messages.size() + 1);
    for (auto const& message : messages) {
        if (message.role == Role::System) provider::push_system_text(list, message.text);
    }
    for (auto const& message : messages) {
        switch (message.role) {
            case Role::System:
                break;
            case Role::User:
                list.push_back(user_message(message, config.supports_vision));
                break;
            case Role::Assistant:
                list.push_back(assistant_message(message, dialect, reasoning_key_flag));
                break;
            case Role::Tool:
                if (message.tool_call_id && !message.tool_call_id->empty())
                    list.push_back(
                        Value{{"role", "tool"}, {"tool_call_id", *message.tool_call_id}, {"content", message.text}});
                break;
        }
    }
    list = provider::merge_consecutive_user_messages(std::move(list));

    Value body = Value::object();
    body["model"] = std::string(model);
    Value array = Value::array();
    for (auto& message : list) array.push_back(std::move(message));
    body["messages"] = std::move(array);
    body["stream"] = true;
    body["stream_options"] = Value{{"include_usage", true}};
    if (auto max_tokens = options.max_tokens ? options.max_tokens : config.max_tokens) body["max_tokens"] = *max_tokens;
    if (options.temperature) {
        double const widened = *options.temperature;
        body["temperature"] = std::isfinite(widened) ? Value(widened) : Value(nullptr);
    }
    if (!reasoning::is_deepseek_flash_or_v(normalised_model(model))) {
        switch (options.tool_choice.kind) {
            case ToolChoice::Kind::Auto:
                break;
            case ToolChoice::Kind::Any:
                body["tool_choice"] = "required";
                break;
            case ToolChoice::Kind::Specific:
                body["tool_choice"] =
                    Value{{"type", "function"}, {"function", Value{{"name", options.tool_choice.name}}}};
                break;
            case ToolChoice::Kind::None:
                body["tool_choice"] = "none";
                break;
        }
    }
    if (options.reasoning_effort && config.send_reasoning_effort)
        body["reasoning_effort"] = std::string(to_string(*options.reasoning_effort));
    if (config.thinking_type || config.thinking_keep) {
        Value thinking = Value::object();
        if (config.thinking_type) thinking["type"] = *config.thinking_type;
        if (config.thinking_keep) thinking["keep"] = *config.thinking_keep;
        body["thinking"] = std::move(thinking);
    }
    if (!tools.empty()) body["tools"] = tool_definitions_json(tools);
    return body;
}

Value tool_definitions_json(std::span<ToolDefinition const> tools) {
    Value out = Value::array();
    for (auto const& tool : tools) {
        out.push_back(Value{{"type", "function"},
                            {"function", Value{{"name", tool.name},
                                               {"description", tool.description},
                                               {"parameters", sanitize_tool_schema(tool.parameters)}}}});
    }
    return out;
}

Value tool_calls_json(std::span<ToolCall const> calls) {
    Value out = Value::array();
    for (auto const& call : calls) {
        std::string arguments;
        if (json::parse(call.arguments)) {
            arguments = call.arguments;
        } else {
            // Strict servers reject an assistant message whose arguments do not parse; keep the
            // model's text readable inside a valid object instead.
            json::append_json(arguments, Value{{"input", call.arguments}});
        }
        out.push_back(Value{{"id", call.id},
                            {"type", "function"},
                            {"function", Value{{"name", call.name}, {"arguments", std::move(arguments)}}}});
    }
    return out;
}

Value sanitize_tool_schema(Value const& schema) {
    Value copy = schema;
    sanitize_schema(copy);
    return copy;
}

void sanitize_schema(Value& schema) {
    sanitize_at(schema, 0);
}

void log_request_parameters(diag::DiagnosticSink* sink, std::uint64_t request_id, std::string_view model,
                            Value const& body, std::size_t body_bytes, std::size_t messages, std::size_t tools) {
    if (sink == nullptr || !sink->wants(diag::Level::Info)) return;
    std::string effort = "omitted";
    if (auto found = body.find("reasoning_effort"); found != body.end() && found->is_string())
        effort = found->get<std::string>();
    std::string thinking_type = "omitted";
    if (auto thinking = body.find("thinking"); thinking != body.end() && thinking->is_object()) {
        if (auto type = thinking->find("type"); type != thinking->end() && type->is_string())
            thinking_type = type->get<std::string>();
    }
    diag::FieldValue enable_thinking = std::string();
    if (auto found = body.find("enable_thinking"); found != body.end() && found->is_boolean())
        enable_thinking = found->get<bool>();
    diag::write(sink, diag::Level::Info, "provider request parameters",
                {{"request_id", request_id},
                 {"model", std::string(model)},
                 {"reasoning_effort", std::move(effort)},
                 {"thinking_type", std::move(thinking_type)},
                 {"enable_thinking", std::move(enable_thinking)},
                 {"request_bytes", static_cast<std::uint64_t>(body_bytes)},
                 {"messages", static_cast<std::uint64_t>(messages)},
                 {"tools", static_cast<std::uint64_t>(tools)}});
}

} // namespace nimbrell::openai_compat
