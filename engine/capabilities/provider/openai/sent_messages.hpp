// The request text of the conversation's assistant and tool messages as the provider last sent
// it. The whole conversation goes out every round while only its end changes, so a request reuses
// the text of each message that is still the same message at the same place, written the same
// way, and writes only the rest. "The same" is checked in full on every request (every field the
// text depends on is kept and compared), so a conversation changed in place (compacted, edited,
// repaired, cut short) simply writes the changed messages again. The tool list, the same every
// round of a turn, is kept the same way: its text is reused while the list compares equal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kernel/message.hpp"
#include "engine/kernel/tool.hpp"

namespace nimbrell::openai_compat {

class SentMessageCache {
public:
    // Held while one request body is written: concurrent calls of one provider take turns.
    [[nodiscard]] std::mutex& mutex() { return mutex_; }

    // The kept text of `message`, the conversation's entry at `index`, written in `form` (what
    // else the text depends on, such as the reasoning dialect); null when there is none for it.
    [[nodiscard]] std::string const* find(std::size_t index, Message const& message, std::uint8_t form) const;
    // Keeps `text` as the text of `message` at `index` in `form`.
    void store(std::size_t index, Message const& message, std::uint8_t form, std::string_view text);
    // Forgets the entries from `count` on (the conversation is that long now).
    void truncate(std::size_t count);

    // The kept text of the tool list `tools`; null when the kept text is of another list.
    [[nodiscard]] std::string const* find_tools(std::span<ToolDefinition const> tools) const;
    // The size of the kept tool list's text (0 when none is kept).
    [[nodiscard]] std::size_t kept_tools_size() const { return tools_used_ ? tools_json_.size() : 0; }
    // Keeps `text` as the text of `tools`.
    void store_tools(std::span<ToolDefinition const> tools, std::string_view text);

private:
    // The fields of a message its text is written from.
    struct Entry {
        bool used = false;
        std::uint8_t form = 0;
        Role role = Role::User;
        std::string text;
        std::optional<std::string> tool_call_id;
        std::optional<std::string> reasoning;
        std::vector<ToolCall> tool_calls;
        std::string json;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    bool tools_used_ = false;
    std::vector<ToolDefinition> tools_;
    std::string tools_json_;
};

} // namespace nimbrell::openai_compat
