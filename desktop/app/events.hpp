// The application's typed session events as the page receives them: one JSON object carrying the
// event's type, the session id and the working folder, with the event's own members beside them.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "desktop/driver/emitter.hpp"

namespace korvane::events {

// {"type", "session_id", "working_dir"} and every member of `extra` when it is an object (a member
// of the same name replaces one of the three); an `extra` of any other kind is dropped.
[[nodiscard]] json::Value typed_event_payload(std::string_view type, std::string_view session_id,
                                              std::string_view working_dir, json::Value const& extra);

// Emits the typed event under its type's name; a window that is gone loses it silently.
void emit_typed_event(driver::Emitter& window, std::string_view type, std::string_view session_id,
                      std::string_view working_dir, json::Value const& extra);

} // namespace korvane::events
