#include "desktop/forms/display_records.hpp"

#include "base/json/write.hpp"

namespace korvane::forms {

json::Record<DisplayEventRecord> const& json_record(std::type_identity<DisplayEventRecord>) {
    static json::Record<DisplayEventRecord> const record{
        "DisplayEventRecord",
        {
            json::field("event_type", &DisplayEventRecord::event_type),
            json::field("data", &DisplayEventRecord::data).or_default(),
            json::field("created_at", &DisplayEventRecord::created_at),
        }};
    return record;
}

json::Record<UserMessageIdRecord> const& json_record(std::type_identity<UserMessageIdRecord>) {
    static json::Record<UserMessageIdRecord> const record{"UserMessageIdRecord",
                                                          {
                                                              json::field("id", &UserMessageIdRecord::id),
                                                              json::field("content", &UserMessageIdRecord::content),
                                                          }};
    return record;
}

json::Record<DisplaySessionSidecar> const& json_record(std::type_identity<DisplaySessionSidecar>) {
    static json::Record<DisplaySessionSidecar> const record{
        "DisplaySessionSidecar",
        {
            json::field("version", &DisplaySessionSidecar::version).or_default(),
            json::field("events", &DisplaySessionSidecar::events).or_default(),
            json::field("archived", &DisplaySessionSidecar::archived).or_default(),
            json::field("user_messages", &DisplaySessionSidecar::user_messages).or_default(),
        }};
    return record;
}

std::expected<std::string, std::string> serialize_display_sidecar(DisplaySessionSidecar const& sidecar) {
    std::string out;
    json::ObjectWriter writer(out);
    writer.field("version", sidecar.version);
    std::string& events = writer.key("events");
    events += '[';
    for (std::size_t i = 0; i < sidecar.events.size(); ++i) {
        if (i > 0) events += ',';
        DisplayEventRecord const& event = sidecar.events[i];
        json::ObjectWriter item(events);
        item.field("event_type", event.event_type)
            .raw("data", json::write_compact(event.data))
            .field("created_at", event.created_at);
        item.close();
    }
    events += ']';
    if (!sidecar.archived.empty()) {
        std::string& archived = writer.key("archived");
        archived += '[';
        for (std::size_t i = 0; i < sidecar.archived.size(); ++i) {
            if (i > 0) archived += ',';
            archived += json::write_compact(sidecar.archived[i]);
        }
        archived += ']';
    }
    if (!sidecar.user_messages.empty()) {
        std::string& records = writer.key("user_messages");
        records += '[';
        for (std::size_t i = 0; i < sidecar.user_messages.size(); ++i) {
            if (i > 0) records += ',';
            json::ObjectWriter item(records);
            item.field("id", sidecar.user_messages[i].id).field("content", sidecar.user_messages[i].content);
            item.close();
        }
        records += ']';
    }
    writer.close();
    return out;
}

} // namespace korvane::forms
