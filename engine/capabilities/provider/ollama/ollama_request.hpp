// The JSON body of an Ollama chat request: the conversation as "system", "user", "assistant" and
// "tool" messages (images as bare base64 strings, tool calls with their arguments as objects), the
// model options (temperature, output and context size), the think switch and the tools.
#pragma once

#include <optional>
#include <span>

#include "base/json/value.hpp"
#include "engine/capabilities/provider/ollama/ollama_config.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/provider.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::ollama {

// What a call may ask beyond the kernel's request options, which carry none of these; the
// provider's chat operation uses the defaults.
struct CallOptions {
    std::optional<float> temperature;
    bool no_retry_on_429 = false; // give up at once when rate-limited
    friend bool operator==(CallOptions const&, CallOptions const&) = default;
};

// The base64 data of the images that have any, in order; the server takes no media type.
[[nodiscard]] korvane::json::Value images_json(std::span<ImageContent const> images);

// {"function": {"name", "arguments"}}: the arguments as an object ({} when the text is none).
[[nodiscard]] korvane::json::Value assistant_tool_call_json(ToolCall const& call);

// {"type": "function", "function": {"name", "description", "parameters"}}.
[[nodiscard]] korvane::json::Value tool_definition_json(ToolDefinition const& tool);

// The whole streaming request body.
[[nodiscard]] korvane::json::Value build_request_body(OllamaConfig const& config, std::span<Message const> messages,
                                                      std::span<ToolDefinition const> tools,
                                                      RequestOptions const& options, CallOptions const& call);

} // namespace nimbrell::ollama
