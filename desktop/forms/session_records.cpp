/*
 * Builds, once per type, the JSON descriptions of the session records and their two enums, and
 * turns a row's column texts into summary values. Each `json_kind`/`json_record` overload builds a
 * function-local static on its first call and returns a reference to it, so every later call
 * shares that one description, and C++ runs that first build only once even when calls overlap.
 * The order of fields in each `Record` is the order in which its keys are written. The two
 * serialize functions at the end produce the compact text of the stored body and of the summary.
 */
#include "desktop/forms/session_records.hpp"

#include "base/json/record_write.hpp"
#include "base/json/tagged.hpp"
#include "base/json/unit_enum.hpp"
#include "base/json/write.hpp"
#include "desktop/forms/goal_records.hpp"
#include "engine/kernel/message_json.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// The conversation in the engine's own form, written by the engine's writer (which leaves out an
// absent internal origin and writes a utilization that is not finite as null, read back as NaN).
json::KindOf<std::vector<nimbrell::Message>> const& messages_kind() {
    // Wraps the default kind of a message vector with a writer lambda that appends the engine's
    // JSON for the whole vector to the output string.
    static json::KindOf<std::vector<nimbrell::Message>> const k = json::written_by(
        json::kind<std::vector<nimbrell::Message>>(),
        [](std::string& out, std::vector<nimbrell::Message> const& messages) { json::append_json(out, messages); });
    return k;
}

} // namespace

// `variant_index` looks the text up in `kSessionKindNames`, and the position it finds is cast
// straight to the enum. This works only while the array lists the names in enumerator order
// (Project 0, General 1). The error string is moved through unchanged, so "x" gives the
// unknown-variant message ending in `project` or `general`.
std::expected<SessionKind, std::string> session_kind_from_text(std::string_view text) {
    auto index = json::variant_index(text, kSessionKindNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<SessionKind>(*index);
}

// Here the index points into the seven read spellings, not into the enumerators, so it is mapped
// through `kPermissionModeReadValues`. For example, "default" is index 4 and gives AcceptEdits.
// The two read arrays must keep the same length and order.
std::expected<PermissionMode, std::string> permission_mode_from_text(std::string_view text) {
    auto index = json::variant_index(text, kPermissionModeReadNames);
    if (!index) return std::unexpected(std::move(index.error()));
    return kPermissionModeReadValues[*index];
}

// Any text that fails to read falls back to Project and the error message is dropped. That
// includes the empty string and a different case such as "General".
SessionKind summary_kind(std::string_view kind_text) {
    return session_kind_from_text(kind_text).value_or(SessionKind::Project);
}

// Same fallback rule: an unreadable mode text such as "Plan" or "" becomes AcceptEdits, while an
// older spelling such as "bypass" still reads as its mode.
PermissionMode summary_permission_mode(std::string_view permission_text) {
    return permission_mode_from_text(permission_text).value_or(PermissionMode::AcceptEdits);
}

// Generation 0 means there is no plan, so (0,0) is not ready. Otherwise the plan is ready only
// when the ready generation equals the plan generation exactly: (3,3) is true and (3,2) is false.
// A ready generation above the plan generation also gives false.
bool summary_plan_ready(std::uint64_t plan_generation, std::uint64_t plan_ready_generation) {
    return plan_generation > 0 && plan_generation == plan_ready_generation;
}

// One name array serves both reading and writing, indexed by enumerator.
json::KindOf<SessionKind> const& json_kind(std::type_identity<SessionKind>) {
    static json::KindOf<SessionKind> const k = json::unit_enum_kind<SessionKind>(kSessionKindNames);
    return k;
}

// Three-array form: a reader accepts the seven read spellings and maps each one through the values
// array, while a writer uses `kPermissionModeNames` by enumerator. So "auto_edit" reads as
// AcceptEdits and is written back as "accept_edits".
json::KindOf<PermissionMode> const& json_kind(std::type_identity<PermissionMode>) {
    static json::KindOf<PermissionMode> const k =
        json::unit_enum_kind<PermissionMode>(kPermissionModeReadNames, kPermissionModeReadValues, kPermissionModeNames);
    return k;
}

// The "kind" key picks the alternative in variant order: "image" gives ImageAttachment and "doc"
// gives DocAttachment. The tag is written before the alternative's own fields, which come from the
// two variant records further down.
json::KindOf<Attachment> const& json_kind(std::type_identity<Attachment>) {
    static json::KindOf<Attachment> const k =
        json::tagged_kind<ImageAttachment, DocAttachment>("Attachment", "kind", {"image", "doc"});
    return k;
}

// `worktree` falls back to false when its key is missing, so a fork written without it still
// reads. The two optional strings are left out of the output when absent rather than written as
// null.
Record<ForkOrigin> const& json_record(std::type_identity<ForkOrigin>) {
    static Record<ForkOrigin> const record{"ForkOrigin",
                                           {
                                               field("session_id", &ForkOrigin::session_id),
                                               field("message_count", &ForkOrigin::message_count),
                                               field("worktree", &ForkOrigin::worktree).or_default(),
                                               field("worktree_log", &ForkOrigin::worktree_log).omit_when_absent(),
                                               field("environment_id", &ForkOrigin::environment_id).omit_when_absent(),
                                           }};
    return record;
}

// This field order is both the written key order and the element order of the positional (array)
// form. The first six keys are required. The two vectors and the counter fall back to their
// defaults when missing, and the three optionals are omitted when absent, so a minimal body
// rewrites with empty lists and goal_generation 0. The goal is read through the stored-goal text
// kind wrapped in optional, so reading a session also reads its goal.
Record<StoredSession> const& json_record(std::type_identity<StoredSession>) {
    using S = StoredSession;
    static Record<S> const record{
        "StoredSession",
        {
            field("id", &S::id),
            field("name", &S::name),
            field("working_dir", &S::working_dir),
            field("created_at", &S::created_at),
            field("updated_at", &S::updated_at),
            field("messages", &S::messages, messages_kind()),
            field("turn_completed_at", &S::turn_completed_at).or_default(),
            field("turn_started_at", &S::turn_started_at).or_default(),
            field("goal_generation", &S::goal_generation).or_default(),
            field("goal", &S::goal, json::optional(stored_goal_text_kind())).omit_when_absent(),
            field("forked_from", &S::forked_from).omit_when_absent(),
            field("context_stats_seed", &S::context_stats_seed).omit_when_absent(),
        }};
    return record;
}

// No field here uses `or_default` or `omit_when_absent`, so every key is always written, each
// absent optional as null, in this order.
Record<SessionSummary> const& json_record(std::type_identity<SessionSummary>) {
    using S = SessionSummary;
    static Record<S> const record{"SessionSummary",
                                  {
                                      field("id", &S::id),
                                      field("name", &S::name),
                                      field("working_dir", &S::working_dir),
                                      field("created_at", &S::created_at),
                                      field("updated_at", &S::updated_at),
                                      field("pinned_at", &S::pinned_at),
                                      field("message_count", &S::message_count),
                                      field("kind", &S::kind),
                                      field("model", &S::model),
                                      field("permission_mode", &S::permission_mode),
                                      field("provider", &S::provider),
                                      field("reasoning_effort", &S::reasoning_effort),
                                      field("plan_ready", &S::plan_ready),
                                      field("is_worktree", &S::is_worktree),
                                      field("group_dir", &S::group_dir),
                                      field("project_id", &S::project_id),
                                      field("expert", &S::expert),
                                      field("anchor_capability_id", &S::anchor_capability_id),
                                      field("anchor_plugin_version", &S::anchor_plugin_version),
                                      field("anchor_descriptor_hash", &S::anchor_descriptor_hash),
                                  }};
    return record;
}

// `flatten` writes the summary's keys inline at the top level instead of under a "summary" key, so
// a hit is the summary object with "match_snippet" appended.
Record<SessionSearchHit> const& json_record(std::type_identity<SessionSearchHit>) {
    static Record<SessionSearchHit> const record{"SessionSearchHit",
                                                 {
                                                     field("summary", &SessionSearchHit::summary).flatten(),
                                                     field("match_snippet", &SessionSearchHit::match_snippet),
                                                 }};
    return record;
}

// Flattened like the search hit: the summary's keys come first, then the two flags.
Record<PlanExitResult> const& json_record(std::type_identity<PlanExitResult>) {
    static Record<PlanExitResult> const record{
        "PlanExitResult",
        {
            field("summary", &PlanExitResult::summary).flatten(),
            field("restored_from_fallback", &PlanExitResult::restored_from_fallback),
            field("already_exited", &PlanExitResult::already_exited),
        }};
    return record;
}

// Keys switch to camel case here. `parent` is a plain optional field, so a missing parent is
// written as null rather than dropped.
Record<ForkInfo> const& json_record(std::type_identity<ForkInfo>) {
    static Record<ForkInfo> const record{"ForkInfo",
                                         {
                                             field("parent", &ForkInfo::parent),
                                             field("boundary", &ForkInfo::boundary),
                                             field("isWorktree", &ForkInfo::is_worktree),
                                             field("worktreeLog", &ForkInfo::worktree_log),
                                         }};
    return record;
}

// Camel-case keys. `git_ref` has no omit rule, so an absent ref is written as null.
Record<WorktreeSessionInfo> const& json_record(std::type_identity<WorktreeSessionInfo>) {
    using W = WorktreeSessionInfo;
    static Record<W> const record{"WorktreeSessionInfo",
                                  {
                                      field("sessionId", &W::session_id),
                                      field("sessionName", &W::session_name),
                                      field("worktreeDir", &W::worktree_dir),
                                      field("projectDir", &W::project_dir),
                                      field("projectName", &W::project_name),
                                      field("createdAt", &W::created_at),
                                      field("gitRef", &W::git_ref),
                                      field("messageCount", &W::message_count),
                                  }};
    return record;
}

// Both keys are always written; `status` is taken as plain text.
Record<TodoView> const& json_record(std::type_identity<TodoView>) {
    static Record<TodoView> const record{"TodoView",
                                         {
                                             field("content", &TodoView::content),
                                             field("status", &TodoView::status),
                                         }};
    return record;
}

// `messages` has no explicit kind, so DisplayMessage uses its own description. `total` is written
// as given and is not derived from the vector's size.
Record<MessagesTail> const& json_record(std::type_identity<MessagesTail>) {
    static Record<MessagesTail> const record{"MessagesTail",
                                             {
                                                 field("total", &MessagesTail::total),
                                                 field("messages", &MessagesTail::messages),
                                                 field("todos", &MessagesTail::todos),
                                             }};
    return record;
}

// An empty draft is written as an empty string, not omitted.
Record<TruncateResult> const& json_record(std::type_identity<TruncateResult>) {
    static Record<TruncateResult> const record{"TruncateResult",
                                               {
                                                   field("messages", &TruncateResult::messages),
                                                   field("draft_content", &TruncateResult::draft_content),
                                                   field("todos", &TruncateResult::todos),
                                               }};
    return record;
}

Record<TurnDeleteResult> const& json_record(std::type_identity<TurnDeleteResult>) {
    static Record<TurnDeleteResult> const record{"TurnDeleteResult",
                                                 {
                                                     field("messages", &TurnDeleteResult::messages),
                                                     field("todos", &TurnDeleteResult::todos),
                                                 }};
    return record;
}

// Camel-case keys with signed integers, so a negative start time such as -5 is written as is;
// absent optionals become null.
Record<InterruptedTurn> const& json_record(std::type_identity<InterruptedTurn>) {
    static Record<InterruptedTurn> const record{"InterruptedTurn",
                                                {
                                                    field("userText", &InterruptedTurn::user_text),
                                                    field("startedAt", &InterruptedTurn::started_at),
                                                    field("preTurnGitSha", &InterruptedTurn::pre_turn_git_sha),
                                                    field("preTurnDirty", &InterruptedTurn::pre_turn_dirty),
                                                    field("running", &InterruptedTurn::running),
                                                }};
    return record;
}

// Lower-case keys; each optional is written as null when absent.
Record<ApprovalHistoryEntry> const& json_record(std::type_identity<ApprovalHistoryEntry>) {
    using A = ApprovalHistoryEntry;
    static Record<A> const record{"ApprovalHistoryEntry",
                                  {
                                      field("session_id", &A::session_id),
                                      field("tool", &A::tool),
                                      field("command_name", &A::command_name),
                                      field("state", &A::state),
                                      field("resolved_by", &A::resolved_by),
                                      field("wait_ms", &A::wait_ms),
                                      field("ts", &A::ts),
                                  }};
    return record;
}

// A variant record lists only the alternative's own fields; the "kind" tag comes from the tagged
// Attachment kind.
Record<ImageAttachment> const& json_record(std::type_identity<ImageAttachment>) {
    static auto const record =
        Record<ImageAttachment>::variant("Attachment::Image", {
                                                                  field("media_type", &ImageAttachment::media_type),
                                                                  field("data", &ImageAttachment::data),
                                                                  field("file_name", &ImageAttachment::file_name),
                                                              });
    return record;
}

// Same shape for the doc alternative: `size` is unsigned and `is_dir` is a bool.
Record<DocAttachment> const& json_record(std::type_identity<DocAttachment>) {
    static auto const record =
        Record<DocAttachment>::variant("Attachment::Doc", {
                                                              field("relative_path", &DocAttachment::relative_path),
                                                              field("absolute_path", &DocAttachment::absolute_path),
                                                              field("file_name", &DocAttachment::file_name),
                                                              field("size", &DocAttachment::size),
                                                              field("is_dir", &DocAttachment::is_dir),
                                                          });
    return record;
}

// Fields are declared in this order, but this record is written through a value, where keys come
// out in ascending byte order (arguments, id, name, parallel_safe). `arguments` stays a JSON
// string and is not embedded as JSON.
Record<BatchToolCall> const& json_record(std::type_identity<BatchToolCall>) {
    static Record<BatchToolCall> const record{"BatchToolCall",
                                              {
                                                  field("id", &BatchToolCall::id),
                                                  field("name", &BatchToolCall::name),
                                                  field("arguments", &BatchToolCall::arguments),
                                                  field("parallel_safe", &BatchToolCall::parallel_safe),
                                              }};
    return record;
}

// The compact body text the sessions table keeps; the result type carries an error string when
// writing does not succeed.
std::expected<std::string, std::string> serialize_stored_session(StoredSession const& session) {
    return json::write_compact(session);
}

std::string serialize_session_summary(SessionSummary const& summary) {
    return json::write_compact(summary);
}

} // namespace korvane::forms
