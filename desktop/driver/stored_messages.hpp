// Reading a stored conversation back into the engine's messages. The session body keeps its
// messages in the engine's own JSON form, and these readers take exactly what the engine's
// writers produce: keys matched exactly, unknown keys skipped, a repeated key "duplicate field
// `<key>`", the first missing required key "missing field `<key>`", each record also accepted as an
// array of its values in declaration order, and any error rejecting the whole document (errors end
// in " at line <L> column <C>"). A utilization written as null (it was not finite when stored)
// reads back as not a number, so a conversation holding one stays readable.
//
// Beside them: the reader of the use_skill tool's arguments, and two lenient readers that pick an
// image or a tool call out of an older message shape already parsed into a value.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"
#include "engine/capabilities/tools/args/agent_args.hpp"
#include "engine/kernel/message.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace korvane::data_forms {

// The arguments of a use_skill call: the skill's name and the text handed to it.
using UseSkillArgs = nimbrell::use_skill::Args;

// Each reads one record from JSON text holding exactly that value (white space around it).
[[nodiscard]] std::expected<nimbrell::Message, json::ReadError> read_message(std::string_view text);
[[nodiscard]] std::expected<nimbrell::MessageMeta, json::ReadError> read_message_meta(std::string_view text);
[[nodiscard]] std::expected<nimbrell::ToolCall, json::ReadError> read_tool_call(std::string_view text);
[[nodiscard]] std::expected<nimbrell::TokenUsage, json::ReadError> read_token_usage(std::string_view text);
[[nodiscard]] std::expected<nimbrell::ImageContent, json::ReadError> read_image_content(std::string_view text);
[[nodiscard]] std::expected<nimbrell::ReasoningBlock, json::ReadError> read_reasoning_block(std::string_view text);
// The whole argument text of a use_skill call.
[[nodiscard]] std::expected<UseSkillArgs, json::ReadError> read_use_skill_args(std::string_view text);

} // namespace korvane::data_forms

namespace korvane::sessions {

// An image of an older message shape: an object with string "media_type" and "data"; else none.
[[nodiscard]] std::optional<nimbrell::ImageContent> legacy_image_from_value(json::Value const& value);

// A tool call of an older message shape: an object with string "id" and "name" ("arguments" is
// kept when it is a string, else empty); else none.
[[nodiscard]] std::optional<nimbrell::ToolCall> legacy_tool_call_from_value(json::Value const& value);

} // namespace korvane::sessions
