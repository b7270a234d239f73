#include "engine/kernel/message.hpp"

#include <algorithm>
#include <limits>

namespace nimbrell {

namespace {

// The text of the marker the cancellation path leaves after an interrupted turn. Stored
// conversations carry it, so it must not change.
constexpr std::string_view kUserInterruptionText =
    "[The previous turn was interrupted by the user. Treat any unfinished plan or task list from "
    "before this marker as inactive. Follow the next real user message as a new instruction; resume "
    "earlier work only if that message explicitly asks to continue it.]";

// Markers written before the origin key existed are recognised by this phrase alone.
constexpr std::string_view kLegacyInterruptionPhrase = "interrupted by the user before completing";

// A flat per-image figure: the base64 length says little about what a provider charges for it.
constexpr std::uint64_t kTokensPerImage = 1'600;
constexpr std::uint64_t kTokensPerMessage = 4;
constexpr std::uint64_t kTokensPerToolCall = 20; // id, name and framing of one call
constexpr std::uint64_t kToolResultOverhead = 10;

std::uint64_t at_least_one(std::uint64_t x) {
    return x == 0 ? 1 : x;
}

std::uint32_t message_saturate_u32(std::uint64_t x) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(x, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t image_count(std::vector<Message> const& messages) {
    std::uint64_t n = 0;
    for (auto const& m : messages) n += m.images.size();
    return n;
}

} // namespace

namespace message {

Message system_message(std::string text) {
    Message m;
    m.role = Role::System;
    m.text = std::move(text);
    return m;
}

Message user_message(std::string text) {
    Message m;
    m.role = Role::User;
    m.text = std::move(text);
    return m;
}

Message user_message_with_images(std::string text, std::vector<ImageContent> images) {
    Message m = user_message(std::move(text));
    m.images = std::move(images);
    return m;
}

Message synthetic_user_message(std::string text) {
    Message m = user_message(std::move(text));
    m.synthetic = true;
    return m;
}

Message synthetic_user_message_with_images(std::string text, std::vector<ImageContent> images) {
    Message m = user_message_with_images(std::move(text), std::move(images));
    m.synthetic = true;
    return m;
}

Message assistant_with_tool_calls(std::string text, std::vector<ToolCall> calls) {
    Message m;
    m.role = Role::Assistant;
    m.text = std::move(text);
    m.tool_calls = std::move(calls);
    return m;
}

Message tool_result_message(std::string call_id, std::string text, bool is_error) {
    Message m;
    m.role = Role::Tool;
    m.text = std::move(text);
    m.tool_call_id = std::move(call_id);
    m.is_error = is_error;
    return m;
}

Message user_interruption_marker() {
    Message m = synthetic_user_message(std::string(kUserInterruptionText));
    m.internal_origin = std::string(kUserInterruptionOrigin);
    return m;
}

bool is_user_interruption_marker(Message const& m) {
    if (m.internal_origin && *m.internal_origin == kUserInterruptionOrigin) return true;
    return m.synthetic && m.role == Role::User && m.text.find(kLegacyInterruptionPhrase) != std::string::npos;
}

std::uint32_t estimate_message_tokens(Message const& m) {
    // 64-bit arithmetic, then saturation: a wrapped estimate would make a huge message look small.
    std::uint64_t const text = m.text.size();
    if (!m.images.empty())
        return message_saturate_u32(at_least_one(text / 4) + kTokensPerImage * m.images.size() + kTokensPerMessage);
    if (m.role == Role::Tool)
        return message_saturate_u32(at_least_one((text + kToolResultOverhead) / 4) + kTokensPerMessage);
    if (!m.tool_calls.empty()) {
        std::uint64_t bytes = text + (m.reasoning ? m.reasoning->size() : 0);
        for (auto const& call : m.tool_calls) bytes += call.name.size() + call.arguments.size() + kTokensPerToolCall;
        return message_saturate_u32(at_least_one(bytes / 4) + kTokensPerMessage);
    }
    return message_saturate_u32(at_least_one(text / 4) + kTokensPerMessage);
}

std::pair<bool, std::uint64_t> fold_older_images(std::vector<Message>& messages) {
    auto it = std::ranges::find_if(messages, [](Message const& m) { return !m.images.empty(); });
    if (it == messages.end()) return {false, 0};

    std::uint64_t const removed = it->images.front().data.size();
    it->images.erase(it->images.begin());
    // One marker per message, however many of its images are folded.
    if (it->text.find(kFoldedImagesMarker) == std::string::npos) {
        if (!it->text.empty()) it->text.push_back('\n');
        it->text.append(kFoldedImagesMarker);
    }
    return {true, removed};
}

FitImagesResult fit_images_to_limit(std::vector<Message>& messages, std::uint64_t limit) {
    std::uint64_t total = 0;
    for (auto const& m : messages)
        for (auto const& image : m.images) total += image.data.size();
    if (total <= limit) return {};

    FitImagesResult result;
    // Oldest first, and the newest image stays while there is another one to give up.
    while (image_count(messages) >= 2) {
        auto const [removed, length] = fold_older_images(messages);
        if (!removed) break;
        total -= length;
        ++result.removed;
        if (total <= limit) return result;
    }
    if (fold_older_images(messages).first) ++result.removed;
    result.still_over_limit = true;
    return result;
}

} // namespace message

bool message_list_eq(std::vector<Message> const& a, std::vector<Message> const& b) {
    return a == b;
}

} // namespace nimbrell
