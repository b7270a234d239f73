// The display sidecar of a session (the JSON of the `display` column): the front-end events
// recorded during its turns, the display messages of history that has left the stored
// conversation, and the client ids the front end gave to the user's prompts.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// One message of the chat as the front end shows it, tagged by "role" ("user", "assistant",
// "error"); carried as its JSON object.
using DisplayMessage = json::Value;

// One recorded front-end event.
struct DisplayEventRecord {
    std::string event_type;
    json::Value data;
    std::int64_t created_at = 0;
    friend bool operator==(DisplayEventRecord const&, DisplayEventRecord const&) = default;
};

// One registered prompt: the client message id and the prompt's text.
struct UserMessageIdRecord {
    std::string id;
    std::string content;
    friend bool operator==(UserMessageIdRecord const&, UserMessageIdRecord const&) = default;
};

struct DisplaySessionSidecar {
    std::uint32_t version = 0;
    std::vector<DisplayEventRecord> events;
    std::vector<DisplayMessage> archived;
    std::vector<UserMessageIdRecord> user_messages;
    friend bool operator==(DisplaySessionSidecar const&, DisplaySessionSidecar const&) = default;
};

[[nodiscard]] json::Record<DisplayEventRecord> const& json_record(std::type_identity<DisplayEventRecord>);
[[nodiscard]] json::Record<UserMessageIdRecord> const& json_record(std::type_identity<UserMessageIdRecord>);
[[nodiscard]] json::Record<DisplaySessionSidecar> const& json_record(std::type_identity<DisplaySessionSidecar>);

// The compact text: "version", "events", then "archived" and "user_messages" only when not empty.
[[nodiscard]] std::expected<std::string, std::string> serialize_display_sidecar(DisplaySessionSidecar const& sidecar);

} // namespace korvane::forms
