/*
 * Describes how each continuity and handoff data type maps to JSON: one Record per type, listing
 * member-to-key fields, plus a name-table kind for DisplayTitleSource. Each is reached by an
 * overload of json_record or json_kind on a std::type_identity tag. Every table is a
 * function-local static, built once on first call and shared after, so the returned references
 * stay valid. artifact_file_text writes an artifact, source map or audit as pretty-printed JSON
 * through these tables, and handoff_config builds the fixed handoff settings. Key spelling differs
 * by record, so a renamed key changes the JSON every reader sees.
 */
#include "desktop/forms/continuity_records.hpp"

#include "base/json/record_write.hpp"
#include "base/json/unit_enum.hpp"

namespace korvane::forms {

using json::field;
using json::Record;

// The supported list holds six fixed tool identifiers. model_note is Chinese user-facing text
// saying that the handoff state is prepared by the chosen model, billed to that model, and not
// produced when no model is chosen.
HandoffConfig handoff_config() {
    HandoffConfig config;
    config.supported_tools = {"kimi-code", "nimbrell", "codex", "claude", "korvane", "quenz"};
    config.model_note = "接手状态由所选模型整理，按该模型计费；未选择模型时不生成。";
    return config;
}

// Each overload turns its value into a JSON value through the record registered below for its
// type, then writes it pretty-printed, so a field added to one of those records also appears in
// the text.
std::string artifact_file_text(ContinuityArtifact const& artifact) {
    return json::write_pretty(json::to_value(artifact));
}
std::string artifact_file_text(ContinuitySourceMap const& source_map) {
    return json::write_pretty(json::to_value(source_map));
}
std::string artifact_file_text(ContinuityAudit const& audit) {
    return json::write_pretty(json::to_value(audit));
}

// The enum is coded by the names in kDisplayTitleSourceNames. The kind is built once on first
// call, so editing that table changes the text used for this enum wherever it is written or read.
json::KindOf<DisplayTitleSource> const& json_kind(std::type_identity<DisplayTitleSource>) {
    static json::KindOf<DisplayTitleSource> const k =
        json::unit_enum_kind<DisplayTitleSource>(kDisplayTitleSourceNames);
    return k;
}

// A session source reference with snake_case keys. The string argument names the record, and each
// field pairs one JSON key with one member pointer.
Record<SessionSourceRef> const& json_record(std::type_identity<SessionSourceRef>) {
    using S = SessionSourceRef;
    static Record<S> const record{"SessionSourceRef",
                                  {
                                      field("tool", &S::tool),
                                      field("source_path", &S::source_path),
                                      field("session_id", &S::session_id),
                                      field("role", &S::role),
                                      field("project_hint", &S::project_hint),
                                  }};
    return record;
}

// source is the only field in this file marked flatten(); every other field maps one member to one
// key. The other keys are snake_case, so wire_bytes here is spelled wireBytes in
// ContinuityCandidateView.
Record<ContinuityCandidate> const& json_record(std::type_identity<ContinuityCandidate>) {
    using C = ContinuityCandidate;
    static Record<C> const record{"ContinuityCandidate",
                                  {
                                      field("source", &C::source).flatten(),
                                      field("title", &C::title),
                                      field("updated_ms", &C::updated_ms),
                                      field("wire_bytes", &C::wire_bytes),
                                      field("wire_lines", &C::wire_lines),
                                      field("model", &C::model),
                                      field("provider", &C::provider),
                                  }};
    return record;
}

// The camelCase counterpart of a candidate, which adds id, toolLabel, riskBadges and the
// displayTitle and displayTitleSource pair.
Record<ContinuityCandidateView> const& json_record(std::type_identity<ContinuityCandidateView>) {
    using V = ContinuityCandidateView;
    static Record<V> const record{"ContinuityCandidateView",
                                  {
                                      field("id", &V::id),
                                      field("sourceRef", &V::source_ref),
                                      field("toolLabel", &V::tool_label),
                                      field("title", &V::title),
                                      field("projectHint", &V::project_hint),
                                      field("updatedMs", &V::updated_ms),
                                      field("wireLines", &V::wire_lines),
                                      field("wireBytes", &V::wire_bytes),
                                      field("riskBadges", &V::risk_badges),
                                      field("displayTitle", &V::display_title),
                                      field("displayTitleSource", &V::display_title_source),
                                      field("model", &V::model),
                                      field("provider", &V::provider),
                                  }};
    return record;
}

// limit is the only field in this file given its kind explicitly, as
// json::optional(json::usize()); every other field is declared without a kind.
Record<ContinuityFilter> const& json_record(std::type_identity<ContinuityFilter>) {
    using F = ContinuityFilter;
    static Record<F> const record{"ContinuityFilter",
                                  {
                                      field("tool", &F::tool),
                                      field("projectHint", &F::project_hint),
                                      field("query", &F::query),
                                      field("limit", &F::limit, json::optional(json::usize())),
                                  }};
    return record;
}

// A display-title request carries both the original title and the displayTitle with its source,
// under camelCase keys like the candidate view.
Record<SessionContinuityDisplayTitleRequest> const&
json_record(std::type_identity<SessionContinuityDisplayTitleRequest>) {
    using R = SessionContinuityDisplayTitleRequest;
    static Record<R> const record{"SessionContinuityDisplayTitleRequest",
                                  {
                                      field("id", &R::id),
                                      field("sourceRef", &R::source_ref),
                                      field("title", &R::title),
                                      field("displayTitle", &R::display_title),
                                      field("displayTitleSource", &R::display_title_source),
                                  }};
    return record;
}

// The answer for one candidate: its id and the chosen display title with its source.
Record<ContinuityDisplayTitle> const& json_record(std::type_identity<ContinuityDisplayTitle>) {
    using T = ContinuityDisplayTitle;
    static Record<T> const record{"ContinuityDisplayTitle",
                                  {
                                      field("candidateId", &T::candidate_id),
                                      field("displayTitle", &T::display_title),
                                      field("displayTitleSource", &T::display_title_source),
                                  }};
    return record;
}

// Line and byte counts under camelCase keys, unlike the snake_case wire_lines and wire_bytes of
// the candidate and source map records.
Record<ContinuityWireStats> const& json_record(std::type_identity<ContinuityWireStats>) {
    static Record<ContinuityWireStats> const record{"ContinuityWireStats",
                                                    {
                                                        field("wireLines", &ContinuityWireStats::wire_lines),
                                                        field("wireBytes", &ContinuityWireStats::wire_bytes),
                                                    }};
    return record;
}

// One role-and-text part of a tail preview; both keys are single words.
Record<TailSegment> const& json_record(std::type_identity<TailSegment>) {
    static Record<TailSegment> const record{"TailSegment",
                                            {field("role", &TailSegment::role), field("text", &TailSegment::text)}};
    return record;
}

// Keys its candidate by candidateId, like the display-title and continuity preview records.
Record<ContinuityTailPreview> const& json_record(std::type_identity<ContinuityTailPreview>) {
    using P = ContinuityTailPreview;
    static Record<P> const record{"ContinuityTailPreview",
                                  {
                                      field("candidateId", &P::candidate_id),
                                      field("titlePreview", &P::title_preview),
                                      field("segments", &P::segments),
                                      field("truncatedHead", &P::truncated_head),
                                      field("totalMessages", &P::total_messages),
                                  }};
    return record;
}

// Uses camelCase keys, whereas ContinuityView spells its key for evidence as evidence_summary.
Record<EvidenceSummary> const& json_record(std::type_identity<EvidenceSummary>) {
    using E = EvidenceSummary;
    static Record<E> const record{"EvidenceSummary",
                                  {
                                      field("deterministicFacts", &E::deterministic_facts),
                                      field("carryForwardItems", &E::carry_forward_items),
                                      field("unknowns", &E::unknowns),
                                  }};
    return record;
}

// Holds the same content keys that ContinuityView writes in snake_case (summary, next steps,
// unresolved items, risk notes, evidence), here in camelCase, plus the candidate id, source ref
// and model label.
Record<ContinuityPreview> const& json_record(std::type_identity<ContinuityPreview>) {
    using P = ContinuityPreview;
    static Record<P> const record{"ContinuityPreview",
                                  {
                                      field("candidateId", &P::candidate_id),
                                      field("sourceRef", &P::source_ref),
                                      field("modelLabel", &P::model_label),
                                      field("summary", &P::summary),
                                      field("nextSteps", &P::next_steps),
                                      field("unresolvedItems", &P::unresolved_items),
                                      field("riskNotes", &P::risk_notes),
                                      field("evidenceSummary", &P::evidence_summary),
                                  }};
    return record;
}

// Result of starting a continuation: session and artifact ids, whether it opened, its working
// directory and isGeneral, all in camelCase.
Record<ContinuityStartResult> const& json_record(std::type_identity<ContinuityStartResult>) {
    using S = ContinuityStartResult;
    static Record<S> const record{"ContinuityStartResult",
                                  {
                                      field("sessionId", &S::session_id),
                                      field("artifactId", &S::artifact_id),
                                      field("opened", &S::opened),
                                      field("workingDir", &S::working_dir),
                                      field("isGeneral", &S::is_general),
                                  }};
    return record;
}

// Single-word keys, so the snake_case and camelCase spellings coincide.
Record<HandoffResult> const& json_record(std::type_identity<HandoffResult>) {
    static Record<HandoffResult> const record{"HandoffResult",
                                              {
                                                  field("path", &HandoffResult::path),
                                                  field("model", &HandoffResult::model),
                                                  field("note", &HandoffResult::note),
                                              }};
    return record;
}

// snake_case keys, so the JSON of handoff_config reads supported_tools and model_note.
Record<HandoffConfig> const& json_record(std::type_identity<HandoffConfig>) {
    static Record<HandoffConfig> const record{"HandoffConfig",
                                              {
                                                  field("supported_tools", &HandoffConfig::supported_tools),
                                                  field("model_note", &HandoffConfig::model_note),
                                              }};
    return record;
}

// mtime_ms and len in snake_case; the artifact record has a source_fingerprint key beside
// source_hash.
Record<SourceFingerprint> const& json_record(std::type_identity<SourceFingerprint>) {
    static Record<SourceFingerprint> const record{"SourceFingerprint",
                                                  {
                                                      field("mtime_ms", &SourceFingerprint::mtime_ms),
                                                      field("len", &SourceFingerprint::len),
                                                  }};
    return record;
}

// The snake_case form of the preview content, matching the artifact record's view key.
Record<ContinuityView> const& json_record(std::type_identity<ContinuityView>) {
    using V = ContinuityView;
    static Record<V> const record{"ContinuityView",
                                  {
                                      field("summary", &V::summary),
                                      field("next_steps", &V::next_steps),
                                      field("unresolved_items", &V::unresolved_items),
                                      field("risk_notes", &V::risk_notes),
                                      field("evidence_summary", &V::evidence_summary),
                                  }};
    return record;
}

// Pretty-printed by artifact_file_text. schema_version comes first in the list; the source fields
// (hash, fingerprint, ref), model and generated_at come next, and work_dir, receiver_brief and
// view come last.
Record<ContinuityArtifact> const& json_record(std::type_identity<ContinuityArtifact>) {
    using A = ContinuityArtifact;
    static Record<A> const record{"ContinuityArtifact",
                                  {
                                      field("schema_version", &A::schema_version),
                                      field("artifact_id", &A::artifact_id),
                                      field("source_hash", &A::source_hash),
                                      field("source_fingerprint", &A::source_fingerprint),
                                      field("source_ref", &A::source_ref),
                                      field("model", &A::model),
                                      field("generated_at", &A::generated_at),
                                      field("work_dir", &A::work_dir),
                                      field("receiver_brief", &A::receiver_brief),
                                      field("view", &A::view),
                                  }};
    return record;
}

// A source path with its wire byte and line counts, in snake_case.
Record<SourceMapSource> const& json_record(std::type_identity<SourceMapSource>) {
    static Record<SourceMapSource> const record{"SourceMapSource",
                                                {
                                                    field("path", &SourceMapSource::path),
                                                    field("wire_bytes", &SourceMapSource::wire_bytes),
                                                    field("wire_lines", &SourceMapSource::wire_lines),
                                                }};
    return record;
}

// Pretty-printed by artifact_file_text. Unlike the artifact's list, these keys are in alphabetical
// order, as are the audit's. The record shares artifact_id, schema_version, source_hash and
// source_ref with the artifact.
Record<ContinuitySourceMap> const& json_record(std::type_identity<ContinuitySourceMap>) {
    using M = ContinuitySourceMap;
    static Record<M> const record{"ContinuitySourceMap",
                                  {
                                      field("artifact_id", &M::artifact_id),
                                      field("raw_body_policy", &M::raw_body_policy),
                                      field("schema_version", &M::schema_version),
                                      field("source", &M::source),
                                      field("source_hash", &M::source_hash),
                                      field("source_ref", &M::source_ref),
                                      field("subagents_count", &M::subagents_count),
                                  }};
    return record;
}

// Pretty-printed by artifact_file_text, with alphabetical keys. artifact_id, generated_at, model
// and schema_version are shared with the artifact; duration_ms, error and status are its own.
Record<ContinuityAudit> const& json_record(std::type_identity<ContinuityAudit>) {
    using A = ContinuityAudit;
    static Record<A> const record{"ContinuityAudit",
                                  {
                                      field("artifact_id", &A::artifact_id),
                                      field("duration_ms", &A::duration_ms),
                                      field("error", &A::error),
                                      field("generated_at", &A::generated_at),
                                      field("model", &A::model),
                                      field("schema_version", &A::schema_version),
                                      field("status", &A::status),
                                  }};
    return record;
}

} // namespace korvane::forms
