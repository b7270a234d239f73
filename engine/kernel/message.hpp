// The conversation model: the records a turn keeps, hands to providers and hooks, and hosts store.
// A conversation is an ordered list of `Message`; every tool message follows the assistant message
// whose tool calls hold its call id. Lengths are byte lengths of UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrell {

// Who speaks.
enum class Role : std::uint8_t { System, User, Assistant, Tool };

// One call the model asked for; `arguments` is the raw JSON text as the model produced it.
struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    friend bool operator==(ToolCall const&, ToolCall const&) = default;
};

// Token counts of one provider reply.
struct TokenUsage {
    std::uint32_t prompt = 0;
    std::uint32_t completion = 0;
    std::uint32_t cached = 0;
    friend bool operator==(TokenUsage const&, TokenUsage const&) = default;
};

// A provider reasoning block sent back verbatim on later requests.
struct ReasoningBlock {
    std::string text;
    std::optional<std::string> opaque;   // signature or encrypted reasoning, returned unchanged
    std::optional<std::string> provider; // which provider produced the block
    friend bool operator==(ReasoningBlock const&, ReasoningBlock const&) = default;
};

// An image as base64 text with its media type ("image/png").
struct ImageContent {
    std::string media_type;
    std::string data;
    friend bool operator==(ImageContent const&, ImageContent const&) = default;
};

// Usage, timing and identifiers of the round that produced an assistant message.
struct MessageMeta {
    TokenUsage tokens;
    std::uint64_t elapsed_ms = 0;
    std::uint64_t reasoning_elapsed_ms = 0;
    std::uint32_t ctx_window = 0;
    std::uint32_t used_tokens = 0;
    float utilization = 0.0f; // NaN never equals itself, so such metas never compare equal
    std::uint32_t round = 0;
    std::uint64_t turn_id = 0;
    std::uint64_t request_id = 0;
    std::optional<std::string> provider_response_id;
    std::optional<std::string> provider_model;
    std::optional<std::string> session_id;
    std::string finish_reason;
    std::optional<std::uint32_t> first_token_ms;
    std::optional<std::uint32_t> generation_ms;
    friend bool operator==(MessageMeta const&, MessageMeta const&) = default;
};

// One conversation entry.
struct Message {
    Role role = Role::User;
    std::string text;
    std::vector<ToolCall> tool_calls;
    std::optional<std::string> tool_call_id;
    bool is_error = false;
    std::optional<MessageMeta> meta;
    bool synthetic = false;
    std::optional<std::string> internal_origin;
    std::optional<std::string> reasoning;
    std::vector<ImageContent> images;
    std::vector<ReasoningBlock> reasoning_blocks;
    friend bool operator==(Message const&, Message const&) = default;
};

namespace message {

// The key that marks the engine's user-interruption marker.
inline constexpr std::string_view kUserInterruptionOrigin = "nimbrell.user_interruption";
// The text the model sees in place of images folded out of a message; appended once per message.
inline constexpr std::string_view kFoldedImagesMarker = "[较早的图片已折叠以适应请求大小上限]";
// Byte limit of base64 image data in one request.
inline constexpr std::uint64_t kRequestImageLimit = 14'680'064;

// Constructors: every field not named is empty, absent or false.
[[nodiscard]] Message system_message(std::string text);
[[nodiscard]] Message user_message(std::string text);
[[nodiscard]] Message user_message_with_images(std::string text, std::vector<ImageContent> images);
[[nodiscard]] Message synthetic_user_message(std::string text);
[[nodiscard]] Message synthetic_user_message_with_images(std::string text, std::vector<ImageContent> images);
[[nodiscard]] Message assistant_with_tool_calls(std::string text, std::vector<ToolCall> calls);
[[nodiscard]] Message tool_result_message(std::string call_id, std::string text, bool is_error);
// The synthetic message appended after a cancelled turn.
[[nodiscard]] Message user_interruption_marker();

// Recognises the marker by its origin key, or by the phrase of markers written before the key.
[[nodiscard]] bool is_user_interruption_marker(Message const& m);
// A cheap token estimate from byte lengths, used to size requests.
[[nodiscard]] std::uint32_t estimate_message_tokens(Message const& m);

// Removes the oldest image of the conversation; returns whether one was removed and its data length.
std::pair<bool, std::uint64_t> fold_older_images(std::vector<Message>& messages);

// What `fit_images_to_limit` did: how many images went, and whether it had to give up on keeping
// the newest image (the data did not fit even with one image left, so that one went too).
struct FitImagesResult {
    std::uint64_t removed = 0;
    bool still_over_limit = false;
    friend bool operator==(FitImagesResult const&, FitImagesResult const&) = default;
};
// Folds older images until the total base64 size is within `limit`, keeping the newest as long as it can.
FitImagesResult fit_images_to_limit(std::vector<Message>& messages, std::uint64_t limit);

} // namespace message

// List equality: same length and pairwise equal messages.
[[nodiscard]] bool message_list_eq(std::vector<Message> const& a, std::vector<Message> const& b);

} // namespace nimbrell
