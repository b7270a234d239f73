// The JSON form of the conversation model (message.hpp): the one form in which hosts store
// conversations and hand them back, and in which messages travel inside events and host files.
//
// Writing is compact (no blanks between tokens), keys in declaration order, absent optional values
// as null, except `internal_origin`, which is left out when absent so that messages without an
// origin keep the shape they had before the key existed. A `utilization` that is infinite or not a
// number is written as null.
//
// Reading goes through the positioned reader: `korvane::json::read_text<Message>(text)` (errors
// end in " at line <line> column <column>") or `korvane::json::read_value<Message>(value)`, and
// likewise for `std::vector<Message>` and every record here. Each record reads from an object
// (unknown keys skipped, "duplicate field `<key>`", "missing field `<key>`") or from an array of its
// fields in declaration order ("invalid length 1, expected struct ImageContent with 2 elements").
// Null is taken only by optional fields, and by `utilization`, which reads it back as not a
// number: a conversation that once stored such a value stays readable.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/message.hpp"

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nimbrell {

// The JSON names of the roles, in the order of the enumerators.
inline constexpr std::array<std::string_view, 4> kRoleNames = {"System", "User", "Assistant", "Tool"};

// The JSON name of a role ("User").
[[nodiscard]] std::string_view role_name(Role role);
// The role called `name` exactly (case included), or "unknown variant `<name>`, expected one of
// `System`, `User`, `Assistant`, `Tool`".
[[nodiscard]] std::expected<Role, std::string> role_from_name(std::string_view name);
// The field kind of a role: a JSON string holding its name.
[[nodiscard]] korvane::json::KindOf<Role> const& role_kind();

// Writers: append the compact JSON of the record to `out`. Found by argument-dependent lookup, so
// records nest in `korvane::json::ObjectWriter` fields, optionals and vectors.
void append_json(std::string& out, Role role);
void append_json(std::string& out, ToolCall const& call);
void append_json(std::string& out, TokenUsage const& usage);
void append_json(std::string& out, ReasoningBlock const& block);
void append_json(std::string& out, ImageContent const& image);
void append_json(std::string& out, MessageMeta const& meta);
void append_json(std::string& out, Message const& message);

// The compact JSON text of one message.
[[nodiscard]] std::string to_json_text(Message const& message);
// The compact JSON text of a conversation: an array of messages.
[[nodiscard]] std::string to_json_text(std::vector<Message> const& messages);

// Descriptions for the positioned reader (base/json/reader.hpp).
[[nodiscard]] korvane::json::Record<ToolCall> const& json_record(std::type_identity<ToolCall>);
[[nodiscard]] korvane::json::Record<TokenUsage> const& json_record(std::type_identity<TokenUsage>);
[[nodiscard]] korvane::json::Record<ReasoningBlock> const& json_record(std::type_identity<ReasoningBlock>);
[[nodiscard]] korvane::json::Record<ImageContent> const& json_record(std::type_identity<ImageContent>);
[[nodiscard]] korvane::json::Record<MessageMeta> const& json_record(std::type_identity<MessageMeta>);
[[nodiscard]] korvane::json::Record<Message> const& json_record(std::type_identity<Message>);

// An image from a parsed value: an object, or an array of media type and data; the error has no
// position.
[[nodiscard]] std::expected<ImageContent, korvane::json::ReadError>
image_content_from_json_value(korvane::json::Value const& value);

} // namespace nimbrell
