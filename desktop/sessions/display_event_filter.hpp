// Which front-end events a session's display record keeps. Streaming events (text and reasoning
// deltas, tool-call streaming, the stream and compaction starts, turn-diff updates) only animate
// the live view; a display rebuilt from the record must not replay them.
#pragma once

#include "desktop/forms/display_records.hpp"

#include <string_view>
#include <vector>

namespace korvane::session_display {

// Whether an event of this name is recorded in the session's display record.
[[nodiscard]] bool is_recorded_event(std::string_view event_name);

// Keeps, in order, the events that are recorded, and the "agent-text-delta" events as well when
// `keep_text_deltas` is set; removes every other event.
void retain_display_events(std::vector<forms::DisplayEventRecord>& events, bool keep_text_deltas);

} // namespace korvane::session_display
