// The records of continuity and handoff: the reference to a source session (in any tool), the
// candidate lists, the filter and display-title requests of the page, the previews and results
// the commands reply with, and the continuity artifact files "artifact.json", "source-map.json"
// and "audit.json" (pretty, written through a JSON value, so their keys come out in ascending
// byte order). Key styles differ by record, as each record's keys show: the reference and the
// artifact use snake case even inside the camel-case replies, the evidence summary camel case even
// inside the snake-case view. Optional values are written as null, never left out.
#pragma once

#include "base/json/record.hpp"
#include "base/json/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane::forms {

// One source session: the command argument "sourceRef", also inside replies and the artifact.
struct SessionSourceRef {
    // "korvane", "nimbrell", "claude", "codex", "kimi-code" or "quenz"; not checked when read.
    std::string tool;
    // A session file or folder, or "<database>#sessions/<id>" ("#session/<id>" for quenz).
    std::string source_path;
    std::string session_id;
    std::string role; // "main" for the main conversation
    std::optional<std::string> project_hint;
    friend bool operator==(SessionSourceRef const&, SessionSourceRef const&) = default;
};

// One importable session in the reply of `session_handoff_list`.
struct ContinuityCandidate {
    SessionSourceRef source; // flattened
    std::optional<std::string> title;
    std::optional<std::int64_t> updated_ms;
    std::uint64_t wire_bytes = 0;
    std::optional<std::uint64_t> wire_lines;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    friend bool operator==(ContinuityCandidate const&, ContinuityCandidate const&) = default;
};

// Where a candidate's shown title came from.
enum class DisplayTitleSource : std::uint8_t { Title, ProjectTime, Unnamed, FirstPrompt };
inline constexpr std::array<std::string_view, 4> kDisplayTitleSourceNames = {"title", "projectTime", "unnamed",
                                                                             "firstPrompt"};

// The warnings a candidate can carry ("riskBadges").
inline constexpr std::array<std::string_view, 4> kContinuityRiskBadges = {"stale", "large", "has_subagents",
                                                                          "unknown_project"};

// One candidate in the reply of `session_continuity_candidates`.
struct ContinuityCandidateView {
    std::string id;
    SessionSourceRef source_ref;
    std::string tool_label;
    std::optional<std::string> title;
    std::optional<std::string> project_hint;
    std::optional<std::int64_t> updated_ms;
    std::optional<std::uint64_t> wire_lines;
    std::uint64_t wire_bytes = 0;
    std::vector<std::string> risk_badges;
    std::string display_title;
    DisplayTitleSource display_title_source = DisplayTitleSource::Title;
    std::optional<std::string> model;
    std::optional<std::string> provider;
    friend bool operator==(ContinuityCandidateView const&, ContinuityCandidateView const&) = default;
};

// The argument "filter" of `session_continuity_candidates`; {} is a valid filter.
struct ContinuityFilter {
    std::optional<std::string> tool;
    std::optional<std::string> project_hint;
    std::optional<std::string> query;
    std::optional<std::uint64_t> limit;
    friend bool operator==(ContinuityFilter const&, ContinuityFilter const&) = default;
};

// One element of the argument "requests" of `session_continuity_display_titles`.
struct SessionContinuityDisplayTitleRequest {
    std::string id;
    SessionSourceRef source_ref;
    std::optional<std::string> title;
    std::string display_title;
    DisplayTitleSource display_title_source = DisplayTitleSource::Title;
    friend bool operator==(SessionContinuityDisplayTitleRequest const&,
                           SessionContinuityDisplayTitleRequest const&) = default;
};

// One element of the reply of `session_continuity_display_titles`.
struct ContinuityDisplayTitle {
    std::string candidate_id;
    std::string display_title;
    DisplayTitleSource display_title_source = DisplayTitleSource::Title;
    friend bool operator==(ContinuityDisplayTitle const&, ContinuityDisplayTitle const&) = default;
};

// The reply of `session_continuity_wire_stats`.
struct ContinuityWireStats {
    std::optional<std::uint64_t> wire_lines;
    std::uint64_t wire_bytes = 0;
    friend bool operator==(ContinuityWireStats const&, ContinuityWireStats const&) = default;
};

// One message of a tail preview.
struct TailSegment {
    std::string role;
    std::string text;
    friend bool operator==(TailSegment const&, TailSegment const&) = default;
};

// The reply of `session_continuity_tail_preview`.
struct ContinuityTailPreview {
    std::string candidate_id;
    std::optional<std::string> title_preview;
    std::vector<TailSegment> segments;
    bool truncated_head = false; // earlier messages were left out
    std::optional<std::uint64_t> total_messages;
    friend bool operator==(ContinuityTailPreview const&, ContinuityTailPreview const&) = default;
};

// How much of a brief was checked against its source.
struct EvidenceSummary {
    std::uint64_t deterministic_facts = 0;
    std::uint64_t carry_forward_items = 0;
    std::uint64_t unknowns = 0;
    friend bool operator==(EvidenceSummary const&, EvidenceSummary const&) = default;
};

// The reply of `session_continuity_preview`.
struct ContinuityPreview {
    std::string candidate_id;
    SessionSourceRef source_ref;
    std::string model_label;
    std::string summary;
    std::vector<std::string> next_steps;
    std::vector<std::string> unresolved_items;
    std::vector<std::string> risk_notes;
    EvidenceSummary evidence_summary;
    friend bool operator==(ContinuityPreview const&, ContinuityPreview const&) = default;
};

// The reply of `session_continuity_start`.
struct ContinuityStartResult {
    std::string session_id;
    std::string artifact_id;
    bool opened = false;
    std::string working_dir;
    bool is_general = false; // the new session works in the general workspace
    friend bool operator==(ContinuityStartResult const&, ContinuityStartResult const&) = default;
};

// The reply of `session_handoff_generate`.
struct HandoffResult {
    std::string path; // the package's folder
    std::string model;
    std::optional<std::string> note;
    friend bool operator==(HandoffResult const&, HandoffResult const&) = default;
};

// The reply of `session_handoff_config` (written only).
struct HandoffConfig {
    std::vector<std::string> supported_tools;
    std::string model_note;
    friend bool operator==(HandoffConfig const&, HandoffConfig const&) = default;
};

// The one handoff configuration there is.
[[nodiscard]] HandoffConfig handoff_config();

// The source file's state when it was read.
struct SourceFingerprint {
    std::int64_t mtime_ms = 0;
    std::uint64_t len = 0;
    friend bool operator==(SourceFingerprint const&, SourceFingerprint const&) = default;
};

// The judged summary of a source session.
struct ContinuityView {
    std::string summary;
    std::vector<std::string> next_steps;
    std::vector<std::string> unresolved_items;
    std::vector<std::string> risk_notes;
    EvidenceSummary evidence_summary;
    friend bool operator==(ContinuityView const&, ContinuityView const&) = default;
};

// "artifact.json".
struct ContinuityArtifact {
    std::uint32_t schema_version = 2;
    std::string artifact_id; // also its folder's name
    std::string source_hash;
    std::optional<SourceFingerprint> source_fingerprint;
    SessionSourceRef source_ref;
    std::string model;
    std::string generated_at; // RFC 3339 with the local offset
    std::optional<std::string> work_dir;
    std::string receiver_brief;
    ContinuityView view;
    friend bool operator==(ContinuityArtifact const&, ContinuityArtifact const&) = default;
};

// The source as "source-map.json" describes it.
struct SourceMapSource {
    std::string path;
    std::uint64_t wire_bytes = 0;
    std::uint64_t wire_lines = 0;
    friend bool operator==(SourceMapSource const&, SourceMapSource const&) = default;
};

// "source-map.json" (written only).
struct ContinuitySourceMap {
    std::string artifact_id;
    std::string raw_body_policy;
    std::uint32_t schema_version = 2;
    SourceMapSource source;
    std::string source_hash;
    SessionSourceRef source_ref;
    std::uint64_t subagents_count = 0;
    friend bool operator==(ContinuitySourceMap const&, ContinuitySourceMap const&) = default;
};

// "audit.json" (written only).
struct ContinuityAudit {
    std::string artifact_id;
    std::uint64_t duration_ms = 0;
    json::Value error; // always null
    std::string generated_at;
    std::string model;
    std::uint32_t schema_version = 2;
    std::string status = "ok";
    friend bool operator==(ContinuityAudit const&, ContinuityAudit const&) = default;
};

// The file texts of the three artifact files: pretty, through a JSON value.
[[nodiscard]] std::string artifact_file_text(ContinuityArtifact const& artifact);
[[nodiscard]] std::string artifact_file_text(ContinuitySourceMap const& source_map);
[[nodiscard]] std::string artifact_file_text(ContinuityAudit const& audit);

// Descriptions (base/json/record.hpp).
[[nodiscard]] json::KindOf<DisplayTitleSource> const& json_kind(std::type_identity<DisplayTitleSource>);
[[nodiscard]] json::Record<SessionSourceRef> const& json_record(std::type_identity<SessionSourceRef>);
[[nodiscard]] json::Record<ContinuityCandidate> const& json_record(std::type_identity<ContinuityCandidate>);
[[nodiscard]] json::Record<ContinuityCandidateView> const& json_record(std::type_identity<ContinuityCandidateView>);
[[nodiscard]] json::Record<ContinuityFilter> const& json_record(std::type_identity<ContinuityFilter>);
[[nodiscard]] json::Record<SessionContinuityDisplayTitleRequest> const&
    json_record(std::type_identity<SessionContinuityDisplayTitleRequest>);
[[nodiscard]] json::Record<ContinuityDisplayTitle> const& json_record(std::type_identity<ContinuityDisplayTitle>);
[[nodiscard]] json::Record<ContinuityWireStats> const& json_record(std::type_identity<ContinuityWireStats>);
[[nodiscard]] json::Record<TailSegment> const& json_record(std::type_identity<TailSegment>);
[[nodiscard]] json::Record<ContinuityTailPreview> const& json_record(std::type_identity<ContinuityTailPreview>);
[[nodiscard]] json::Record<EvidenceSummary> const& json_record(std::type_identity<EvidenceSummary>);
[[nodiscard]] json::Record<ContinuityPreview> const& json_record(std::type_identity<ContinuityPreview>);
[[nodiscard]] json::Record<ContinuityStartResult> const& json_record(std::type_identity<ContinuityStartResult>);
[[nodiscard]] json::Record<HandoffResult> const& json_record(std::type_identity<HandoffResult>);
[[nodiscard]] json::Record<HandoffConfig> const& json_record(std::type_identity<HandoffConfig>);
[[nodiscard]] json::Record<SourceFingerprint> const& json_record(std::type_identity<SourceFingerprint>);
[[nodiscard]] json::Record<ContinuityView> const& json_record(std::type_identity<ContinuityView>);
[[nodiscard]] json::Record<ContinuityArtifact> const& json_record(std::type_identity<ContinuityArtifact>);
[[nodiscard]] json::Record<SourceMapSource> const& json_record(std::type_identity<SourceMapSource>);
[[nodiscard]] json::Record<ContinuitySourceMap> const& json_record(std::type_identity<ContinuitySourceMap>);
[[nodiscard]] json::Record<ContinuityAudit> const& json_record(std::type_identity<ContinuityAudit>);

} // namespace korvane::forms
