// The session records: the body of a session's row (`StoredSession`, the whole conversation in the
// engine's message form), where a forked session came from, the session's kind and permission
// mode, the summary row that session lists and most session commands reply with (and its extended
// forms), the replies that carry display messages and the to-do list, the in-flight turn, an entry
// of the approval history, a prepared attachment, and the tool-call entry of the tool-batch event.
// Keys are lower case with underscores, except the camel-case replies (`ForkInfo`,
// `WorktreeSessionInfo`, `InterruptedTurn`).
#pragma once

#include "base/json/raw.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "desktop/forms/display_records.hpp"
#include "engine/kernel/message.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvane::forms {

// Where a forked session came from.
struct ForkOrigin {
    std::string session_id;
    std::uint64_t message_count = 0; // messages taken over: the fork boundary
    bool worktree = false;           // the fork runs in its own git worktree
    std::optional<std::string> worktree_log;
    std::optional<std::string> environment_id;
    friend bool operator==(ForkOrigin const&, ForkOrigin const&) = default;
};

// The value of the column "body" of a session's row.
struct StoredSession {
    std::string id;
    std::string name;
    std::string working_dir;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::vector<nimbrell::Message> messages; // oldest first, in the engine's form
    std::vector<std::uint64_t> turn_completed_at;
    std::vector<std::uint64_t> turn_started_at;
    std::uint64_t goal_generation = 0;
    // The session's goal (`StoredGoal`, desktop/forms/goal_records.hpp), kept as its JSON text so
    // that it is written back exactly as it was; reading the session reads the goal too, so a goal
    // that does not read fails the session. `goal_from_text` and `goal_to_text` convert.
    std::optional<json::RawJson> goal;
    std::optional<ForkOrigin> forked_from;
    std::optional<json::Value> context_stats_seed; // opaque here
    friend bool operator==(StoredSession const&, StoredSession const&) = default;
};

// What a session belongs to.
enum class SessionKind : std::uint8_t {
    Project, // "project": a session of a project folder
    General, // "general": a chat outside any project
};
inline constexpr std::array<std::string_view, 2> kSessionKindNames = {"project", "general"};

// The session's approval mode.
enum class PermissionMode : std::uint8_t { Plan, Manual, AcceptEdits, Auto };
// The written spellings, by enumerator.
inline constexpr std::array<std::string_view, 4> kPermissionModeNames = {"plan", "manual", "accept_edits", "auto"};
// The spellings a reader takes, in the order its unknown-variant message lists them, and what each
// gives: "auto_edit" and "default" are older names of "accept_edits", "bypass" of "auto".
inline constexpr std::array<std::string_view, 7> kPermissionModeReadNames = {
    "plan", "manual", "accept_edits", "auto_edit", "default", "auto", "bypass"};
inline constexpr std::array<PermissionMode, 7> kPermissionModeReadValues = {
    PermissionMode::Plan,        PermissionMode::Manual, PermissionMode::AcceptEdits, PermissionMode::AcceptEdits,
    PermissionMode::AcceptEdits, PermissionMode::Auto,   PermissionMode::Auto};

// The kind a text names exactly, or the unknown-variant message.
[[nodiscard]] std::expected<SessionKind, std::string> session_kind_from_text(std::string_view text);
// The mode a text names (any of the seven spellings), or the unknown-variant message.
[[nodiscard]] std::expected<PermissionMode, std::string> permission_mode_from_text(std::string_view text);

// The summary's reading of a row's columns: a kind text that names no kind is "project", a
// permission text that names no mode "accept_edits", and a plan is ready exactly when the plan
// generation is above 0 and the plan-ready generation equals it.
[[nodiscard]] SessionKind summary_kind(std::string_view kind_text);
[[nodiscard]] PermissionMode summary_permission_mode(std::string_view permission_text);
[[nodiscard]] bool summary_plan_ready(std::uint64_t plan_generation, std::uint64_t plan_ready_generation);

// The page's row of one session. Every key is always written, absent values as null.
struct SessionSummary {
    std::string id;
    std::string name;
    std::string working_dir;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<std::uint64_t> pinned_at;
    std::uint64_t message_count = 0;
    SessionKind kind = SessionKind::Project;
    std::optional<std::string> model;
    PermissionMode permission_mode = PermissionMode::AcceptEdits;
    std::optional<std::string> provider;
    std::optional<std::string> reasoning_effort;
    bool plan_ready = false;
    bool is_worktree = false; // exactly when `group_dir` is present
    std::optional<std::string> group_dir;
    std::optional<std::string> project_id;
    std::optional<std::string> expert;
    std::optional<std::string> anchor_capability_id;
    std::optional<std::string> anchor_plugin_version;
    std::optional<std::string> anchor_descriptor_hash;
    friend bool operator==(SessionSummary const&, SessionSummary const&) = default;
};

// One hit of `session_search`: the summary's keys, then "match_snippet".
struct SessionSearchHit {
    SessionSummary summary;
    std::string match_snippet;
    friend bool operator==(SessionSearchHit const&, SessionSearchHit const&) = default;
};

// The reply of `session_exit_plan_mode`: the summary's keys, then two flags.
struct PlanExitResult {
    SessionSummary summary;
    bool restored_from_fallback = false;
    bool already_exited = false;
    friend bool operator==(PlanExitResult const&, PlanExitResult const&) = default;
};

// The reply of `session_forked_from` for a forked session.
struct ForkInfo {
    std::optional<SessionSummary> parent; // none when that session no longer exists
    std::uint64_t boundary = 0;
    bool is_worktree = false;
    std::optional<std::string> worktree_log;
    friend bool operator==(ForkInfo const&, ForkInfo const&) = default;
};

// One element of the reply of `worktrees_list`.
struct WorktreeSessionInfo {
    std::string session_id;
    std::string session_name;
    std::string worktree_dir;
    std::string project_dir;
    std::string project_name;
    std::uint64_t created_at = 0;
    std::optional<std::string> git_ref;
    std::uint64_t message_count = 0;
    friend bool operator==(WorktreeSessionInfo const&, WorktreeSessionInfo const&) = default;
};

// One item of the session's live to-do list.
struct TodoView {
    std::string content;
    std::string status; // "pending", "in_progress" or "completed"
    friend bool operator==(TodoView const&, TodoView const&) = default;
};

// The reply of `session_load_messages_tail`.
struct MessagesTail {
    std::uint64_t total = 0; // display messages of the session
    std::vector<DisplayMessage> messages;
    std::vector<TodoView> todos;
    friend bool operator==(MessagesTail const&, MessagesTail const&) = default;
};

// The reply of `session_truncate_for_edit`.
struct TruncateResult {
    std::vector<DisplayMessage> messages;
    std::string draft_content; // the cut user message, back into the input box
    std::vector<TodoView> todos;
    friend bool operator==(TruncateResult const&, TruncateResult const&) = default;
};

// The reply of `session_delete_turn`.
struct TurnDeleteResult {
    std::vector<DisplayMessage> messages;
    std::vector<TodoView> todos;
    friend bool operator==(TurnDeleteResult const&, TurnDeleteResult const&) = default;
};

// The reply of `session_get_interrupted`: the in-flight turn recorded when the turn started.
struct InterruptedTurn {
    std::string user_text;
    std::int64_t started_at = 0;
    std::optional<std::string> pre_turn_git_sha;
    std::optional<std::int64_t> pre_turn_dirty;
    bool running = false;
    friend bool operator==(InterruptedTurn const&, InterruptedTurn const&) = default;
};

// One element of the reply of `permission_approval_history`.
struct ApprovalHistoryEntry {
    std::string session_id;
    std::optional<std::string> tool;
    std::optional<std::string> command_name;
    std::string state;
    std::optional<std::string> resolved_by;
    std::optional<std::int64_t> wait_ms;
    std::int64_t ts = 0;
    friend bool operator==(ApprovalHistoryEntry const&, ApprovalHistoryEntry const&) = default;
};

// The "image" form of a prepared attachment.
struct ImageAttachment {
    std::string media_type;
    std::string data; // base64
    std::string file_name;
    friend bool operator==(ImageAttachment const&, ImageAttachment const&) = default;
};

// The "doc" form of a prepared attachment.
struct DocAttachment {
    std::string relative_path; // inside the project
    std::string absolute_path;
    std::string file_name;
    std::uint64_t size = 0;
    bool is_dir = false;
    friend bool operator==(DocAttachment const&, DocAttachment const&) = default;
};

// The reply of `prepare_attachment`, tagged by "kind".
using Attachment = std::variant<ImageAttachment, DocAttachment>;

// One element of "calls" of the event "agent-tool-batch-started"; written through a value (keys
// in ascending byte order).
struct BatchToolCall {
    std::string id;
    std::string name;
    std::string arguments; // raw JSON text
    bool parallel_safe = false;
    friend bool operator==(BatchToolCall const&, BatchToolCall const&) = default;
};

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<SessionKind> const& json_kind(std::type_identity<SessionKind>);
[[nodiscard]] json::KindOf<PermissionMode> const& json_kind(std::type_identity<PermissionMode>);
[[nodiscard]] json::KindOf<Attachment> const& json_kind(std::type_identity<Attachment>);
[[nodiscard]] json::Record<ForkOrigin> const& json_record(std::type_identity<ForkOrigin>);
[[nodiscard]] json::Record<StoredSession> const& json_record(std::type_identity<StoredSession>);
[[nodiscard]] json::Record<SessionSummary> const& json_record(std::type_identity<SessionSummary>);
[[nodiscard]] json::Record<SessionSearchHit> const& json_record(std::type_identity<SessionSearchHit>);
[[nodiscard]] json::Record<PlanExitResult> const& json_record(std::type_identity<PlanExitResult>);
[[nodiscard]] json::Record<ForkInfo> const& json_record(std::type_identity<ForkInfo>);
[[nodiscard]] json::Record<WorktreeSessionInfo> const& json_record(std::type_identity<WorktreeSessionInfo>);
[[nodiscard]] json::Record<TodoView> const& json_record(std::type_identity<TodoView>);
[[nodiscard]] json::Record<MessagesTail> const& json_record(std::type_identity<MessagesTail>);
[[nodiscard]] json::Record<TruncateResult> const& json_record(std::type_identity<TruncateResult>);
[[nodiscard]] json::Record<TurnDeleteResult> const& json_record(std::type_identity<TurnDeleteResult>);
[[nodiscard]] json::Record<InterruptedTurn> const& json_record(std::type_identity<InterruptedTurn>);
[[nodiscard]] json::Record<ApprovalHistoryEntry> const& json_record(std::type_identity<ApprovalHistoryEntry>);
[[nodiscard]] json::Record<ImageAttachment> const& json_record(std::type_identity<ImageAttachment>);
[[nodiscard]] json::Record<DocAttachment> const& json_record(std::type_identity<DocAttachment>);
[[nodiscard]] json::Record<BatchToolCall> const& json_record(std::type_identity<BatchToolCall>);

// The stored-session body as the sessions table keeps it (compact form).
[[nodiscard]] std::expected<std::string, std::string> serialize_stored_session(StoredSession const& session);
// A session summary in its reply form (compact).
[[nodiscard]] std::string serialize_session_summary(SessionSummary const& summary);

} // namespace korvane::forms
