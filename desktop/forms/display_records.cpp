/*
 * Gives each display record its JSON description for the base/json readers and writers: a
 * function-local static Record or KindOf, built once on first call and returned by reference for
 * the rest of the run. DisplayMessage is a tagged kind whose "role" value picks one of three
 * alternatives, each described through Record::variant under a DisplayMessage:: name. The two
 * user-input functions turn a page's answer into the engine's response type, and
 * serialize_display_sidecar writes the sidecar in compact form.
 */
#include "desktop/forms/display_records.hpp"

#include "base/json/record_write.hpp"

#include "base/json/tagged.hpp"
#include "base/json/unit_enum.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

// Names are matched to enumerators by position, so kTextSegmentPurposeNames must list them in
// declaration order: Progress is "progress", FinalCandidate "final_candidate".
json::KindOf<TextSegmentPurpose> const& json_kind(std::type_identity<TextSegmentPurpose>) {
    static json::KindOf<TextSegmentPurpose> const k =
        json::unit_enum_kind<TextSegmentPurpose>(kTextSegmentPurposeNames);
    return k;
}

// Role values pair with alternatives by position, so user, assistant and error must stay in the
// order of the template arguments and of the DisplayMessage variant.
json::KindOf<DisplayMessage> const& json_kind(std::type_identity<DisplayMessage>) {
    static json::KindOf<DisplayMessage> const k =
        json::tagged_kind<DisplayUserMessage, DisplayAssistantMessage, DisplayErrorMessage>(
            "DisplayMessage", "role", {"user", "assistant", "error"});
    return k;
}

Record<DisplayImage> const& json_record(std::type_identity<DisplayImage>) {
    static Record<DisplayImage> const record{"DisplayImage",
                                             {
                                                 field("mediaType", &DisplayImage::media_type),
                                                 field("data", &DisplayImage::data),
                                             }};
    return record;
}

// requestId is left out when absent; purpose is written by its enum name through the
// TextSegmentPurpose kind above.
Record<DisplayTextSegment> const& json_record(std::type_identity<DisplayTextSegment>) {
    static Record<DisplayTextSegment> const record{
        "DisplayTextSegment",
        {
            field("text", &DisplayTextSegment::text),
            field("requestId", &DisplayTextSegment::request_id).omit_when_absent(),
            field("purpose", &DisplayTextSegment::purpose),
        }};
    return record;
}

// id, name and arguments carry no modifier; pendingApproval and outputIsSummary fall back to false
// when missing yet are always written, while the three optional results are left out when absent.
Record<DisplayToolCall> const& json_record(std::type_identity<DisplayToolCall>) {
    static Record<DisplayToolCall> const record{
        "DisplayToolCall",
        {
            field("id", &DisplayToolCall::id),
            field("name", &DisplayToolCall::name),
            field("arguments", &DisplayToolCall::arguments),
            field("output", &DisplayToolCall::output).omit_when_absent(),
            field("success", &DisplayToolCall::success).omit_when_absent(),
            field("durationMs", &DisplayToolCall::duration_ms).omit_when_absent(),
            field("pendingApproval", &DisplayToolCall::pending_approval).or_default(),
            field("outputIsSummary", &DisplayToolCall::output_is_summary).or_default(),
        }};
    return record;
}

// images may be missing and is left out when empty, so a text-only prompt writes just content and,
// when set, clientMessageId; the role tag comes from the tagged kind.
Record<DisplayUserMessage> const& json_record(std::type_identity<DisplayUserMessage>) {
    static auto const record = Record<DisplayUserMessage>::variant(
        "DisplayMessage::User", {
                                    field("content", &DisplayUserMessage::content),
                                    field("images", &DisplayUserMessage::images).or_default().omit_when_empty(),
                                    field("clientMessageId", &DisplayUserMessage::client_message_id).omit_when_absent(),
                                });
    return record;
}

// content, reasoning and toolCalls carry no modifier, so they are written even when empty; status
// falls back to its member default "completed" and is always written; the remaining lists and
// optionals are left out when empty or absent, keeping a plain answer short.
Record<DisplayAssistantMessage> const& json_record(std::type_identity<DisplayAssistantMessage>) {
    using M = DisplayAssistantMessage;
    static auto const record = Record<M>::variant(
        "DisplayMessage::Assistant", {
                                         field("content", &M::content),
                                         field("reasoning", &M::reasoning),
                                         field("textSegments", &M::text_segments).or_default().omit_when_empty(),
                                         field("timeline", &M::timeline).or_default().omit_when_empty(),
                                         field("toolCalls", &M::tool_calls),
                                         field("startedAt", &M::started_at).omit_when_absent(),
                                         field("completedAt", &M::completed_at).omit_when_absent(),
                                         field("tokenUsage", &M::token_usage).omit_when_absent(),
                                         field("llmRequests", &M::llm_requests).or_default().omit_when_empty(),
                                         field("warnings", &M::warnings).or_default().omit_when_empty(),
                                         field("phase", &M::phase).omit_when_absent(),
                                         field("toolBatches", &M::tool_batches).or_default().omit_when_empty(),
                                         field("contextStats", &M::context_stats).omit_when_absent(),
                                         field("notices", &M::notices).or_default().omit_when_empty(),
                                         field("status", &M::status).or_default(),
                                         field("completion", &M::completion).omit_when_absent(),
                                         field("activities", &M::activities).or_default().omit_when_empty(),
                                         field("turnError", &M::turn_error).omit_when_absent(),
                                     });
    return record;
}

// Only message carries no modifier; createdAt and category are left out when absent.
Record<DisplayErrorMessage> const& json_record(std::type_identity<DisplayErrorMessage>) {
    static auto const record = Record<DisplayErrorMessage>::variant(
        "DisplayMessage::Error", {
                                     field("message", &DisplayErrorMessage::message),
                                     field("createdAt", &DisplayErrorMessage::created_at).omit_when_absent(),
                                     field("category", &DisplayErrorMessage::category).omit_when_absent(),
                                 });
    return record;
}

// data falls back to its default value when missing; keys use underscores like the rest of the
// sidecar.
Record<DisplayEventRecord> const& json_record(std::type_identity<DisplayEventRecord>) {
    static Record<DisplayEventRecord> const record{"DisplayEventRecord",
                                                   {
                                                       field("event_type", &DisplayEventRecord::event_type),
                                                       field("data", &DisplayEventRecord::data).or_default(),
                                                       field("created_at", &DisplayEventRecord::created_at),
                                                   }};
    return record;
}

Record<UserMessageIdRecord> const& json_record(std::type_identity<UserMessageIdRecord>) {
    static Record<UserMessageIdRecord> const record{"UserMessageIdRecord",
                                                    {
                                                        field("id", &UserMessageIdRecord::id),
                                                        field("content", &UserMessageIdRecord::content),
                                                    }};
    return record;
}

// Every key falls back to a default, which lets {} read as the empty sidecar; version and events
// are always written, archived and user_messages only when non-empty. version is written as the
// caller set it, its member default being 0, not kDisplaySidecarVersion.
Record<DisplaySessionSidecar> const& json_record(std::type_identity<DisplaySessionSidecar>) {
    using S = DisplaySessionSidecar;
    static Record<S> const record{"DisplaySessionSidecar",
                                  {
                                      field("version", &S::version).or_default(),
                                      field("events", &S::events).or_default(),
                                      field("archived", &S::archived).or_default().omit_when_empty(),
                                      field("user_messages", &S::user_messages).or_default().omit_when_empty(),
                                  }};
    return record;
}

Record<ChatMessage> const& json_record(std::type_identity<ChatMessage>) {
    static Record<ChatMessage> const record{"ChatMessage",
                                            {
                                                field("role", &ChatMessage::role),
                                                field("content", &ChatMessage::content),
                                            }};
    return record;
}

// declined and selected fall back to false and an empty list when missing.
Record<UserInputAnswer> const& json_record(std::type_identity<UserInputAnswer>) {
    static Record<UserInputAnswer> const record{"UserInputAnswer",
                                                {
                                                    field("declined", &UserInputAnswer::declined).or_default(),
                                                    field("selected", &UserInputAnswer::selected).or_default(),
                                                    field("text", &UserInputAnswer::text),
                                                }};
    return record;
}

// Copies the three answer fields one by one into the engine's response; nothing else of the
// response is set here.
nimbrell::UserInputResponse user_input_response(UserInputAnswer const& answer) {
    nimbrell::UserInputResponse response;
    response.declined = answer.declined;
    response.selected = answer.selected;
    response.text = answer.text;
    return response;
}

// Written through the engine type's own to_json_value, not the UserInputAnswer record above, so
// the keys follow the engine's form.
json::Value user_input_response_value(UserInputAnswer const& answer) {
    return user_input_response(answer).to_json_value();
}

// Returns the compact writer's result unchanged, its error string included.
std::expected<std::string, std::string> serialize_display_sidecar(DisplaySessionSidecar const& sidecar) {
    return json::write_compact(sidecar);
}

} // namespace korvane::forms
