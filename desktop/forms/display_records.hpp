// The display records: how the chat view shows a session (user prompts with images, the agent's
// answers with reasoning, text segments, tool calls and turn statistics, error notes), the sidecar
// the session store keeps beside a session's body in the column "display" (display events,
// archived display messages, the ids the page gave the user's messages), and what the page sends
// when it starts a turn (`ChatMessage`, the turn's images) or answers the agent's questions
// (`UserInputAnswer`). Keys are lower camel case in the display records, with underscores in the
// sidecar and its events.
//
// Values typed as any JSON value (timeline entries, token usage, phase, statistics, ...) are
// carried unchanged; their producers give them their content. An optional one given as null reads
// as absent and is left out when written back.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/host_payload_json.hpp"
#include "engine/kernel/message.hpp"
#include "engine/kernel/message_json.hpp" // the turn images: the engine's ImageContent form

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::forms {

// One image of a user message.
struct DisplayImage {
    std::string media_type; // "mediaType"
    std::string data;
    friend bool operator==(DisplayImage const&, DisplayImage const&) = default;
};

// What a piece of an answer is.
enum class TextSegmentPurpose : std::uint8_t {
    Progress,       // "progress": written while the agent works
    FinalCandidate, // "final_candidate": may be the final answer
};
inline constexpr std::array<std::string_view, 2> kTextSegmentPurposeNames = {"progress", "final_candidate"};

// One piece of an assistant answer.
struct DisplayTextSegment {
    std::string text;
    std::optional<std::uint64_t> request_id; // the model request the text came from
    TextSegmentPurpose purpose = TextSegmentPurpose::Progress;
    friend bool operator==(DisplayTextSegment const&, DisplayTextSegment const&) = default;
};

// One tool call of an assistant message.
struct DisplayToolCall {
    std::string id;
    std::string name;
    std::string arguments; // raw JSON text
    std::optional<std::string> output;
    std::optional<bool> success;
    std::optional<std::uint64_t> duration_ms;
    bool pending_approval = false;
    bool output_is_summary = false; // `output` is a summary, not the whole result
    friend bool operator==(DisplayToolCall const&, DisplayToolCall const&) = default;
};

// The "user" form of a display message.
struct DisplayUserMessage {
    std::string content;
    std::vector<DisplayImage> images;
    std::optional<std::string> client_message_id;
    friend bool operator==(DisplayUserMessage const&, DisplayUserMessage const&) = default;
};

// The "assistant" form: one answer of the agent.
struct DisplayAssistantMessage {
    std::string content;
    std::string reasoning;
    std::vector<DisplayTextSegment> text_segments;
    std::vector<json::Value> timeline;
    std::vector<DisplayToolCall> tool_calls;
    std::optional<std::uint64_t> started_at;
    std::optional<std::uint64_t> completed_at;
    std::optional<json::Value> token_usage;
    std::vector<json::Value> llm_requests;
    std::vector<std::string> warnings;
    std::optional<json::Value> phase;
    std::vector<json::Value> tool_batches;
    std::optional<json::Value> context_stats;
    std::vector<json::Value> notices;
    std::string status = "completed";
    std::optional<json::Value> completion;
    std::vector<json::Value> activities;
    std::optional<std::string> turn_error;
    friend bool operator==(DisplayAssistantMessage const&, DisplayAssistantMessage const&) = default;
};

// The "error" form: an error note between messages.
struct DisplayErrorMessage {
    std::string message;
    std::optional<std::uint64_t> created_at;
    std::optional<std::string> category; // error class
    friend bool operator==(DisplayErrorMessage const&, DisplayErrorMessage const&) = default;
};

// One item of the chat, tagged by "role" ("user", "assistant", "error").
using DisplayMessage = std::variant<DisplayUserMessage, DisplayAssistantMessage, DisplayErrorMessage>;

// One display event of the session (a compaction, for example).
struct DisplayEventRecord {
    std::string event_type; // the front-end event it records ("agent-compacted")
    json::Value data;       // the event's payload
    std::uint64_t created_at = 0;
    friend bool operator==(DisplayEventRecord const&, DisplayEventRecord const&) = default;
};

// The id the page gave one of the user's messages, with its text.
struct UserMessageIdRecord {
    std::string id;
    std::string content;
    friend bool operator==(UserMessageIdRecord const&, UserMessageIdRecord const&) = default;
};

// The current format version of the sidecar.
inline constexpr std::uint32_t kDisplaySidecarVersion = 1;

// The value of the column "display" of a session's row. Every key has a default, so {} is the
// empty sidecar.
struct DisplaySessionSidecar {
    std::uint32_t version = 0;
    std::vector<DisplayEventRecord> events;
    std::vector<DisplayMessage> archived; // display messages no longer built from the conversation
    std::vector<UserMessageIdRecord> user_messages;
    friend bool operator==(DisplaySessionSidecar const&, DisplaySessionSidecar const&) = default;
};

// One element of the argument "messages" of `agent_start`.
struct ChatMessage {
    std::string role;
    std::string content;
    friend bool operator==(ChatMessage const&, ChatMessage const&) = default;
};

// One answer of the argument "answers" of `agent_respond_user_input`; nothing is required.
struct UserInputAnswer {
    bool declined = false;
    std::vector<std::string> selected;
    std::optional<std::string> text;
    friend bool operator==(UserInputAnswer const&, UserInputAnswer const&) = default;
};

// The answer handed to the engine for one question, as the engine reads it: written through a
// value, so its keys come out "declined", "images" (only when there are images), "selected",
// "text" (null without one).
[[nodiscard]] nimbrell::UserInputResponse user_input_response(UserInputAnswer const& answer);
[[nodiscard]] json::Value user_input_response_value(UserInputAnswer const& answer);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<TextSegmentPurpose> const& json_kind(std::type_identity<TextSegmentPurpose>);
[[nodiscard]] json::KindOf<DisplayMessage> const& json_kind(std::type_identity<DisplayMessage>);
[[nodiscard]] json::Record<DisplayImage> const& json_record(std::type_identity<DisplayImage>);
[[nodiscard]] json::Record<DisplayTextSegment> const& json_record(std::type_identity<DisplayTextSegment>);
[[nodiscard]] json::Record<DisplayToolCall> const& json_record(std::type_identity<DisplayToolCall>);
[[nodiscard]] json::Record<DisplayUserMessage> const& json_record(std::type_identity<DisplayUserMessage>);
[[nodiscard]] json::Record<DisplayAssistantMessage> const& json_record(std::type_identity<DisplayAssistantMessage>);
[[nodiscard]] json::Record<DisplayErrorMessage> const& json_record(std::type_identity<DisplayErrorMessage>);
[[nodiscard]] json::Record<DisplayEventRecord> const& json_record(std::type_identity<DisplayEventRecord>);
[[nodiscard]] json::Record<UserMessageIdRecord> const& json_record(std::type_identity<UserMessageIdRecord>);
[[nodiscard]] json::Record<DisplaySessionSidecar> const& json_record(std::type_identity<DisplaySessionSidecar>);
[[nodiscard]] json::Record<ChatMessage> const& json_record(std::type_identity<ChatMessage>);
[[nodiscard]] json::Record<UserInputAnswer> const& json_record(std::type_identity<UserInputAnswer>);

// The display sidecar as its column keeps it (compact form).
[[nodiscard]] std::expected<std::string, std::string> serialize_display_sidecar(DisplaySessionSidecar const& sidecar);

} // namespace korvane::forms
