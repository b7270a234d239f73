/*
 * Builds streaming chat-completion requests for OpenAI-compatible servers and opens them.
 * new_provider resolves the reasoning dialect, endpoint and HTTP client handle once into a Shared
 * block, which chat and chat_with copy so the block outlives any suspension. Each call writes the
 * whole conversation as JSON text in request_body_text, opens it with open_with_budget and hands
 * the response to event_stream. Keys are written in ascending byte order, so build_request_body
 * can parse the text back into the same Value. Shared state spans calls: the sent-message cache
 * that reuses assistant, tool and tool-list text, the reasoning key flag, and a flag that stops
 * sending reasoning_effort once a server refuses it.
 */
#include "engine/capabilities/provider/openai/openai_compat.hpp"

#include <algorithm>
#include <cmath>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/json/write.hpp"
#include "base/text/utf8.hpp"
#include "base/try.hpp"
#include "engine/capabilities/provider/diagnostics.hpp"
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

// Cleans one schema node in place, recursing with depth + 1. Object types gain an empty
// "properties" and "required" only when those keys are missing. Nodes that are not objects, and
// nodes deeper than kSchemaDepthLimit, are returned unchanged; depth starts at 0, so nodes at
// depth 129 and deeper are left as they are.
void sanitize_at(Value& schema, int depth) {
    if (!schema.is_object() || depth > kSchemaDepthLimit) return;
    if (auto type = schema.find("type"); type != schema.end()) {
        bool object_type = type->is_string() && type->get_ref<std::string const&>() == "object";
        // A union type also counts: {"type":["object","null"]} gets "properties":{} and
        // "required":[] just as {"type":"object"} does.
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
    // These keywords may hold either one schema or an array of schemas (tuple "items", the
    // combinators); both forms are walked.
    for (char const* key : {"items", "prefixItems", "anyOf", "oneOf", "allOf"}) {
        auto found = schema.find(key);
        if (found == schema.end()) continue;
        if (found->is_array()) {
            for (auto& element : *found) sanitize_at(element, depth + 1);
        } else {
            sanitize_at(*found, depth + 1);
        }
    }
    // Boolean "additionalProperties" is a flag rather than a schema, so only object values are
    // descended into.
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
    // Example: "  DeepSeek_V3 " becomes "deepseek-v3".
    std::string name = text::ascii_lower(text::trim(model));
    for (char& c : name) {
        if (c == '_' || c == ' ') c = '-';
    }
    return name;
}

// Appends `text` to a "\n\n"-joined text: the separator goes only between two non-empty texts.
void join_into(std::string& joined, std::string_view text) {
    // Example: appending "a", then "", then "b" to an empty string gives "a\n\nb", and the empty
    // text adds no separator.
    if (!joined.empty() && !text.empty()) joined += "\n\n";
    joined += text;
}

// Whether a user message goes out as a list of content parts rather than as its text.
bool sends_parts(Message const& message, bool vision) {
    // With vision off, images are dropped and only the text is sent. A message whose images all
    // have empty data sends parts only when it also has text.
    if (!vision || message.images.empty()) return false;
    return !message.text.empty() ||
           std::ranges::any_of(message.images, [](ImageContent const& image) { return !image.data.empty(); });
}

// Keys are written as "text" then "type", matching the ascending order used by the rest of the
// body.
void append_text_part(std::string& out, std::string_view text) {
    out += R"({"text":)";
    json::append_json(out, text);
    out += R"(,"type":"text"})";
}

// The image parts of a user message (its text part is the caller's), in the part list that
// starts at `list_start` in `out`.
void append_image_parts(std::string& out, Message const& message, std::size_t list_start) {
    for (auto const& image : message.images) {
        if (image.data.empty()) continue;
        // An image with no media type is still sent, labelled as generic binary data.
        std::string_view const media = image.media_type.empty() ? std::string_view("application/octet-stream")
                                                                : std::string_view(image.media_type);
        std::string url;
        // 13 is the fixed length of "data:" (5) plus ";base64," (8).
        url.reserve(media.size() + image.data.size() + 13);
        url.append("data:").append(media).append(";base64,").append(image.data);
        // Comparing against list_start puts a comma before every part but the first, including
        // parts written earlier by the caller.
        if (out.size() != list_start) out += ',';
        out += R"({"image_url":{"url":)";
        json::append_json(out, url);
        out += R"(},"type":"image_url"})";
    }
}

// One run of consecutive user messages, sent as one message (several servers refuse two user
// messages in a row): texts joined by a blank line while no message has parts; once one has, the
// text so far becomes a text part and every later non-empty text a part of its own.
void append_user_run(std::string& out, std::span<Message const* const> run, bool vision) {
    out += R"({"content":)";
    // Plain-string form: no message in the run has parts, so content stays a single JSON string.
    if (std::ranges::none_of(run, [&](Message const* m) { return sends_parts(*m, vision); })) {
        // A lone message is sent as its own text, even when that text is empty.
        if (run.size() == 1) {
            json::append_json(out, run.front()->text);
        } else {
            std::string joined;
            for (Message const* m : run) join_into(joined, m->text);
            json::append_json(out, joined);
        }
    } else {
        // Example run: "hi" (no images), "look" (with an image), "ok" (no images) gives parts text
        // "hi", text "look", the image, then text "ok".
        out += '[';
        std::size_t const list_start = out.size();
        auto comma = [&] {
            if (out.size() != list_start) out += ',';
        };
        std::string leading;
        bool in_parts = false;
        for (Message const* m : run) {
            if (!in_parts && !sends_parts(*m, vision)) {
                join_into(leading, m->text);
                continue;
            }
            // The first message with parts flushes the joined leading texts as one text part;
            // after that no texts are joined.
            if (!in_parts) {
                in_parts = true;
                if (!leading.empty()) {
                    comma();
                    append_text_part(out, leading);
                }
            }
            if (!m->text.empty()) {
                comma();
                append_text_part(out, m->text);
            }
            // Checked again per message, because messages after the first one with parts may have
            // no images of their own.
            if (sends_parts(*m, vision)) append_image_parts(out, *m, list_start);
        }
        out += ']';
    }
    out += R"(,"role":"user"})";
}

// An assistant message: members in ascending key order, as every body member is.
void append_assistant_message(std::string& out, Message const& message, ReasoningDialect dialect,
                              bool reasoning_key_flag) {
    // Keys go out as content, the reasoning key, role, tool_calls, which is ascending byte order.
    out += R"({"content":)";
    json::append_json(out, message.text);
    // A missing reasoning text is treated the same as an empty one.
    std::string_view const reasoning = message.reasoning ? std::string_view(*message.reasoning) : std::string_view();
    switch (dialect) {
        case ReasoningDialect::RequiredEcho:
            // These servers refuse an assistant message without its reasoning; "·" stands in.
            out += R"(,"reasoning_content":)";
            json::append_json(out, reasoning.empty() ? std::string_view("·") : reasoning);
            break;
        case ReasoningDialect::OptionalEcho:
            if (!reasoning.empty()) {
                // The key flag selects "reasoning" over "reasoning_content"; both sort before
                // "role".
                out += reasoning_key_flag ? R"(,"reasoning":)" : R"(,"reasoning_content":)";
                json::append_json(out, reasoning);
            }
            break;
        case ReasoningDialect::NoEcho:
            break;
    }
    out += R"(,"role":"assistant")";
    if (!message.tool_calls.empty()) {
        out += R"(,"tool_calls":)";
        append_tool_calls(out, message.tool_calls);
    }
    out += '}';
}

// Dereferences tool_call_id without a check; request_body_text only calls this when the id is
// present and non-empty.
void append_tool_message(std::string& out, Message const& message) {
    out += R"({"content":)";
    json::append_json(out, message.text);
    out += R"(,"role":"tool","tool_call_id":)";
    json::append_json(out, *message.tool_call_id);
    out += '}';
}

// Lower-cases first, so "Reasoning_Effort" and "reasoningEffort" in an error message both match.
bool mentions_reasoning_effort(std::string_view message) {
    std::string const lowered = text::ascii_lower(message);
    return lowered.find("reasoning_effort") != std::string::npos ||
           lowered.find("reasoningeffort") != std::string::npos;
}

} // namespace

// Only the output-token limit and reasoning effort are carried over; every other ChatOptions field
// keeps its default.
ChatOptions chat_options(RequestOptions const& options) {
    ChatOptions out;
    out.max_tokens = options.max_output_tokens;
    out.reasoning_effort = options.reasoning_effort;
    return out;
}

// Vision support is derived from the model name alone, so a caller that knows better must override
// supports_vision afterwards.
OpenAiCompatConfig OpenAiCompatConfig::make(std::string api_key, std::string base_url, std::string model) {
    OpenAiCompatConfig config;
    config.api_key = std::move(api_key);
    config.base_url = std::move(base_url);
    config.model = std::move(model);
    config.supports_vision = provider::model_supports_vision(config.model);
    return config;
}

// Trailing slashes are stripped first, so "base/v1//" and "base/v1" both give
// "base/v1/chat/completions".
std::string endpoint_for(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + "/chat/completions";
}

std::expected<std::shared_ptr<OpenAiCompatProvider>, ProviderFailure> new_provider(async::Runtime& runtime,
                                                                                   OpenAiCompatConfig config) {
    auto shared = std::make_shared<OpenAiCompatProvider::Shared>();
    // A dialect set in the config wins; otherwise it is inferred from the model name and base URL.
    shared->dialect = config.reasoning_dialect.value_or(reasoning::dialect_for_model(config.model, config.base_url));
    shared->endpoint = endpoint_for(config.base_url);
    http::ClientOptions options;
    options.user_agent = config.user_agent;
    options.connect_timeout = config.timeouts.connect;
    options.header_timeout = config.timeouts.header;
    options.insecure = config.client_switch;
    // On failure TRY_ASSIGN returns the error at once, before any provider is made.
    TRY_ASSIGN(auto handle,
               http_client::new_client_handle(runtime, std::move(options),
                                              http_client::tls12_cap_for(shared->endpoint, config.env), config.env));
    shared->handle = std::move(handle);
    shared->clock = runtime.clock_ptr();
    // Config is moved last because the lines above still read its model, base URL, timeouts and
    // env.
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
    // A local copy of the shared_ptr keeps the state alive across every co_await, even if the
    // provider itself is destroyed meanwhile.
    std::shared_ptr<Shared> const shared = shared_;
    OpenAiCompatConfig const& config = shared->config;
    // Snapshot taken once: only a request that actually went out with reasoning_effort may later
    // set the flag, and a request built after the flag is set omits the effort.
    bool const effort_disabled_at_start = shared->reasoning_effort_disabled.load();
    if (effort_disabled_at_start) options.reasoning_effort.reset();

    // Everything borrowed from the caller is read before the first suspension.
    bool const key_flag = shared->reasoning_key_flag->load(std::memory_order_relaxed);
    // The body lives in a shared_ptr so the open request, and anything holding that request, share
    // one copy instead of copying a large conversation.
    auto bytes = std::make_shared<std::string>(request_body_text(config.model, messages, tools, options, config,
                                                                 shared->dialect, key_flag, &shared->sent_messages));
    if (config.wire_dump_dir) {
        // The dump is written from the parsed body; text that does not parse is simply not dumped.
        if (auto body = json::parse(*bytes)) provider::wire_dump(config.wire_dump_dir, config.model, *body, config.env);
    }

    auto timing =
        std::make_unique<latency::RequestLatency>(config.diagnostics, shared->clock, latency::next_request_id());
    timing->mark("request_start");
    std::optional<std::string> effort;
    // The effort is logged only when it is actually sent, matching the condition used when writing
    // the body.
    if (options.reasoning_effort && config.send_reasoning_effort)
        effort = std::string(to_string(*options.reasoning_effort));
    log_request_parameters(config.diagnostics.get(), timing->request_id(), config.model, effort, config.thinking_type,
                           bytes->size(), messages.size(), tools.size());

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

    // The first suspension point; messages, tools and options must not be read after it, since
    // they are borrowed from the caller.
    auto opened = co_await open_with_budget(request);
    if (!opened) {
        timing->set_outcome("open_error");
        ProviderFailure failure = std::move(opened).error();
        // Strips the API key from the failure before it goes anywhere.
        failure = without_secret(std::move(failure), config.api_key);
        // A 400 whose message names reasoning_effort switches the effort off for every later call
        // on this provider. This failure is replaced by the kReasoningEffortRefused message so the
        // caller can tell why it failed.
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
    // The stream takes the request and the latency record, keeping both alive for as long as it
    // reads the response.
    co_return event_stream(std::move(*opened), std::move(inputs));
}

std::string request_body_text(std::string_view model, std::span<Message const> messages,
                              std::span<ToolDefinition const> tools, ChatOptions const& options,
                              OpenAiCompatConfig const& config, ReasoningDialect dialect, bool reasoning_key_flag,
                              SentMessageCache* cache) {
    // Written as text rather than built as a value: the conversation is sent whole every round, so
    // this runs over all of it each time. Members go in ascending byte order of their keys, the
    // order a `Value` writes them in, so the bytes are those of the value `build_request_body` gives.
    // Room for the whole body at once: growing a body of a long conversation copies all of it.
    // Texts grow a little when escaped; the tool list's text is the kept one's size when there is
    // one.
    std::string out;
    // Sizing example: an 800-byte text adds 800 + 100 + 64 = 964; a tool with a 10-byte name and
    // an 80-byte description adds 10 + 90 + 512 = 612.
    std::size_t estimate = 256;
    for (auto const& message : messages) {
        estimate += message.text.size() + message.text.size() / 8 + 64;
        if (message.reasoning) estimate += message.reasoning->size() + message.reasoning->size() / 8 + 32;
        for (auto const& call : message.tool_calls)
            estimate += call.arguments.size() + call.arguments.size() / 4 + call.name.size() + call.id.size() + 96;
    }
    std::size_t tools_size = 0;
    // Only the size of the kept tool text is read here; the lock is released before the body is
    // written.
    if (cache != nullptr && !tools.empty()) {
        std::lock_guard const held(cache->mutex());
        tools_size = cache->kept_tools_size();
    }
    if (tools_size == 0) {
        for (auto const& tool : tools) tools_size += tool.name.size() + tool.description.size() * 9 / 8 + 512;
    }
    out.reserve(estimate + tools_size);

    out += '{';
    // A limit in the options overrides the config's; "max_tokens" sorts before "messages", so it
    // comes first.
    if (auto max_tokens = options.max_tokens ? options.max_tokens : config.max_tokens) {
        out += R"("max_tokens":)";
        json::append_json(out, *max_tokens);
        out += ',';
    }
    out += R"("messages":[)";
    std::size_t const list_start = out.size();
    auto comma = [&] {
        if (out.size() != list_start) out += ',';
    };
    // One leading system message holds every system text.
    bool has_system = false;
    // System messages are collected from anywhere in the list and sent first, whatever their
    // position; the first text is copied as is and later ones are joined with a blank line.
    std::string system;
    for (auto const& message : messages) {
        if (message.role != Role::System) continue;
        if (has_system)
            join_into(system, message.text);
        else
            system = message.text;
        has_system = true;
    }
    if (has_system) {
        out += R"({"content":)";
        json::append_json(out, system);
        out += R"(,"role":"system"})";
    }
    // Assistant and tool messages are most of a long conversation and the same from round to
    // round: their text comes from the cache when it has them.
    std::unique_lock<std::mutex> lock;
    // With a cache, the lock is held through every find and store below and through truncate. A
    // default-constructed unique_lock holds nothing, so unlock is only called when a cache exists.
    if (cache != nullptr) lock = std::unique_lock(cache->mutex());
    // Cache key for the written form: dialect in the upper bits, key flag in bit 0. For example, a
    // dialect valued 2 with the flag set gives 5, so text written under another dialect or key is
    // never reused.
    auto const form = static_cast<std::uint8_t>(static_cast<unsigned>(dialect) << 1 | (reasoning_key_flag ? 1U : 0U));
    // On a cache miss, the message is written straight into the body and the bytes just appended
    // are stored under its index.
    auto append_kept = [&](std::size_t index, Message const& message, auto write) {
        if (cache == nullptr) return write();
        if (std::string const* kept = cache->find(index, message, form)) {
            out += *kept;
            return;
        }
        std::size_t const start = out.size();
        write();
        cache->store(index, message, form, std::string_view(out).substr(start));
    };
    // User messages are gathered and written only when a non-user message or the end of the list
    // closes the run. System messages do not close it, so user, system, user become one user
    // message.
    std::vector<Message const*> run;
    auto end_run = [&] {
        if (run.empty()) return;
        comma();
        append_user_run(out, run, config.supports_vision);
        run.clear();
    };
    for (std::size_t index = 0; index < messages.size(); ++index) {
        Message const& message = messages[index];
        switch (message.role) {
            case Role::System:
                break;
            case Role::User:
                run.push_back(&message);
                break;
            case Role::Assistant:
                end_run();
                comma();
                append_kept(index, message,
                            [&] { append_assistant_message(out, message, dialect, reasoning_key_flag); });
                break;
            case Role::Tool:
                // A tool message without an id is dropped entirely and does not close the pending
                // user run.
                if (message.tool_call_id && !message.tool_call_id->empty()) {
                    end_run();
                    comma();
                    append_kept(index, message, [&] { append_tool_message(out, message); });
                }
                break;
        }
    }
    end_run();
    if (cache != nullptr) {
        // Runs while the lock is still held, after every message has been looked up or stored.
        cache->truncate(messages.size());
        lock.unlock();
    }
    // The remaining keys follow in ascending order: model, reasoning_effort, stream,
    // stream_options, temperature, thinking, tool_choice, tools.
    out += R"(],"model":)";
    json::append_json(out, model);
    if (options.reasoning_effort && config.send_reasoning_effort) {
        out += R"(,"reasoning_effort":)";
        json::append_json(out, to_string(*options.reasoning_effort));
    }
    out += R"(,"stream":true,"stream_options":{"include_usage":true})";
    if (options.temperature) {
        out += R"(,"temperature":)";
        // The temperature is widened to double before it is written.
        json::append_json(out, static_cast<double>(*options.temperature));
    }
    if (config.thinking_type || config.thinking_keep) {
        out += R"(,"thinking":)";
        // "keep" is written before "type" so the nested object stays in ascending key order as
        // well.
        json::ObjectWriter thinking(out);
        if (config.thinking_keep) thinking.field("keep", *config.thinking_keep);
        if (config.thinking_type) thinking.field("type", *config.thinking_type);
        thinking.close();
    }
    // For models matched by this test, no tool_choice is sent at all. Auto is never written, since
    // it is the server's default.
    if (!reasoning::is_deepseek_flash_or_v(normalised_model(model))) {
        switch (options.tool_choice.kind) {
            case ToolChoice::Kind::Auto:
                break;
            case ToolChoice::Kind::Any:
                out += R"(,"tool_choice":"required")";
                break;
            case ToolChoice::Kind::Specific:
                out += R"(,"tool_choice":{"function":{"name":)";
                json::append_json(out, options.tool_choice.name);
                out += R"(},"type":"function"})";
                break;
            case ToolChoice::Kind::None:
                out += R"(,"tool_choice":"none")";
                break;
        }
    }
    if (!tools.empty()) {
        out += R"(,"tools":)";
        // Without a cache, the tool list is rebuilt, with schemas copied and sanitised, on every
        // call.
        if (cache == nullptr) {
            json::append_json(out, tool_definitions_json(tools));
        } else {
            // The same list every round: its text (schemas copied and cleaned up, then written) is
            // made once.
            std::lock_guard const held(cache->mutex());
            if (std::string const* kept = cache->find_tools(tools)) {
                out += *kept;
            } else {
                std::size_t const start = out.size();
                json::append_json(out, tool_definitions_json(tools));
                cache->store_tools(tools, std::string_view(out).substr(start));
            }
        }
    }
    out += '}';
    return out;
}

Value build_request_body(std::string_view model, std::span<Message const> messages,
                         std::span<ToolDefinition const> tools, ChatOptions const& options,
                         OpenAiCompatConfig const& config, ReasoningDialect dialect, bool reasoning_key_flag) {
    // Parses the text form back; if it does not parse, an empty default Value is returned instead
    // of an error.
    auto body = json::parse(request_body_text(model, messages, tools, options, config, dialect, reasoning_key_flag));
    return body ? std::move(*body) : Value();
}

// Key order inside each Value does not matter here, because a Value writes its keys in ascending
// order regardless of insertion order.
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

// Each call is written with keys function, id, type, and arguments before name inside function;
// arguments go out as a JSON string holding JSON text.
void append_tool_calls(std::string& out, std::span<ToolCall const> calls) {
    out += '[';
    bool first = true;
    for (auto const& call : calls) {
        if (!first) out += ',';
        first = false;
        out += R"({"function":{"arguments":)";
        // Example: truncated arguments {"a": do not parse, so they go out as the string form of
        // {"input":"{\"a\":"}.
        if (json::parse(call.arguments)) {
            json::append_json(out, call.arguments);
        } else {
            // Strict servers reject an assistant message whose arguments do not parse; keep the
            // model's text readable inside a valid object instead.
            std::string wrapped;
            json::ObjectWriter(wrapped).field("input", call.arguments).close();
            json::append_json(out, wrapped);
        }
        out += R"(,"name":)";
        json::append_json(out, call.name);
        out += R"(},"id":)";
        json::append_json(out, call.id);
        out += R"(,"type":"function"})";
    }
    out += ']';
}

// Works on a copy, so the caller's tool definition keeps its original schema.
Value sanitize_tool_schema(Value const& schema) {
    Value copy = schema;
    sanitize_schema(copy);
    return copy;
}

void sanitize_schema(Value& schema) {
    sanitize_at(schema, 0);
}

void log_request_parameters(diag::DiagnosticSink* sink, std::uint64_t request_id, std::string_view model,
                            std::optional<std::string> const& reasoning_effort,
                            std::optional<std::string> const& thinking_type, std::size_t body_bytes,
                            std::size_t messages, std::size_t tools) {
    // Returns before building any fields when there is no sink or the sink does not want Info
    // level.
    if (sink == nullptr || !sink->wants(diag::Level::Info)) return;
    // enable_thinking is always logged as an empty string; the effort and thinking type show
    // "omitted" when unset.
    diag::write(sink, diag::Level::Info, "provider request parameters",
                {{"request_id", request_id},
                 {"model", std::string(model)},
                 {"reasoning_effort", reasoning_effort.value_or("omitted")},
                 {"thinking_type", thinking_type.value_or("omitted")},
                 {"enable_thinking", std::string()},
                 {"request_bytes", static_cast<std::uint64_t>(body_bytes)},
                 {"messages", static_cast<std::uint64_t>(messages)},
                 {"tools", static_cast<std::uint64_t>(tools)}});
}

} // namespace nimbrell::openai_compat
