#include "desktop/forms/session_records.hpp"

#include "base/json/write.hpp"
#include "engine/kernel/message_json.hpp"

namespace korvane::forms {

json::Record<ForkOrigin> const& json_record(std::type_identity<ForkOrigin>) {
    static json::Record<ForkOrigin> const record{"ForkOrigin",
                                                 {
                                                     json::field("session_id", &ForkOrigin::session_id),
                                                     json::field("message_count", &ForkOrigin::message_count),
                                                     json::field("worktree", &ForkOrigin::worktree).or_default(),
                                                     json::field("worktree_log", &ForkOrigin::worktree_log),
                                                     json::field("environment_id", &ForkOrigin::environment_id),
                                                 }};
    return record;
}

json::Record<StoredSession> const& json_record(std::type_identity<StoredSession>) {
    static json::Record<StoredSession> const record{
        "StoredSession",
        {
            json::field("id", &StoredSession::id),
            json::field("name", &StoredSession::name),
            json::field("working_dir", &StoredSession::working_dir),
            json::field("created_at", &StoredSession::created_at),
            json::field("updated_at", &StoredSession::updated_at),
            json::field("messages", &StoredSession::messages),
            json::field("turn_completed_at", &StoredSession::turn_completed_at).or_default(),
            json::field("turn_started_at", &StoredSession::turn_started_at).or_default(),
            json::field("goal_generation", &StoredSession::goal_generation).or_default(),
            json::field("goal", &StoredSession::goal),
            json::field("forked_from", &StoredSession::forked_from),
            json::field("context_stats_seed", &StoredSession::context_stats_seed),
        }};
    return record;
}

void append_json(std::string& out, ForkOrigin const& origin) {
    json::ObjectWriter writer(out);
    writer.field("session_id", origin.session_id)
        .field("message_count", origin.message_count)
        .field("worktree", origin.worktree);
    if (origin.worktree_log) writer.field("worktree_log", *origin.worktree_log);
    if (origin.environment_id) writer.field("environment_id", *origin.environment_id);
    writer.close();
}

std::expected<std::string, std::string> serialize_stored_session(StoredSession const& session) {
    std::string out;
    json::ObjectWriter writer(out);
    writer.field("id", session.id)
        .field("name", session.name)
        .field("working_dir", session.working_dir)
        .field("created_at", session.created_at)
        .field("updated_at", session.updated_at)
        .field("messages", session.messages)
        .field("turn_completed_at", session.turn_completed_at)
        .field("turn_started_at", session.turn_started_at)
        .field("goal_generation", session.goal_generation);
    if (session.goal) writer.raw("goal", json::write_compact(*session.goal));
    if (session.forked_from) writer.field("forked_from", *session.forked_from);
    if (session.context_stats_seed) writer.raw("context_stats_seed", json::write_compact(*session.context_stats_seed));
    writer.close();
    return out;
}

std::string_view session_kind_string(SessionKind kind) {
    return kind == SessionKind::General ? "general" : "project";
}

std::string_view permission_mode_string(PermissionMode mode) {
    switch (mode) {
        case PermissionMode::Plan:
            return "plan";
        case PermissionMode::Manual:
            return "manual";
        case PermissionMode::AcceptEdits:
            return "accept_edits";
        case PermissionMode::Auto:
            return "auto";
    }
    return "accept_edits";
}

std::optional<SessionKind> read_session_kind(std::string_view text) {
    if (text == "project") return SessionKind::Project;
    if (text == "general") return SessionKind::General;
    return std::nullopt;
}

std::optional<PermissionMode> read_permission_mode(std::string_view text) {
    if (text == "plan") return PermissionMode::Plan;
    if (text == "manual") return PermissionMode::Manual;
    if (text == "accept_edits" || text == "auto_edit" || text == "default") return PermissionMode::AcceptEdits;
    if (text == "auto" || text == "bypass") return PermissionMode::Auto;
    return std::nullopt;
}

namespace {

void write_summary_fields(json::ObjectWriter& writer, SessionSummary const& s) {
    writer.field("id", s.id)
        .field("name", s.name)
        .field("working_dir", s.working_dir)
        .field("created_at", s.created_at)
        .field("updated_at", s.updated_at)
        .field("pinned_at", s.pinned_at)
        .field("message_count", s.message_count)
        .field("kind", session_kind_string(s.kind))
        .field("model", s.model)
        .field("permission_mode", permission_mode_string(s.permission_mode))
        .field("provider", s.provider)
        .field("reasoning_effort", s.reasoning_effort)
        .field("plan_ready", s.plan_ready)
        .field("is_worktree", s.is_worktree)
        .field("group_dir", s.group_dir)
        .field("project_id", s.project_id)
        .field("expert", s.expert)
        .field("anchor_capability_id", s.anchor_capability_id)
        .field("anchor_plugin_version", s.anchor_plugin_version)
        .field("anchor_descriptor_hash", s.anchor_descriptor_hash);
}

} // namespace

std::string serialize_session_summary(SessionSummary const& summary) {
    std::string out;
    json::ObjectWriter writer(out);
    write_summary_fields(writer, summary);
    writer.close();
    return out;
}

std::string serialize_session_search_hit(SessionSearchHit const& hit) {
    std::string out;
    json::ObjectWriter writer(out);
    write_summary_fields(writer, hit.summary);
    writer.field("match_snippet", hit.match_snippet);
    writer.close();
    return out;
}

} // namespace korvane::forms
