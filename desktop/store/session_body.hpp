// The stored body of a session (the `body` column): reading it back as a `StoredSession`, with the
// message shapes of earlier versions converted, and the searchable text stored for it in
// `sessions_fts`. A body that cannot be read at all gives an empty conversation flagged unusable,
// and every caller decides on that flag whether it may write a body back: an unreadable body must
// never be overwritten as if the session were empty.
#pragma once

#include "desktop/forms/session_records.hpp"
#include "desktop/store/session_store.hpp"

#include "engine/kernel/message.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace korvane::sessions {

// A body as read: the record, and whether it was read in the current or the legacy form.
struct ParsedBody {
    forms::StoredSession session;
    bool usable = false;
};

// Reads the row's body; never fails. The row's `working_dir` column wins over the document's.
[[nodiscard]] ParsedBody parse_session_body(session_store::SessionRow const& row);

// The searchable text: the prefix (the session name), then a line feed and the text of every user
// and assistant message with text, in order.
[[nodiscard]] std::string build_fts_text(std::string_view prefix, std::vector<nimbrell::Message> const& messages);

} // namespace korvane::sessions
