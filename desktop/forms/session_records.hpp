// The stored and exchanged records of a session: the stored body (`StoredSession`, the JSON of the
// `body` column), its fork origin, the session kind and permission mode, and the summary by which
// every operation returns a session to the front end. Stored forms use keys with underscores and
// are written compactly with their keys in declaration order.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/kernel/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// Where a forked session came from.
struct ForkOrigin {
    std::string session_id;
    std::uint64_t message_count = 0;
    bool worktree = false;
    std::optional<std::string> worktree_log;
    std::optional<std::string> environment_id;
    friend bool operator==(ForkOrigin const&, ForkOrigin const&) = default;
};

// The stored body of a session: the whole conversation with its turn times, goal and origin.
struct StoredSession {
    std::string id;
    std::string name;
    std::string working_dir;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::vector<nimbrell::Message> messages;
    std::vector<std::uint64_t> turn_completed_at;
    std::vector<std::uint64_t> turn_started_at;
    std::uint64_t goal_generation = 0;
    std::optional<json::Value> goal; // the session's goal record, carried as stored
    std::optional<ForkOrigin> forked_from;
    std::optional<json::Value> context_stats_seed;
    friend bool operator==(StoredSession const&, StoredSession const&) = default;
};

[[nodiscard]] json::Record<ForkOrigin> const& json_record(std::type_identity<ForkOrigin>);
[[nodiscard]] json::Record<StoredSession> const& json_record(std::type_identity<StoredSession>);
void append_json(std::string& out, ForkOrigin const& origin);

// The compact JSON text of a stored body (goal, forked_from and context_stats_seed left out when
// absent).
[[nodiscard]] std::expected<std::string, std::string> serialize_stored_session(StoredSession const& session);

enum class SessionKind : std::uint8_t { Project, General };
enum class PermissionMode : std::uint8_t { Plan, Manual, AcceptEdits, Auto };

[[nodiscard]] std::string_view session_kind_string(SessionKind kind);
[[nodiscard]] std::string_view permission_mode_string(PermissionMode mode);
// The kind named exactly; none for any other text.
[[nodiscard]] std::optional<SessionKind> read_session_kind(std::string_view text);
// The mode named exactly, with "auto_edit" and "default" for accept edits and "bypass" for auto.
[[nodiscard]] std::optional<PermissionMode> read_permission_mode(std::string_view text);

// The front end's record of one session.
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
    bool is_worktree = false;
    std::optional<std::string> group_dir;
    std::optional<std::string> project_id;
    std::optional<std::string> expert;
    std::optional<std::string> anchor_capability_id;
    std::optional<std::string> anchor_plugin_version;
    std::optional<std::string> anchor_descriptor_hash;
    friend bool operator==(SessionSummary const&, SessionSummary const&) = default;
};

// One session search hit: the summary and the excerpt around the match.
struct SessionSearchHit {
    SessionSummary summary;
    std::string match_snippet;
    friend bool operator==(SessionSearchHit const&, SessionSearchHit const&) = default;
};

// The 20 keys of the summary in order, optional values as null.
[[nodiscard]] std::string serialize_session_summary(SessionSummary const& summary);
// The summary's keys followed by "match_snippet".
[[nodiscard]] std::string serialize_session_search_hit(SessionSearchHit const& hit);

} // namespace korvane::forms
