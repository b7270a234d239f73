/*
 * Describes how each agent-asset and usage-statistics record is read from JSON and written to it.
 * Every json_record overload builds a function-local static Record on its first call, pairing each
 * JSON key with a member pointer, and returns a reference that stays valid for the rest of the
 * program. C++ builds each such static exactly once, even when the first calls come from several
 * threads. A few keys are marked or_default. The two count lists of ToolUsageStats go through a
 * reader that rejects any list whose length differs from a fixed count.
 */
#include "desktop/forms/agent_assets_records.hpp"

#include "base/json/reader.hpp"
#include "base/json/record_write.hpp"

#include <cstddef>

namespace korvane::forms {

using json::field;
using json::Record;

namespace {

// A list of counts read only at exactly `length` elements; written as any list. The whole list
// replaces the default, which already holds `length` zeros.
template <std::size_t length>
json::KindOf<std::vector<std::uint64_t>> const& fixed_counts_kind() {
    // The kind is a static local of the template, so each length gets its own instance, built once
    // on first use and shared by every field that asks for that length.
    static json::KindOf<std::vector<std::uint64_t>> const k = json::written_by(
        json::custom_kind<std::vector<std::uint64_t>>(
            [](json::Value const& value) -> std::expected<std::vector<std::uint64_t>, std::string> {
                // The generic list reader runs first, so an element that is not an unsigned 64-bit
                // count fails with that reader's own message before the length is looked at.
                auto counts = json::read_value<std::vector<std::uint64_t>>(value);
                if (!counts) return std::unexpected(std::move(counts.error().message));
                // For length 24, a list of 23 fails with "invalid length 23, expected an array of
                // length 24"; a longer list fails the same way rather than being cut.
                if (counts->size() != length)
                    return std::unexpected("invalid length " + std::to_string(counts->size()) +
                                           ", expected an array of length " + std::to_string(length));
                // Moving the checked vector into the result avoids copying a list that has already
                // passed both checks.
                return std::move(*counts);
            }),
        [](std::string& out, std::vector<std::uint64_t> const& counts) { json::append_compact(out, counts); });
    return k;
}

} // namespace

// From here to AgentAssetsSnapshot each key has the name of its member, and the few keys marked
// or_default are noted where they occur.
Record<AssetKindStat> const& json_record(std::type_identity<AssetKindStat>) {
    using S = AssetKindStat;
    static Record<S> const record{"AssetKindStat",
                                  {
                                      field("files", &S::files),
                                      field("bytes", &S::bytes),
                                      field("lines", &S::lines),
                                      field("line_unknown_files", &S::line_unknown_files),
                                  }};
    return record;
}

Record<AssetInventory> const& json_record(std::type_identity<AssetInventory>) {
    using I = AssetInventory;
    static Record<I> const record{"AssetInventory",
                                  {
                                      field("sessions", &I::sessions),
                                      field("skills", &I::skills),
                                      field("commands", &I::commands),
                                      field("configs", &I::configs),
                                  }};
    return record;
}

Record<SessionCapabilities> const& json_record(std::type_identity<SessionCapabilities>) {
    using C = SessionCapabilities;
    // The three capability flags are plain keys; within ToolAssets, the capabilities field as a
    // whole is the one marked or_default.
    static Record<C> const record{"SessionCapabilities",
                                  {
                                      field("line_sessions", &C::line_sessions),
                                      field("has_time_stats", &C::has_time_stats),
                                      field("has_family", &C::has_family),
                                  }};
    return record;
}

Record<ProjectShare> const& json_record(std::type_identity<ProjectShare>) {
    using P = ProjectShare;
    static Record<P> const record{"ProjectShare",
                                  {
                                      field("project", &P::project),
                                      field("display", &P::display),
                                      field("path", &P::path),
                                      field("sessions", &P::sessions),
                                  }};
    return record;
}

Record<ToolUsageStats> const& json_record(std::type_identity<ToolUsageStats>) {
    using U = ToolUsageStats;
    // Four keys here are marked or_default: active_user_hours, the byte and line series by day,
    // and guardian_files. The others carry no mark, length_buckets included. Both count lists use
    // fixed_counts_kind, so a stored hours list must hold exactly 24 entries and the length
    // buckets exactly 4, or the read fails with the length message.
    static Record<U> const record{
        "ToolUsageStats",
        {
            field("first_activity_ms", &U::first_activity_ms),
            field("last_activity_ms", &U::last_activity_ms),
            field("active_user_hours", &U::active_user_hours, fixed_counts_kind<24>()).or_default(),
            field("new_sessions_by_day", &U::new_sessions_by_day),
            field("active_sessions_by_day", &U::active_sessions_by_day),
            field("active_session_bytes_by_day", &U::active_session_bytes_by_day).or_default(),
            field("active_session_lines_by_day", &U::active_session_lines_by_day).or_default(),
            field("transcript_families", &U::transcript_families),
            field("fork_copies", &U::fork_copies),
            field("projects", &U::projects),
            field("session_files", &U::session_files),
            field("subagent_files", &U::subagent_files),
            field("guardian_files", &U::guardian_files).or_default(),
            field("session_lines_total", &U::session_lines_total),
            field("session_lines_max", &U::session_lines_max),
            field("session_lines_median", &U::session_lines_median),
            field("length_buckets", &U::length_buckets, fixed_counts_kind<4>()),
            field("envelope_events", &U::envelope_events),
            field("event_types", &U::event_types),
            field("metadata_only_files", &U::metadata_only_files),
            field("corrupt_lines", &U::corrupt_lines),
        }};
    return record;
}

Record<ToolAssets> const& json_record(std::type_identity<ToolAssets>) {
    using T = ToolAssets;
    // Of the eight keys, only capabilities is marked or_default.
    static Record<T> const record{"ToolAssets",
                                  {
                                      field("tool", &T::tool),
                                      field("display_name", &T::display_name),
                                      field("home_dir", &T::home_dir),
                                      field("installed", &T::installed),
                                      field("inventory", &T::inventory),
                                      field("usage", &T::usage),
                                      field("session_note", &T::session_note),
                                      field("capabilities", &T::capabilities).or_default(),
                                  }};
    return record;
}

Record<AssetFileRef> const& json_record(std::type_identity<AssetFileRef>) {
    using A = AssetFileRef;
    // metadata_only and corrupt_lines are the two keys marked or_default; role and sha256 carry no
    // mark.
    static Record<A> const record{"AssetFileRef",
                                  {
                                      field("tool", &A::tool),
                                      field("kind", &A::kind),
                                      field("path", &A::path),
                                      field("bytes", &A::bytes),
                                      field("lines", &A::lines),
                                      field("role", &A::role),
                                      field("sha256", &A::sha256),
                                      field("metadata_only", &A::metadata_only).or_default(),
                                      field("corrupt_lines", &A::corrupt_lines).or_default(),
                                  }};
    return record;
}

Record<Fact> const& json_record(std::type_identity<Fact>) {
    // Fact has just two keys, id and text, and neither is marked or_default.
    static Record<Fact> const record{"Fact", {field("id", &Fact::id), field("text", &Fact::text)}};
    return record;
}

Record<AgentAssetsSnapshot> const& json_record(std::type_identity<AgentAssetsSnapshot>) {
    using S = AgentAssetsSnapshot;
    // asset_refs is the one key marked or_default, beside the scan time, the cancel flag, the
    // tools and the facts.
    static Record<S> const record{"AgentAssetsSnapshot",
                                  {
                                      field("scanned_at_ms", &S::scanned_at_ms),
                                      field("cancelled", &S::cancelled),
                                      field("tools", &S::tools),
                                      field("facts", &S::facts),
                                      field("asset_refs", &S::asset_refs).or_default(),
                                  }};
    return record;
}

// From here to the end of the file, every record maps each key to the member of the same name and
// marks none of them or_default.
Record<CacheProfile> const& json_record(std::type_identity<CacheProfile>) {
    static Record<CacheProfile> const record{"CacheProfile",
                                             {
                                                 field("markdown", &CacheProfile::markdown),
                                                 field("model", &CacheProfile::model),
                                                 field("generated_at_ms", &CacheProfile::generated_at_ms),
                                             }};
    return record;
}

Record<AgentAssetsCache> const& json_record(std::type_identity<AgentAssetsCache>) {
    static Record<AgentAssetsCache> const record{"AgentAssetsCache",
                                                 {
                                                     field("snapshot", &AgentAssetsCache::snapshot),
                                                     field("profile", &AgentAssetsCache::profile),
                                                 }};
    return record;
}

Record<UsageProfileResult> const& json_record(std::type_identity<UsageProfileResult>) {
    static Record<UsageProfileResult> const record{"UsageProfileResult",
                                                   {
                                                       field("markdown", &UsageProfileResult::markdown),
                                                       field("model", &UsageProfileResult::model),
                                                       field("note", &UsageProfileResult::note),
                                                   }};
    return record;
}

Record<UsageStatsConfig> const& json_record(std::type_identity<UsageStatsConfig>) {
    // watermark_ms is the only key here, and the same key appears again in UsageStatsView below.
    static Record<UsageStatsConfig> const record{"UsageStatsConfig",
                                                 {field("watermark_ms", &UsageStatsConfig::watermark_ms)}};
    return record;
}

Record<UsageTopModel> const& json_record(std::type_identity<UsageTopModel>) {
    static Record<UsageTopModel> const record{"UsageTopModel",
                                              {
                                                  field("model", &UsageTopModel::model),
                                                  field("percent", &UsageTopModel::percent),
                                              }};
    return record;
}

Record<UsageHeatmapDay> const& json_record(std::type_identity<UsageHeatmapDay>) {
    static Record<UsageHeatmapDay> const record{"UsageHeatmapDay",
                                                {
                                                    field("date", &UsageHeatmapDay::date),
                                                    field("tokens", &UsageHeatmapDay::tokens),
                                                    field("level", &UsageHeatmapDay::level),
                                                }};
    return record;
}

Record<UsageDailyModelTokens> const& json_record(std::type_identity<UsageDailyModelTokens>) {
    static Record<UsageDailyModelTokens> const record{"UsageDailyModelTokens",
                                                      {
                                                          field("date", &UsageDailyModelTokens::date),
                                                          field("model", &UsageDailyModelTokens::model),
                                                          field("tokens", &UsageDailyModelTokens::tokens),
                                                      }};
    return record;
}

Record<UsageStatsView> const& json_record(std::type_identity<UsageStatsView>) {
    using V = UsageStatsView;
    // The view has eleven keys: the window's range and bounds, its totals and day counts, the top
    // model, the heatmap and the per-model daily series.
    static Record<V> const record{"UsageStatsView",
                                  {
                                      field("range_days", &V::range_days),
                                      field("watermark_ms", &V::watermark_ms),
                                      field("window_start_ms", &V::window_start_ms),
                                      field("tokens", &V::tokens),
                                      field("session_count", &V::session_count),
                                      field("message_count", &V::message_count),
                                      field("active_days", &V::active_days),
                                      field("streak_days", &V::streak_days),
                                      field("top_model", &V::top_model),
                                      field("heatmap", &V::heatmap),
                                      field("daily_by_model", &V::daily_by_model),
                                  }};
    return record;
}

} // namespace korvane::forms
