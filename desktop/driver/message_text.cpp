/*
 * Measures message text in three ways: a byte-size estimate of a kernel message list, text pulled
 * out of JSON message contents and tool results, and one-line log entries per message.
 * content_text and result_text recurse through strings, arrays and objects. Each array step goes
 * through the shared nonblank filter, which drops elements whose text trims to empty and keeps the
 * rest untrimmed. Display entries count characters, while kernel entries count bytes.
 */
#include "desktop/driver/message_text.hpp"

#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <string_view>
#include <variant>

namespace korvane::messages {

std::uint64_t estimated_size(std::span<nimbrell::Message const> messages) {
    // Each tool call also costs its id, the keys and the punctuation around it.
    constexpr std::uint64_t per_call = 20;
    std::uint64_t size = 0;
    for (nimbrell::Message const& m : messages) {
        size += m.text.size();
        // The call id and the role add nothing: a call named "bash" with arguments "{}" and no
        // text costs 4 + 2 + 20 = 26.
        for (nimbrell::ToolCall const& call : m.tool_calls) size += call.name.size() + call.arguments.size() + per_call;
    }
    return size;
}

} // namespace korvane::messages

namespace korvane {

namespace {

bool is_blank(std::string_view text) {
    return text::trim(text).empty();
}

// The separator goes only between texts, so a single text comes back as it is and an empty list
// gives an empty string.
std::string message_text_joined(std::vector<std::string> const& texts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += separator;
        out += texts[i];
    }
    return out;
}

template <class TextOf>
std::vector<std::string> nonblank(json::Value::array_t const& elements, TextOf text_of) {
    std::vector<std::string> texts;
    for (json::Value const& element : elements) {
        std::string text = text_of(element);
        if (!is_blank(text)) texts.push_back(std::move(text));
    }
    return texts;
}

} // namespace

namespace session_display {

std::string content_text(json::Value const& content) {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array())
        return message_text_joined(nonblank_element_texts(content.get_ref<json::Value::array_t const&>()), " ");
    if (content.is_object()) {
        // The first key present wins even when its value yields nothing: {"text": 5, "content":
        // "c"} gives "" because the number has no text, and "content" is never tried.
        for (char const* key : {"text", "content"})
            if (auto member = content.find(key); member != content.end()) return content_text(*member);
    }
    return {};
}

std::vector<std::string> nonblank_element_texts(json::Value::array_t const& elements) {
    return nonblank(elements, [](json::Value const& element) { return content_text(element); });
}

std::vector<std::string> nonblank_text_parts(json::Value::array_t const& parts) {
    return nonblank(parts, [](json::Value const& part) -> std::string {
        if (part.is_object()) {
            auto type = part.find("type");
            // A part is skipped only when its "type" is a string other than "text"; a part with no
            // type or a numeric type is still read.
            if (type != part.end() && type->is_string() && type->get_ref<std::string const&>() != "text") return {};
        }
        return content_text(part);
    });
}

std::string display_log_entry(forms::DisplayMessage const& message, std::size_t position) {
    if (auto const* user = std::get_if<forms::DisplayUserMessage>(&message))
        return fmt::format("{}:user(len={})", position, text::count_scalars(user->content));
    if (auto const* answer = std::get_if<forms::DisplayAssistantMessage>(&message))
        return fmt::format("{}:assistant(status={},len={})", position, answer->status,
                           text::count_scalars(answer->content));
    // std::get throws std::bad_variant_access for any kind other than the three handled here, so a
    // new message kind needs its own branch above.
    auto const& error = std::get<forms::DisplayErrorMessage>(message);
    return fmt::format("{}:error(len={})", position, text::count_scalars(error.message));
}

} // namespace session_display

namespace session_handoff {

std::string result_text(json::Value const& result) {
    if (result.is_string()) return result.get<std::string>();
    if (result.is_array())
        return message_text_joined(nonblank_result_texts(result.get_ref<json::Value::array_t const&>()), "\n");
    if (result.is_object()) {
        // Key order puts "output" before "text", so {"output": "o", "text": "t"} gives "o" here
        // while content_text gives "t".
        for (char const* key : {"output", "content", "text", "result"})
            if (auto member = result.find(key); member != result.end()) return result_text(*member);
    }
    return {};
}

std::vector<std::string> nonblank_result_texts(json::Value::array_t const& elements) {
    return nonblank(elements, [](json::Value const& element) { return result_text(element); });
}

} // namespace session_handoff

namespace sessions {

std::string message_log_entry(nimbrell::Message const& message, std::size_t position) {
    std::size_t const length = message.text.size();
    switch (message.role) {
        case nimbrell::Role::System:
            return fmt::format("{}:system(len={})", position, length);
        case nimbrell::Role::User:
            return fmt::format("{}:user(len={})", position, length);
        case nimbrell::Role::Assistant:
            return fmt::format("{}:assistant(len={},tools={})", position, length, message.tool_calls.size());
        case nimbrell::Role::Tool:
            // The Tool case, and any value outside the four named roles, reaches the return after
            // the switch.
            break;
    }
    return fmt::format("{}:tool(len={})", position, length);
}

} // namespace sessions

} // namespace korvane
